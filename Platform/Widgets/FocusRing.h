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

// Rings `widget` while it holds the focus and the user moves the focus with the keyboard in its
// window (as the style does on the controls it marks): for controls that the style leaves unmarked -
// flat and default buttons, lists whose selection looks the same with and without the focus, plain
// text areas.
void ringFocusOf(QWidget* widget);

} // namespace velmora::widgets
