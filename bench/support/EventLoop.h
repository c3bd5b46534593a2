#pragma once

// Waits that keep the main thread's event loop running, as the program's own loop would.

#include <functional>

namespace velmora::bench {

// Runs the event loop until `done` holds, asking it every `pollMs`.
void runLoopUntil(const std::function<bool()>& done, int pollMs = 5);

// Runs the event loop for `ms`.
void runLoopFor(int ms);

} // namespace velmora::bench
