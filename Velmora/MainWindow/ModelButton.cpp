/*
 * Paints a button made of an icon, one elided line of text and a chevron, and tells layouts how
 * large it wants to be. Icon and chevron sizes come from the height of the font that the
 * constructor shrinks, so they follow the text. The size hints and the painting add up the same
 * paddings and gaps, so a change to one needs the same change in the other.
 */
#include "Velmora/MainWindow/ModelButton.h"

#include "Platform/Widgets/IconSet.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace velmora::mainwindow {

namespace {
constexpr int kPadX = 10;
constexpr int kPadY = 6;
constexpr int kSpacing = 6;
constexpr int kMaxTextWidth = 320;
} // namespace

ModelButton::ModelButton(QWidget* parent)
    : QAbstractButton(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    setFont(caption);
}

int ModelButton::iconSide() const
{
    return fontMetrics().height();
}

QSize ModelButton::sizeHint() const
{
    // With a side of 16 and text 100 wide, the width is 20 + 16 + 6 + 100 + 4 + 6 + 12 = 164.
    // Longer text counts as 320 at most.
    const int textWidth = std::min(fontMetrics().horizontalAdvance(text()), kMaxTextWidth);
    const int side = iconSide();
    // A few pixels to spare, so that rounding never elides a label that was measured to fit.
    return QSize(kPadX * 2 + side + kSpacing + textWidth + 4 + kSpacing + side * 3 / 4, kPadY * 2 + side);
}

QSize ModelButton::minimumSizeHint() const
{
    const int side = iconSide();
    // At a side of 16 this is 68 wide, which leaves the painted text 8 pixels.
    return QSize(kPadX * 2 + side * 3, kPadY * 2 + side);
}

void ModelButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards, so the one-pixel outline falls on whole pixels and is not cut at the
    // edge.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(frame, 8, 8);
    if (isDown())
        painter.fillPath(path, palette().color(QPalette::Midlight));
    QColor outline = palette().color(QPalette::Mid);
    outline.setAlphaF(0.5);
    painter.setPen(QPen(hasFocus() ? palette().color(QPalette::Highlight) : outline, 1));
    painter.drawPath(path);

    const int side = iconSide();
    const qreal ratio = devicePixelRatioF();
    const QColor ink
        = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
    int x = kPadX;
    const int y = (height() - side) / 2;
    painter.drawPixmap(
        x, y, widgets::symbolPixmap(QStringLiteral("bolt.horizontal.circle"), QSize(side, side), ratio, ink));
    x += side + kSpacing;
    const int chevron = side * 3 / 4;
    // The text takes what the fixed parts leave, never less than zero in a very narrow button.
    const int textWidth = std::max(0, width() - x - kSpacing - chevron - kPadX);
    painter.setPen(ink);
    painter.drawText(QRect(x, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
        fontMetrics().elidedText(text(), Qt::ElideRight, textWidth));
    x += textWidth + kSpacing;
    painter.drawPixmap(x, (height() - chevron) / 2,
        widgets::symbolPixmap(QStringLiteral("chevron.down"), QSize(chevron, chevron), ratio, ink));
}

} // namespace velmora::mainwindow
