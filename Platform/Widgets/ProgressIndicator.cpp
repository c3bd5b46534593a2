/*
 * Paints an arc whose start angle is moved on by a timer, each tick asking for a repaint. Show and
 * hide events start and stop that timer, so its state also answers whether the arc is turning.
 */
#include "Platform/Widgets/ProgressIndicator.h"

#include <QPainter>
#include <QStyle>
#include <QTimer>

namespace velmora::widgets {

namespace {

// About one turn a second, smooth enough at twenty steps.
constexpr int kStepMs = 50;
constexpr int kStepDegrees = 18;

} // namespace

ProgressIndicator::ProgressIndicator(QWidget* parent)
    : QWidget(parent)
    , m_timer(new QTimer(this))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer->setInterval(kStepMs);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + kStepDegrees) % 360;
        update();
    });
}

bool ProgressIndicator::isAnimating() const
{
    return m_timer->isActive();
}

QSize ProgressIndicator::sizeHint() const
{
    const int side = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    return QSize(side, side);
}

void ProgressIndicator::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_timer->start();
}

void ProgressIndicator::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

void ProgressIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int side = std::min(width(), height());
    // The stroke is centred on its path, so the arc's box is smaller by one pen width: a side of
    // 16 gives a pen of 2 and a box of 14.
    const qreal pen = std::max(1.5, side / 8.0);
    QRectF arc(0, 0, side - pen, side - pen);
    arc.moveCenter(QRectF(rect()).center());
    painter.setPen(QPen(palette().color(QPalette::PlaceholderText), pen, Qt::SolidLine, Qt::RoundCap));
    // Angles are in sixteenths of a degree and run counterclockwise, so the negated start turns
    // the arc clockwise.
    painter.drawArc(arc, -m_angle * 16, 270 * 16);
}

} // namespace velmora::widgets
