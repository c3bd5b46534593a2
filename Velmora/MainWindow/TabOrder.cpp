/*
 * Reads and relinks the order in which Tab walks a window's widgets.
 */
#include "Velmora/MainWindow/TabOrder.h"

#include <QWidget>

namespace velmora::mainwindow {

QList<QWidget*> tabStopsIn(QWidget* part)
{
    QList<QWidget*> stops;
    if (!part)
        return stops;
    QWidget* widget = part;
    // The focus chain is a ring through the whole window, so the walk ends back at `part`.
    do {
        if ((widget == part || part->isAncestorOf(widget)) && (widget->focusPolicy() & Qt::TabFocus)
            && !widget->focusProxy())
            stops << widget;
        widget = widget->nextInFocusChain();
    } while (widget && widget != part);
    return stops;
}

void chainTabStops(const QList<QWidget*>& stops)
{
    // Front to back, as each call places a stop behind one already placed.
    for (qsizetype i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops[i - 1], stops[i]);
}

} // namespace velmora::mainwindow
