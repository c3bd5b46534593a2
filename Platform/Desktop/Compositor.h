#pragma once

namespace velmora::desktop {

// Whether a compositing manager runs on the X11 display: only then do translucent windows show what
// lies behind them (without one their transparent pixels paint black). False outside X11.
bool hasCompositingManager();

} // namespace velmora::desktop
