// Every fold of the store's write-ahead log into its data file: the one the start asks for (what a run
// before left), the ones a commit asks for when it leaves the log long, and the program's end's own.
//
// A fold is SQLite's checkpoint, nothing of ours: it syncs the log, copies the log's pages into the data
// file, syncs the data file once it copied all of it and, once everything is copied, empties the log. It
// runs on a connection of its own on a general worker: never on the main thread, nor on the committing
// thread. Stopped midway, a checkpoint leaves the data file alone a mix of old and new pages, which its log
// still makes whole: nothing is lost, but a backup that takes the data file alone then needs the log too,
// until a fold finishes. So is a checkpoint that a reader's snapshot stops: it copies the pages changed
// only before that snapshot and leaves those changed before and after it. So a fold runs to its end unless
// its time is up: the end's budget once the program ends (a quit does not wait a minute on a slow disk),
// or the store closing; and the data file alone counts as whole only once a checkpoint folded every frame
// of the log.
//
// Its time up, a fold stops before its next page; a sync of the log or of the data file cannot be cut
// short, and on a slow disk (a USB stick, a network home) one lasts a minute. Nobody waits for a fold
// past its time: the program's end leaves one still in a sync to the process's end (the log survives a
// process that ends mid-fold, whole), and from the moment its time is up a fold makes no words and
// touches nothing that the process's end takes away. What the end says of the data file comes from what
// every fold of this process got to (dataFileAlone), never from its own fold alone.
//
// A fold that a reader, another program or a write of ours kept from finishing is tried again after a
// pause, which doubles while that goes on: one waited for, within its time; the background's, while the
// log stays long, until it is folded: within moments of the reader letting go, the data file alone holds
// everything and the log is a few megabytes again.
//
// The store's files are SQLite's alone: what a fold needs to know of the log comes from SQLite (the
// frame counts of its checkpoint, the hook after a commit, the calls it makes to the layer under it),
// never from reading the files ourselves. A descriptor of ours on a store file, once closed, would drop
// every lock this process holds on that file, SQLite's included, and another program opening the store
// would then take itself for the first, rebuild the log's index under us and have our mapping of it fault.

#include "Platform/Store/Store_p.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/ProcessEnd.h"
#include "Platform/Foundation/Worker.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

#include <sys/stat.h>

namespace velmora::store::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long a fold waits at a time for another program's lock, a reader still in the log or a write of
// ours: a lock that lasts leaves the rest to the next try.
constexpr std::chrono::milliseconds kFoldBusyWait { 1000 };
// Emptying the log holds our writers' turn: it waits only a moment for readers to let go of the log, and a
// long log is tried again soon anyway.
constexpr std::chrono::milliseconds kEmptyingBusyWait { 250 };
// A fold held by a reader, another program or a write of ours is tried again after this, the pause
// doubling up to the longest while it is held: another program's read or checkpoint lasts moments, a
// backup's or the user's shell's as long as they like.
constexpr std::chrono::milliseconds kPauseFirst { 10 };
constexpr std::chrono::milliseconds kPauseLongest { 500 };
// How long a fold waited for is given past its time to stop when it is not in a sync (which nothing cuts
// short): its next page, or the end of its wait for a lock, comes within moments.
constexpr std::chrono::milliseconds kFoldStopsWithin { 500 };

// Once the program's end has begun, its folds share one budget, counted from the first fold that meets
// the end (a fold running as it begins, or the end's own).
std::atomic<Clock::rep> g_endFoldDeadline { 0 };

Clock::time_point endFoldDeadline()
{
    Clock::rep deadline = g_endFoldDeadline.load();
    if (deadline == 0) {
        const Clock::rep mine = (Clock::now() + kFoldBudgetAtEnd).time_since_epoch().count();
        if (g_endFoldDeadline.compare_exchange_strong(deadline, mine))
            deadline = mine;
    }
    return Clock::time_point(Clock::duration(deadline));
}

// `until`, and once the program's end has begun, the end's fold budget.
Clock::time_point foldDeadline(Clock::time_point until)
{
    return foundation::endHasBegun() ? std::min(until, endFoldDeadline()) : until;
}

bool isBusy(int code)
{
    return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
}

// The log's size, from the system's look at its name (no descriptor of ours on it); 0 when there is none.
qint64 sizeOfLog(const ContainerLink& link)
{
    struct stat status { };
    return ::stat(link.logPath.constData(), &status) == 0 ? qint64(status.st_size) : 0;
}

// Why a fold stopped short of folding and emptying the log.
enum class Stop {
    Nothing,
    NotBegun, // its time ran out before it had a thread
    AnotherFold, // another fold of ours held the turn all its time
    Closed, // the store closed
    TimeBeforeCopying,
    TimeWhileCopying,
    TimeBeforeEmptying, // it folded the whole log, but its time ran out before it emptied it
    StillFolding, // its time ran out in a sync, which it finishes before it stops
    Busy, // another program, a reader or a write of ours kept it from finishing
    Error,
};

LogFold logFoldOf(Stop stop)
{
    if (stop == Stop::Nothing || stop == Stop::Error)
        return stop == Stop::Nothing ? LogFold::Whole : LogFold::Failed;
    return stop == Stop::AnotherFold || stop == Stop::Busy ? LogFold::Held : LogFold::Deferred;
}

} // namespace

// One fold of the log, everything about it, from the moment it is asked for: waited for (foldLog), or the
// background's that the start and long commits ask for, which goes on until the log is folded. Whoever
// waits for it reads here what it does and how it ended, and makes the words of why it stopped short.
struct Fold {
    enum class Step {
        Queued,
        WaitingForTurn,
        LookingAtTheLog,
        SyncingLog,
        Copying,
        SyncingDataFile,
        Emptying,
        Pausing, // held, until it is tried again
    };

    ContainerLink& link;
    // Its time: max for the background's, which has none until the program's end begins.
    Clock::time_point until;
    // Empty the log once it is folded, however short; else only a log longer than kLogSizeLimit.
    bool emptyTheLog;
    // Someone waits for it: its pauses are taken on its worker, within its time. The background's are
    // taken on the main thread's timers, so that no worker waits while a reader stays for hours.
    bool waited;
    // What it does now, read by whoever waits for it.
    std::atomic<Step> step { Step::Queued };

    // Its worker's alone (the layer under SQLite tells it of its pages and syncs there), for one try:
    sqlite3* db = nullptr;
    // Our commits counted as the try began: the data file holds them all once it folded the whole log.
    quint64 commitsAtStart = 0;
    // What it does between a sync and a copy: looks at the log, or empties it.
    Step between = Step::LookingAtTheLog;
    bool copied = false; // it wrote a page into the data file
    bool copiedThisCheckpoint = false;
    bool interrupted = false; // SQLite was told to stop it
    // ... and for all its tries:
    bool timeIsUp = false;
    std::chrono::milliseconds pause { 0 }; // zero until a try is held
    // How its last try ended, and the log's size then.
    Stop stop = Stop::Nothing;
    qint64 logBytes = 0;
    StoreError error {};
    // It will not be tried again: its waiter takes the above (under link.folds.mutex).
    bool ended = false;
};

using Step = Fold::Step;

namespace {

// The fold running on this thread. The layer under SQLite tells it of every page and sync it writes, and
// asks it whether its time is up; SQLite's checkpoint looks before each page whether it was interrupted.
thread_local Fold* t_fold = nullptr;

bool timeIsUp(Fold& fold)
{
    if (!fold.timeIsUp)
        fold.timeIsUp = fold.link.closing.load() || Clock::now() >= foldDeadline(fold.until);
    return fold.timeIsUp;
}

using DataFile = LogFolds::DataFile;

// What the data file alone holds now, as a checkpoint of the fold left it: every frame of the log (every
// commit counted before the try began); a mix of old and new pages, from the checkpoint's first page on
// (marked before the page lands: the process may end meanwhile); or, when a checkpoint left frames in the
// log and copied nothing, a data file that was whole is still whole but lacks what the log holds beyond it.
void noteDataFile(const Fold& fold, DataFile now)
{
    LogFolds& folds = fold.link.folds;
    std::lock_guard lock(folds.mutex);
    if (now == DataFile::Behind && folds.dataFile != DataFile::Whole)
        return;
    folds.dataFile = now;
    if (now == DataFile::Whole)
        folds.dataFileHolds = std::max(folds.dataFileHolds, fold.commitsAtStart);
}

int checkpoint(Fold& fold, int mode, int* logFrames, int* foldedFrames)
{
    *logFrames = -1;
    *foldedFrames = -1;
    if (timeIsUp(fold))
        return SQLITE_INTERRUPT;
    fold.copiedThisCheckpoint = false;
    // Whether it folded the whole log, stopped at a reader's snapshot or at another program's lock, SQLite
    // says how many frames the log holds and how many of them are in the data file.
    const int code = sqlite3_wal_checkpoint_v2(fold.db, nullptr, mode, logFrames, foldedFrames);
    if (*logFrames >= 0 && (*foldedFrames >= *logFrames || !fold.copiedThisCheckpoint))
        noteDataFile(fold, *foldedFrames >= *logFrames ? DataFile::Whole : DataFile::Behind);
    return code;
}

// The turn, one fold at a time: two checkpoints of one process at once would keep each other from
// finishing. Waited for until the fold's time is up; false when another fold held it all that time.
bool takeTurn(const std::shared_ptr<Fold>& fold)
{
    LogFolds& folds = fold->link.folds;
    std::unique_lock lock(folds.mutex);
    fold->step = Step::WaitingForTurn;
    while (folds.turn) {
        const Clock::time_point deadline = foldDeadline(fold->until);
        if (deadline == Clock::time_point::max())
            folds.changed.wait(lock);
        else if (folds.changed.wait_until(lock, deadline) == std::cv_status::timeout && folds.turn)
            return false;
    }
    folds.turn = fold;
    return true;
}

void giveTurn(Fold& fold)
{
    LogFolds& folds = fold.link.folds;
    {
        std::lock_guard lock(folds.mutex);
        folds.turn.reset();
    }
    folds.changed.notify_all();
}

// One try: the turn, a connection of its own, a passive checkpoint beside our writers and, once all of
// the log is in the data file, the log emptied in our writers' turn. The log's size and an error go to the
// fold.
Stop tryOnce(const std::shared_ptr<Fold>& held)
{
    Fold& fold = *held;
    ContainerLink& link = fold.link;
    if (link.closing)
        return Stop::Closed;
    if (Clock::now() >= foldDeadline(fold.until))
        return Stop::TimeBeforeCopying;
    if (!takeTurn(held))
        return Stop::AnotherFold;
    const auto turnGiven = qScopeGuard([&fold] { giveTurn(fold); });
    fold.step = fold.between = Step::LookingAtTheLog;
    fold.copied = fold.interrupted = false;
    auto connection = Connection::open(link.storeUri, kFoldBusyWait, &fold.error);
    // A connection finds the log with its first read: one that read nothing has nothing to fold.
    if (!connection || !connection->exec(QStringLiteral("PRAGMA user_version"), &fold.error))
        return isBusy(fold.error.userInfo.value(QStringLiteral("sqliteCode")).toInt()) ? Stop::Busy
                                                                                       : Stop::Error;
    fold.db = connection->handle();
    fold.commitsAtStart = link.commits.load();
    t_fold = &fold;
    const auto folded = qScopeGuard([] { t_fold = nullptr; });
    int logFrames = -1;
    int foldedFrames = -1;
    // What no reader needs from the log any more is copied beside our writers, who go on meanwhile.
    int code = checkpoint(fold, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &foldedFrames);
    const bool foldedAll = code == SQLITE_OK && foldedFrames >= logFrames;
    if (code == SQLITE_OK && !foldedAll)
        code = SQLITE_BUSY;
    fold.logBytes = sizeOfLog(link);
    if (code == SQLITE_OK
        && (fold.emptyTheLog ? logFrames > 0 || fold.logBytes > 0 : fold.logBytes > kLogSizeLimit)) {
        // All of it is in the data file: the log is emptied, in our writers' turn, so that the view
        // context's write (which waits for no lock in SQLite's busy handler) waits for this as for any
        // write of ours rather than meet a lock it would take for another program's. A write of ours that
        // outlasts the wait starts the log over itself. One that came after the copy left pages to copy,
        // which the emptying would copy and sync while our writers wait for their turn: the next try takes
        // them.
        std::unique_lock turn(link.writeTurn, std::defer_lock);
        if (!turn.try_lock_until(std::min(foldDeadline(fold.until), Clock::now() + kFoldBusyWait))
            || link.commits.load() != fold.commitsAtStart) {
            code = SQLITE_BUSY;
        } else {
            fold.step = fold.between = Step::Emptying;
            connection->setBusyWait(kEmptyingBusyWait);
            code = checkpoint(fold, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &foldedFrames);
            fold.step = fold.between = Step::LookingAtTheLog;
            turn.unlock();
            if (code == SQLITE_OK)
                fold.logBytes = 0;
        }
    }
    if (code == SQLITE_OK)
        return Stop::Nothing;
    if ((code & 0xff) == SQLITE_INTERRUPT) {
        return link.closing ? Stop::Closed
            : foldedAll     ? Stop::TimeBeforeEmptying
            : fold.copied   ? Stop::TimeWhileCopying
                            : Stop::TimeBeforeCopying;
    }
    if (isBusy(code))
        return Stop::Busy;
    fold.error = connection->lastError({});
    return Stop::Error;
}

void runFold(const std::shared_ptr<Fold>& fold, bool run);

// Queued on a general worker, as a job the program's end leaves: never waited for by the end past its
// fold budget, since it may sit in a sync of a slow disk (the process's end takes it, and the log survives
// it, whole); not begun when the end begins, since the end folds on its own. Counted for a container that
// closes: it stops the fold and waits for it.
void queue(std::shared_ptr<ContainerLink> link, std::shared_ptr<Fold> fold)
{
    {
        std::lock_guard lock(link->folds.mutex);
        ++link->folds.jobs;
    }
    foundation::detail::enqueue(foundation::Worker::General, foundation::AtProgramEnd::Leave,
        [link = std::move(link), fold = std::move(fold)](bool run) {
            runFold(fold, run);
            {
                std::lock_guard lock(link->folds.mutex);
                --link->folds.jobs;
            }
            link->folds.changed.notify_all();
        });
}

// The background's pause, on the main thread's timers: no worker waits meanwhile, and a store that
// closes, or a program that ends, first, asks for nothing (requestFold).
void pauseInTheBackground(ContainerLink& link, std::chrono::milliseconds pause)
{
    foundation::detail::postToMain([weak = std::weak_ptr<ContainerLink>(link.shared_from_this()), pause] {
        QTimer::singleShot(pause, QCoreApplication::instance(), [weak] {
            if (const auto link = weak.lock())
                requestFold(link);
        });
    });
}

// A fold's tries, on a general worker (`run`: false when the program's end dropped it before it began).
void runFold(const std::shared_ptr<Fold>& fold, bool run)
{
    ContainerLink& link = fold->link;
    LogFolds& folds = link.folds;
    for (;;) {
        // The background's is not wanted once the program's end has begun (the end folds on its own) or the
        // store closed.
        const bool wanted = run && (fold->waited || (!foundation::endHasBegun() && link.current()));
        const Stop stop = wanted ? tryOnce(fold) : fold->waited ? Stop::TimeBeforeCopying : Stop::Closed;
        // A try whose time ran out before it got anywhere says nothing new: what held the one before is why.
        if (fold->pause.count() == 0 || stop != Stop::TimeBeforeCopying)
            fold->stop = stop;
        if (!fold->waited && fold->stop == Stop::Error && !foundation::endHasBegun())
            foundation::diag(QStringLiteral("[STORE] the log could not be folded into the data file: ")
                + fold->error.description);
        // Held: a reader, another program or a write of ours was in the way. Waited for, it is tried again
        // within its time; in the background, a long log is not left beside the data file until the next
        // long commit or the end.
        const bool held = wanted && stop == Stop::Busy && !link.closing
            && (fold->waited || (fold->logBytes > kLogSizeLimit && !foundation::endHasBegun()));
        fold->pause
            = held ? std::clamp(fold->pause * 2, kPauseFirst, kPauseLongest) : std::chrono::milliseconds(0);
        if (fold->waited && held && Clock::now() + fold->pause < foldDeadline(fold->until)) {
            fold->step = Step::Pausing;
            std::this_thread::sleep_for(fold->pause);
            continue;
        }
        {
            std::lock_guard lock(folds.mutex);
            if (fold->waited) {
                fold->ended = true;
            } else {
                // The background's, asked for again while it ran: once more, at once.
                if (std::exchange(folds.askedAgain, false) && wanted)
                    continue;
                // Paused, it may be asked for and run again as soon as this lets go: nothing of it is
                // touched after.
                if (!held) {
                    folds.background.reset();
                } else {
                    fold->step = Step::Pausing;
                    pauseInTheBackground(link, fold->pause);
                }
            }
        }
        folds.changed.notify_all();
        return;
    }
}

QString stepWords(Step step)
{
    static const char* const words[] = { "looked at the log", "looked at the log", "looked at the log",
        "synced the log", "copied the log into the data file", "synced the data file", "emptied the log",
        "looked at the log" };
    static_assert(std::size(words) == size_t(Step::Pausing) + 1);
    return QString::fromLatin1(words[int(step)]);
}

// What a fold waited for came to, and why it stopped short, `ms` after it was asked for: how it ended or,
// when it has not, what it does as its time is up. Under link.folds.mutex.
LogFold said(const Fold& fold, const QString& ms, StoreError* error)
{
    const Step step = fold.step;
    const Stop stop = fold.ended       ? fold.stop
        : step == Step::Queued         ? Stop::NotBegun
        : step == Step::WaitingForTurn ? Stop::AnotherFold
        : step == Step::Pausing        ? Stop::Busy
                                       : Stop::StillFolding;
    // In the order of Stop; %1: the milliseconds.
    static const char* const words[] = { nullptr, "its time ran out after %1 ms, before it began",
        "another fold of the log, which %2, kept it waiting for %1 ms", "the store closed after %1 ms",
        "its time ran out after %1 ms, before it copied anything",
        "its time ran out after %1 ms while it copied the log into the data file",
        "its time ran out after %1 ms, once it had copied the whole log, before it emptied it",
        "its time ran out after %1 ms while it %2; it stops once that is done",
        "another program, a reader or a write kept it from finishing for %1 ms", nullptr };
    static_assert(std::size(words) == size_t(Stop::Error) + 1);
    const LogFolds& folds = fold.link.folds;
    const Step other = folds.turn ? folds.turn->step.load() : Step::LookingAtTheLog;
    if (error && stop == Stop::Error)
        *error = fold.error;
    else if (error && words[int(stop)])
        *error = StoreError { QString::fromLatin1(words[int(stop)])
                                  .replace(QLatin1String("%2"),
                                      stepWords(stop == Stop::AnotherFold ? other : step))
                                  .arg(ms),
            {} };
    return logFoldOf(stop);
}

} // namespace

bool noteFoldWrites()
{
    Fold* fold = t_fold;
    if (!fold)
        return false;
    if (fold->step == Step::Copying && !fold->copiedThisCheckpoint) {
        fold->copiedThisCheckpoint = fold->copied = true;
        noteDataFile(*fold, DataFile::Mixed);
    }
    return true;
}

bool noteFoldSyncs(bool dataFile)
{
    Fold* fold = t_fold;
    if (!fold)
        return false;
    fold->step = dataFile ? Step::SyncingDataFile : Step::SyncingLog;
    // A checkpoint syncs the data file only once it has copied every frame of the log into it, without a
    // fault: from here on the data file alone holds every commit the log held, synced or not.
    if (dataFile)
        noteDataFile(*fold, DataFile::Whole);
    return true;
}

void noteFoldProgress()
{
    Fold* fold = t_fold;
    if (!fold)
        return;
    if (fold->step != Step::Copying)
        fold->step = fold->between;
    if (timeIsUp(*fold) && !fold->interrupted) {
        fold->interrupted = true;
        sqlite3_interrupt(fold->db);
    }
}

void noteFoldCopies()
{
    if (Fold* fold = t_fold) {
        fold->copiedThisCheckpoint = false;
        fold->step = Step::Copying;
    }
}

void noteFoldCopied()
{
    if (Fold* fold = t_fold)
        fold->step = fold->between;
}

bool foldStopsWaiting(sqlite3* db)
{
    return t_fold && t_fold->db == db && timeIsUp(*t_fold);
}

void noteCommit(ContainerLink& link)
{
    link.commits.fetch_add(1);
}

void noteStoreOpened(ContainerLink& link)
{
    // An empty log: the data file alone holds everything. Else a fold will tell.
    if (sizeOfLog(link) != 0)
        return;
    std::lock_guard lock(link.folds.mutex);
    link.folds.dataFile = DataFile::Whole;
    link.folds.dataFileHolds = link.commits.load();
}

DataFileAlone dataFileAlone(ContainerLink& link)
{
    std::lock_guard lock(link.folds.mutex);
    switch (link.folds.dataFile) {
    case DataFile::Mixed:
        return DataFileAlone::NeedsItsLog;
    case DataFile::Behind:
        return DataFileAlone::Behind;
    case DataFile::Whole:
        return link.folds.dataFileHolds == link.commits.load() ? DataFileAlone::Whole : DataFileAlone::Behind;
    case DataFile::Unknown:
        break;
    }
    return DataFileAlone::Unknown;
}

void waitForFolds(ContainerLink& link)
{
    std::unique_lock lock(link.folds.mutex);
    const auto none = [&link] { return link.folds.jobs == 0; };
    // A fold in a sync of a slow disk, once the program's end has begun: the process's end takes it.
    if (foundation::endHasBegun())
        link.folds.changed.wait_until(lock, endFoldDeadline(), none);
    else
        link.folds.changed.wait(lock, none);
}

LogFold foldLog(ContainerLink& link, Clock::time_point until, bool emptyTheLog, StoreError* error)
{
    const auto started = Clock::now();
    // The end's budget counts from here at the latest, whatever fold meets it first.
    const Clock::time_point deadline = foldDeadline(until);
    const auto fold = std::shared_ptr<Fold>(new Fold { link, until, emptyTheLog, true });
    // A worker's own fold runs where it is: it would otherwise wait for a thread of its own lane.
    if (foundation::isOnWorker(foundation::Worker::General))
        runFold(fold, true);
    else
        queue(link.shared_from_this(), fold);
    std::unique_lock lock(link.folds.mutex);
    const auto ended = [&fold] { return fold->ended; };
    if (!link.folds.changed.wait_until(lock, deadline, ended)) {
        // Its time is up. One that is not in a sync stops within moments (at its next page, or as its wait
        // for a lock ends at that same time): it is given those. One in a sync that nothing cuts short (or
        // that never got a thread) is left to finish that and stop there: the log still holds what it did
        // not fold.
        const Step step = fold->step;
        if (step != Step::Queued && step != Step::SyncingLog && step != Step::SyncingDataFile)
            link.folds.changed.wait_for(lock, kFoldStopsWithin, ended);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return said(*fold, QString::number(ms.count()), error);
}

void requestFold(const std::shared_ptr<ContainerLink>& link)
{
    if (link->storeUri.isEmpty() || link->closing || foundation::endHasBegun())
        return;
    std::shared_ptr<Fold> fold;
    {
        std::lock_guard lock(link->folds.mutex);
        fold = link->folds.background;
        if (fold && fold->step != Step::Pausing) {
            link->folds.askedAgain = true;
            return;
        }
        if (!fold)
            fold = link->folds.background
                = std::shared_ptr<Fold>(new Fold { *link, Clock::time_point::max(), false, false });
        fold->step = Step::Queued;
    }
    queue(link, std::move(fold));
}

} // namespace velmora::store::detail
