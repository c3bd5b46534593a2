#pragma once

#include <QString>

#include <chrono>
#include <functional>

namespace velmora::foundation {

// Work that must be done however the program ends, also where it never returns to its event loop
// (the X display went away, and the toolkit would end the process in that same turn): keeping an
// answer that is still arriving, saving what the store holds back. Main thread.
void atProcessEnd(std::function<void()> work);

// Runs the work once, in the order it was added; later calls do nothing. Only on the main thread,
// where the store and the chats live: elsewhere nothing runs. The program's end begins here, if no
// termination signal began it before (see the bound below).
void runProcessEndWork();

// SIGTERM, SIGINT and SIGHUP (a logout, `systemctl --user stop`, `kill`, Ctrl+C in a terminal) end
// the program as its own Quit does: `quit` runs on the main thread from the event loop, and the
// program's end follows from there. Further SIGTERMs and SIGHUPs change nothing (terminals and logouts
// send more than one); a second SIGINT, a person pressing Ctrl+C again, ends the process at once.
// Main thread, with the application object made; once.
void quitOnTerminationSignals(std::function<void()> quit);

// The program's end is bounded: from the moment it begins (the first termination signal, or
// runProcessEndWork) the process ends once the end has gone kEndBound without progress (a disk that
// does not answer), saying on standard error what the end was still keeping, with status 1 (0 when it
// was keeping nothing of the user's any more), until endWorkDone. The store's writes are progress
// (noteEndProgress), so a long answer written to a slow disk is not cut short; but the end never runs
// longer than kEndLimit, well within the 90 s a session manager waits before it kills the program.
inline constexpr std::chrono::seconds kEndBound { 30 };
inline constexpr std::chrono::seconds kEndLimit { 75 };

// The end's work went forward (a page of the store written): the bound counts from now. Any thread; an
// atomic store, and nothing at all before the end begins.
void noteEndProgress();

// How long the end may still run, should nothing progress from now on: kEndBound before it begins.
std::chrono::milliseconds endTimeLeft();

// Whether the program's end has begun. Any thread: what may wait until the next start (folding the
// store's write-ahead log into its file) is not done from then on.
bool endHasBegun();

// The end's work is done and whatever was lost has been said: nothing that runs after it (the
// objects of main() going, the application object's own end) can have the process cut short any more.
// Main thread.
void endWorkDone();

// What the end keeps during this step, said should the bound pass meanwhile. Main thread.
class EndStep {
public:
    explicit EndStep(const QString& keeping);
    ~EndStep();
    EndStep(const EndStep&) = delete;
    EndStep& operator=(const EndStep&) = delete;

private:
    QString m_previous;
};

// While a person is asked what to do (a dialog after their own Quit), the bound waits; it runs afresh
// once they have answered. Main thread.
class EndBoundPause {
public:
    EndBoundPause();
    ~EndBoundPause();
    EndBoundPause(const EndBoundPause&) = delete;
    EndBoundPause& operator=(const EndBoundPause&) = delete;
};

// Whether a termination signal began the end: then nobody may be there to answer a dialog.
bool endBegunBySignal();

// A shorter bound (and limit) for a test of them; before the end begins.
void setEndBoundForTesting(std::chrono::milliseconds bound, std::chrono::milliseconds limit = kEndLimit);

} // namespace velmora::foundation
