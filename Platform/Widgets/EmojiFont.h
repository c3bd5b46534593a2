#pragma once

#include <QFont>
#include <QString>

namespace velmora::widgets {

// Qt applies no emoji presentation rule: with a UI font such as DejaVu Sans, 😃 ✈️ ❤️ come out in
// black and white because that font has outline glyphs for them. A font whose family list starts
// with the colour emoji font draws emoji in colour and still takes letters from the UI font.
// Every view that draws a bot's icon uses this, with the text from emojiText().
QFont emojiFont(const QFont& base);

// `text` as emojiFont() draws it whole. The colour emoji font has no glyph for the emoji
// presentation selector U+FE0F, so Qt takes that one character from the next font of the list and
// shapes the pieces on either side of it apart: a keycap (#, *, 0-9, U+FE0F, U+20E3) comes out as
// its base and an empty square, a flag with a selector inside its sequence as two flags. The colour
// font draws every emoji in its emoji presentation anyway, so the selector is left out; the stored
// text keeps it.
QString emojiText(const QString& text);

} // namespace velmora::widgets
