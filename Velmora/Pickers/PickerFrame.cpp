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
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(path, palette().color(QPalette::Window));
}

} // namespace velmora::pickers
