#pragma once

#include <QRectF>

class QFont;
class QTextDocument;

namespace velmora::widgets::textmetrics {

// Height rules of the self-sizing text views, in device-independent pixels. `line` is the font's
// line height (ascent + descent + leading), `used` the height that the laid-out text takes, `inset`
// the text's top (and bottom) margin inside the view.

// The height of the laid-out lines of a plain-text document (its margins left out), an open input
// method composition included.
qreal usedTextHeight(const QTextDocument* document);

// Ascent + descent + leading.
qreal lineHeight(const QFont& font);

// The composer: the content height snapped up to whole lines, at least one line, within the bounds.
qreal composerTargetHeight(qreal used, qreal inset, qreal line, qreal minHeight, qreal maxHeight);

// The growing text view: the content height without snapping, at least one line, within the bounds.
qreal growingTargetHeight(qreal used, qreal inset, qreal line, qreal minHeight, qreal maxHeight);

// The growing text view's top and bottom margin: one line sits in the middle of the minimum height,
// never closer than 4 to the edge.
qreal growingVerticalInset(qreal minHeight, qreal line);

// The scroller shows once the view stops growing.
bool showsScroller(qreal target, qreal maxHeight);

// Where an empty view draws its placeholder, in the view's own coordinates: one line, after the
// horizontal inset and padding, centred in a view taller than one line.
QRectF placeholderRect(
    qreal boundsWidth, qreal boundsHeight, qreal insetWidth, qreal insetHeight, qreal padding, qreal line);

} // namespace velmora::widgets::textmetrics
