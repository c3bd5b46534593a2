/*
 * Draws a short text in a tinted capsule, either as a widget of its own or straight into a row
 * that someone else is painting. Both ways take their measure from badgeSize() and end in
 * paintCapsule(), so a change to padding or colours reaches both.
 */
#include "Velmora/Pickers/GateBadge.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

namespace velmora::pickers {

namespace {

constexpr int kHorizontalPadding = 8;
constexpr int kVerticalPadding = 4;

} // namespace

GateBadge::GateBadge(QString text, QColor tint, QWidget* parent)
    : QWidget(parent)
    , m_text(std::move(text))
    , m_tint(tint)
{
    // Fixed both ways, so a layout keeps the badge at its sizeHint() and does not stretch it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The text is only painted, so assistive tools would not find it without this name.
    setAccessibleName(m_text);
}

QFont GateBadge::badgeFont(const QFont& base)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.78);
    return font;
}

// The padding counts on both sides: a text 30 px wide in a font 12 px high gives 30 + 16 by 12 +
// 8, that is 46 by 20.
QSize GateBadge::badgeSize(const QString& text, const QFont& font)
{
    const QFontMetrics metrics(font);
    return QSize(
        metrics.horizontalAdvance(text) + 2 * kHorizontalPadding, metrics.height() + 2 * kVerticalPadding);
}

QSize GateBadge::sizeHint() const
{
    return badgeSize(m_text, badgeFont(font()));
}

void GateBadge::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // sizeHint() is derived from the widget's font, so the layout has to ask for it again.
    if (event->type() == QEvent::FontChange)
        updateGeometry();
}

void GateBadge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QFont font = badgeFont(this->font());
    QRectF capsule(QPointF(0, 0), QSizeF(badgeSize(m_text, font)));
    // Keeps the capsule at its own size in the middle, even if the widget was given a larger
    // rectangle.
    capsule.moveCenter(QRectF(rect()).center());
    paintCapsule(&painter, capsule, m_text, m_tint, font);
}

int GateBadge::paintTrailing(
    QPainter* painter, const QRect& rect, const QString& text, const QColor& tint, const QFont& font)
{
    // The font is used as passed, so it must already be a badge font. QRect::right() is left +
    // width - 1: in a row from x 0, 100 px wide, a 46 px badge starts at 99 - 46 = 53.
    const QSize size = badgeSize(text, font);
    const QRectF capsule(
        rect.right() - size.width(), rect.center().y() - size.height() / 2.0, size.width(), size.height());
    paintCapsule(painter, capsule, text, tint, font);
    return size.width();
}

void GateBadge::paintCapsule(
    QPainter* painter, const QRectF& capsule, const QString& text, const QColor& tint, const QFont& font)
{
    // The painter may belong to a row that goes on painting, so its pen, font and hints are put
    // back at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Inset by half the outline, so the outline stays inside the capsule's own rectangle.
    const QRectF outline = capsule.adjusted(0.4, 0.4, -0.4, -0.4);
    QPainterPath path;
    // A radius of half the height makes the ends half circles: a 20 px capsule has an outline 19.2
    // px high and a radius of 9.6.
    path.addRoundedRect(outline, outline.height() / 2.0, outline.height() / 2.0);
    QColor fill = tint;
    fill.setAlphaF(0.12);
    painter->fillPath(path, fill);
    QColor stroke = tint;
    stroke.setAlphaF(0.35);
    painter->setPen(QPen(stroke, 0.8));
    painter->drawPath(path);
    // Plain grey text on its own pale fill reads too faint at this size; a shade darker keeps the tint.
    painter->setPen(tint.darker(tint == QColor(Qt::gray) ? 130 : 110));
    painter->setFont(font);
    painter->drawText(capsule, Qt::AlignCenter, text);
    painter->restore();
}

} // namespace velmora::pickers
