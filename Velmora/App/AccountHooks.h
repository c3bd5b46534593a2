#pragma once

namespace velmora::app {

// The account client of the process, created now, and the shell's two ways into it: the sign-in return
// URLs ("velmora://ott?...") go to its browser sign-in, and a chat that asks for a sign-in runs one.
void installAccountHooks();

} // namespace velmora::app
