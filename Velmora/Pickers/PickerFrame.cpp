#include "Velmora/Pickers/PickerFrame.h"

#include <QPainter>
#include <QPainterPath>

namespace velmora::pickers {

PickerFrame::PickerFrame(QSize fixedSize, QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(fixedSize);
}

void PickerFrame::paintEvent(QPaintEvent*)
{
    paintPickerGround(this);
}

void paintPickerGround(QWidget* widget)
{
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(widget->rect()), 12, 12);
    painter.fillPath(path, widget->palette().color(QPalette::Window));
}

} // namespace velmora::pickers
