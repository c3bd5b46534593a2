#pragma once

#include <QFont>

namespace velmora::widgets {

// Qt applies no emoji presentation rule: with a UI font such as DejaVu Sans, 😃 ✈️ ❤️ come out in
// black and white because that font has outline glyphs for them. A font whose family list starts
// with the colour emoji font draws emoji in colour and still takes letters from the UI font.
// Every view that draws a bot's icon uses this.
QFont emojiFont(const QFont& base);

} // namespace velmora::widgets
