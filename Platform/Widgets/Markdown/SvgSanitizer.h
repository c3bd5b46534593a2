#pragma once

#include <QByteArray>
#include <QColor>

namespace velmora::widgets {

// An SVG from an answer, with every reference outside itself removed (href other than "#...",
// url(...) other than "url(#...)", @import, scripts, DTDs) so that QtSvg reads nothing else: no file,
// no network. Empty when the input is not well-formed XML.
QByteArray sanitizeSvg(const QByteArray& svg);

// MathJax's SVG made drawable by QtSvg: nested <svg> elements become <g transform="...">, frame
// rectangles and table lines get an explicit fill and stroke, "currentColor" becomes `color`.
QByteArray fixMathSvgForQt(const QByteArray& svg, const QColor& color);

} // namespace velmora::widgets
