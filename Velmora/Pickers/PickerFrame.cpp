#include "Velmora/Pickers/PickerFrame.h"

#include "Platform/Foundation/Localizer.h"

#include <QPainter>
#include <QPainterPath>

namespace velmora::pickers {

PickerFrame::PickerFrame(QSize fixedSize, QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(fixedSize);
    // What a screen reader calls the picker, and the panel it floats in.
    setAccessibleName(foundation::L(QStringLiteral("选择模型")));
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
    path.addRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(path, widget->palette().color(QPalette::Window));
    // Without a compositor there is no shadow, and a panel in the window's own colour would melt into
    // the window behind it: the outline keeps its edge.
    painter.setPen(QPen(widget->palette().color(QPalette::Dark), 1));
    painter.drawPath(path);
}

} // namespace velmora::pickers
