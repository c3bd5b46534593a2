#pragma once

#include <QRectF>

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

} // namespace velmora::widgets
