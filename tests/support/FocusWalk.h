#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

namespace velmora::test {

// Pixels that differ plainly between two pictures of the same place.
int changedPixels(const QImage& a, const QImage& b);
// How many of them a focus that shows changes at least.
inline constexpr int kVisibleFocusPixels = 60;

// One place the keyboard's focus stops at.
struct FocusStop {
    QPointer<QWidget> widget;
    QString description; // class, object name and accessible name, for messages
    QString name; // what a screen reader says it is
    QImage focused, unfocused; // the widget and a few pixels around it, with and without the focus
};

// Walks a shown, active window's focus chain with Tab, as a keyboard user does, until the focus comes
// back to the first stop (or leaves the window, or `limit` presses have passed), and pictures each
// stop with and without the focus.
std::vector<FocusStop> walkFocusStops(QWidget* window, int limit = 80);

// Walks the window and expects every stop to have a name and to show its focus; returns the stops.
std::vector<FocusStop> expectEveryStopNamedAndFocused(QWidget* window, const std::string& screen);

} // namespace velmora::test
