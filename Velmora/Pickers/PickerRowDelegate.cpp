/*
 * Sizes and paints picker rows from the roles of their index, keeping nothing between calls.
 * sizeHint and paint both switch on the row's kind, and their paddings must agree: the view lays a
 * row out from sizeHint, and paint takes the same margins off the rectangle it gets. The error
 * row's button is measured by retryButtonSize in both, so both must pass it the same font. The
 * base class's paint is not called, so hover and focus show only as the tints drawn here.
 */
#include "Velmora/Pickers/PickerRowDelegate.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/IconSet.h"
#include "Velmora/Pickers/GateBadge.h"
#include "Velmora/Pickers/ModelPickerViewModel.h"
#include "Velmora/Pickers/ProviderIcons.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

namespace velmora::pickers {

namespace {

using Kind = PickerRow::Kind;
using Role = ModelPickerViewModel::Role;

// Captions have 85% of the list's point size, so 13 pt becomes 11.05 pt; sizeHint measures with
// the font paint draws with.
QFont captionFont(const QFont& base)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

} // namespace

QString PickerRowDelegate::retryText()
{
    return foundation::L(QStringLiteral("picker_try_again"));
}

// The label is drawn centred, so the added 24 and 8 px end up as 12 px at each side and 4 px above
// and below: a 60 x 16 label gives an 84 x 24 button.
QSize PickerRowDelegate::retryButtonSize(const QFont& font)
{
    const QFontMetrics metrics(font);
    return QSize(metrics.horizontalAdvance(retryText()) + 24, metrics.height() + 8);
}

QSize PickerRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QFontMetrics metrics(option.font);
    const auto kind = Kind(index.data(Role::KindRole).toInt());
    // The width decides where an error text wraps and so how high its row is; an option without a
    // rectangle is measured as 300 px wide.
    const int width = option.rect.width() > 0 ? option.rect.width() : 300;
    switch (kind) {
    case Kind::Header: {
        // buildPickerRows puts this section first, so it needs less room above than a header that
        // follows other rows. paint repeats the test and the numbers.
        const bool first = index.data(Role::HeaderKeyRole).toString() == QLatin1String("customize");
        return QSize(width, QFontMetrics(captionFont(option.font)).height() + (first ? 6 : 10) + 4);
    }
    case Kind::Loading:
        return QSize(width, metrics.height() + 24);
    case Kind::Error: {
        // Wraps at the width that paint's 10 px side margins leave; 10000 is just room to grow
        // downwards. A text 32 px high over a 24 px button gives 32 + 6 + 24 + 16 = 78 px.
        const QRect bounds = metrics.boundingRect(
            QRect(0, 0, width - 20, 10000), Qt::TextWordWrap, index.data(Qt::DisplayRole).toString());
        return QSize(width, bounds.height() + kRetryGap + retryButtonSize(option.font).height() + 16);
    }
    default:
        return QSize(width, std::max(kIconSize, metrics.height()) + 16);
    }
}

void PickerRowDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QPalette& palette = option.palette;
    const auto kind = Kind(index.data(Role::KindRole).toInt());
    const QRect rect = option.rect;
    const QString text = index.data(Qt::DisplayRole).toString();
    // Headers, the loading and the error rows cannot be chosen, so the view hands them the disabled
    // colours; their secondary text is the active text colour, faded.
    QColor secondary = palette.color(QPalette::Active, QPalette::Text);
    secondary.setAlphaF(0.55);

    // The cases below change pen, font and render hints; restore() at the end keeps these from
    // leaking into the rows drawn after this one.
    painter->save();
    switch (kind) {
    case Kind::Header: {
        const bool first = index.data(Role::HeaderKeyRole).toString() == QLatin1String("customize");
        painter->setFont(captionFont(option.font));
        painter->setPen(secondary);
        painter->drawText(rect.adjusted(10, first ? 6 : 10, -10, -4), Qt::AlignLeft | Qt::AlignBottom, text);
        break;
    }
    case Kind::Loading: {
        // A small arc turned by the view's animation (the loading row is repainted while shown).
        const int size = 14;
        const QRect spinner(rect.center().x() - size / 2, rect.center().y() - size / 2, size, size);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(secondary, 2, Qt::SolidLine, Qt::RoundCap));
        // The angle comes from the clock, so none has to be stored: one degree each 4 ms, a full
        // turn in 1440 ms. drawArc counts sixteenths of a degree counter-clockwise, hence the
        // factor 16 and the minus sign for a clockwise turn.
        const int angle = int((QTime::currentTime().msecsSinceStartOfDay() / 4) % 360);
        painter->drawArc(spinner, -angle * 16, 270 * 16);
        break;
    }
    case Kind::Error: {
        // Why the catalogue is missing, and under it the way to try again: the whole row retries.
        const bool hovered = option.state & QStyle::State_MouseOver;
        const bool focused = option.state & QStyle::State_HasFocus;
        if (hovered || focused) {
            QColor tint(Qt::gray);
            tint.setAlphaF(focused && !hovered ? 0.14 : 0.08);
            painter->fillRect(rect, tint);
        }
        const QSize button = retryButtonSize(option.font);
        // Undoes sizeHint's sum: of a 78 px row, 8 px go above and 8 + 6 + 24 = 38 px below,
        // leaving the 32 px the text was measured at.
        const QRect textRect = rect.adjusted(10, 8, -10, -8 - kRetryGap - button.height());
        painter->setPen(secondary);
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
        const QRectF buttonRect(
            rect.left() + 10, textRect.bottom() + 1 + kRetryGap, button.width(), button.height());
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath outline;
        outline.addRoundedRect(buttonRect.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
        painter->fillPath(outline, palette.color(QPalette::Button));
        painter->setPen(QPen(palette.color(QPalette::Dark), 1));
        painter->drawPath(outline);
        painter->setPen(palette.color(QPalette::ButtonText));
        painter->setFont(option.font);
        painter->drawText(buttonRect, Qt::AlignCenter, retryText());
        break;
    }
    case Kind::Instance:
    case Kind::Remote: {
        const bool hovered
            = index.data(Role::HoveredRole).toBool() || (option.state & QStyle::State_MouseOver);
        const bool focused = option.state & QStyle::State_HasFocus;
        if (hovered || focused) {
            QColor tint(Qt::gray);
            tint.setAlphaF(focused && !hovered ? 0.14 : 0.08);
            painter->fillRect(rect, tint);
        }
        const QRect content = rect.adjusted(10, 8, -10, -8);
        const QRect icon(content.left(), content.center().y() - kIconSize / 2, kIconSize, kIconSize);
        paintProviderIcon(painter, icon, index.data(Role::ProviderRole).toString());

        // A row that asks for sign-in says so in place of its check mark, since a click on it signs in
        // before anything is picked; an instance chosen though its key is locked away shows both.
        int trailing = 0;
        const QString badge = index.data(Role::BadgeRole).toString();
        const bool checked
            = index.data(Role::SelectedRole).toBool() && (badge.isEmpty() || kind == Kind::Instance);
        if (checked) {
            const int size = 14;
            const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
            painter->drawPixmap(QRect(content.right() - size, content.center().y() - size / 2, size, size),
                widgets::symbolPixmap(QStringLiteral("checkmark"), QSize(size, size), ratio, secondary));
            trailing = size;
        }
        if (!badge.isEmpty()) {
            // The badge sits left of the check mark, 8 px apart. With the 14 px mark and 40 px
            // returned for the badge, trailing becomes 14 + 8 + 40 = 62.
            const QRect beside = content.adjusted(0, 0, checked ? -(trailing + 8) : 0, 0);
            trailing += (checked ? 8 : 0)
                + GateBadge::paintTrailing(painter, beside, badge,
                    index.data(Role::BadgeTintRole).value<QColor>(), GateBadge::badgeFont(option.font));
        }
        // The name gets what remains after 11 px beside the icon and 10 px before the trailing
        // part, and is elided to that width.
        const QRect nameRect(icon.right() + 11, content.top(),
            content.right() - icon.right() - 11 - trailing - 10, content.height());
        painter->setPen(palette.color(QPalette::Text));
        painter->setFont(option.font);
        painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
            option.fontMetrics.elidedText(text, Qt::ElideRight, nameRect.width()));
        break;
    }
    }
    painter->restore();
}

} // namespace velmora::pickers
