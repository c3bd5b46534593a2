#pragma once

#include <QColor>

namespace velmora::widgets {

// The few colours that several screens share by name, so that a change to one reaches every screen
// that uses it.

// The grey-blue of the quick actions palette's entry titles.
inline constexpr QColor paletteGray(104, 111, 126);
// The same grey-blue for the search field's glyph and the emoji picker's controls; a constant of its
// own so the fields can move away from the palette without touching it.
inline constexpr QColor fieldGray(104, 111, 126);
// The muted tint of secondary controls: the onboarding's settings button once access is granted and
// the emoji categories that are not chosen. Dark enough to read on the light window colour.
inline constexpr QColor secondaryColor(128, 128, 134);
// Clear white: what an emoji cell rests on, so that its press fades in from nothing.
inline constexpr QColor transparentWhite(255, 255, 255, 0);

} // namespace velmora::widgets
