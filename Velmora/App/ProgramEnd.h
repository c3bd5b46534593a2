#pragma once

namespace velmora::app {

// However the program ends (Quit, SIGTERM, SIGINT or SIGHUP, the loss of the X display), the same
// work runs: a question on its way is kept with what arrived of its answer and why it is incomplete,
// the store's running work is waited for (an answer a worker could not write is stored on the main
// thread) while renders and counts are dropped, and what a full disk or another program holding the
// data file kept back is tried again. The termination signals end the event loop as Quit does; further
// ones do not cut the end short, but a second Ctrl+C does. The end is bounded (foundation::kEndBound,
// from its last progress): should it hang, the process ends all the same, saying what it could not
// keep. Once, with the application object made.
void prepareProgramEnd();

// After the event loop has ended: that work, then what the store still holds back is written, or
// the user hears exactly what was not; answers still arriving are then let go of, so that no network
// thread reads on while the application object goes, and the store's write-ahead log is folded into the
// data file within a few seconds (what that leaves, the next start folds). The status to end the process
// with: the event loop's `status`, or a failure when something of the user's was not written.
[[nodiscard]] int endProgram(int status);

} // namespace velmora::app
