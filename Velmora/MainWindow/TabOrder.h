#pragma once

#include <QList>

class QWidget;

namespace velmora::mainwindow {

// The widgets inside `part` (itself included) that Tab stops at, in the order of the window's focus
// chain as it is now.
QList<QWidget*> tabStopsIn(QWidget* part);

// Puts `stops` one after the other into their window's focus chain, so Tab visits them in this
// order and Shift+Tab in the reverse one. Widgets made after a window was built join the end of its
// chain wherever they show: a part that makes its stops anew calls this again.
void chainTabStops(const QList<QWidget*>& stops);

} // namespace velmora::mainwindow
