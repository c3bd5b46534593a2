#pragma once

namespace velmora::app {

// The account client of the process, created once the main window has painted, and the sign-in return URLs
// ("velmora://ott?...") handed to its browser sign-in. A chat's own sign-in request goes through the input
// side's observer.
void installAccountHooks();

} // namespace velmora::app
