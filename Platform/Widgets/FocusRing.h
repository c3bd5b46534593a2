#pragma once

#include <QRectF>

#include <optional>

class QFocusEvent;
class QPainter;
class QPalette;
class QWidget;

namespace velmora::widgets {

// The keyboard focus's ring: two pixels of the highlight colour along the inside of `rect`, where
// neither the window's edge nor a scroll area can cut it off. Controls that draw themselves paint it
// when they hold the focus.
void paintFocusRing(QPainter& painter, const QRectF& rect, const QPalette& palette);

// Rings `widget` while `holder` (the widget itself unless given) holds a focus that the keyboard
// gave it (Tab, Shift+Tab, a shortcut): for controls that the style leaves unmarked - flat and
// default buttons, lists whose selection looks the same with and without the focus, plain text
// areas - and for a widget that hands its focus to a part of it (a search bar, its field).
void ringFocusOf(QWidget* widget, QWidget* holder = nullptr);

// Whether a focus that came into `widget` by `event` should ring: the keyboard's moves ring; a click
// or an opening popup does not; one the program moved (a row made anew) rings once the keyboard moved
// in that window. Empty for a focus given back with the window, which keeps what it had.
std::optional<bool> focusRings(const QFocusEvent& event, const QWidget& widget);

} // namespace velmora::widgets
