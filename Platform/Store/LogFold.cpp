// Every fold of the store's write-ahead log into its data file: the one the start asks for (what a run
// before left), the ones a commit asks for when it leaves the log long, and the program's end's own.
//
// A fold is SQLite's checkpoint, nothing of ours: it syncs the log, copies the log's pages into the data
// file, syncs the data file once it copied all of it and, once everything is copied, empties the log. It
// runs on a connection of its own on a general worker: never on the main thread, nor on the committing
// thread. Stopped midway, a checkpoint leaves the data file alone a mix of old and new pages, which its log
// still makes whole: nothing is lost, but a backup that takes the data file alone then needs the log too,
// until a fold finishes. So a fold runs to its end unless its time is up: the end's budget once the
// program ends (a quit does not wait a minute on a slow disk), or the store closing.
//
// Its time up, a fold stops before its next page; a sync of the log or of the data file cannot be cut
// short, and on a slow disk (a USB stick, a network home) one lasts a minute. Nobody waits for a fold
// past its time: the program's end leaves one still in a sync to the process's end (the log survives a
// process that ends mid-fold, whole), and from the moment its time is up a fold makes no words and
// touches nothing that the process's end takes away. What the end says of the data file comes from what
// every fold of this process got to (dataFileAlone), never from its own fold alone.
//
// A long log that a fold could not fold and empty (a reader still in it, another program's checkpoint,
// our own readers as the program starts) is folded again soon, and again, until it is: within moments of
// the reader letting go, the data file alone holds everything and the log is a few megabytes again.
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
#include <QMetaObject>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include <sys/stat.h>

namespace velmora::store::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long a fold waits at a time for another program's lock, a reader still in the log or a write of
// ours: a lock that lasts leaves the rest to the next fold.
constexpr std::chrono::milliseconds kFoldBusyWait { 1000 };
// Emptying the log holds our writers' turn: it waits only a moment for readers to let go of the log, and a
// long log is tried again soon anyway.
constexpr std::chrono::milliseconds kEmptyingBusyWait { 250 };
// A long log that a fold could not fold and empty is folded again after this, the wait doubling up to
// the longest while the reader stays.
constexpr std::chrono::milliseconds kFoldAgainFirst { 100 };
constexpr std::chrono::milliseconds kFoldAgainLongest { 1000 };
// How long a fold waited for is given past its time to stop when it is not in a sync (which nothing cuts
// short): its next page, or the end of its wait for a lock, comes within moments.
constexpr std::chrono::milliseconds kFoldStopsWithin { 500 };
// Within its time the end's fold tries again sooner: another program's read or checkpoint lasts moments.
constexpr std::chrono::milliseconds kEndFoldAgainFirst { 10 };
constexpr std::chrono::milliseconds kEndFoldAgainLongest { 200 };

// What the fold that holds the fold turn does (ContainerLink::foldPhase).
enum class FoldPhase : int { Working, SyncingLog, Copying, SyncingDataFile, Emptying };

// What the data file alone holds (ContainerLink::dataFile).
enum class DataFileCopy : int { Unknown, Whole, Mixed };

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

// The fold running on this thread. The layer under SQLite tells it of every page and sync it writes, and
// asks it whether its time is up; SQLite's checkpoint looks before each page whether it was interrupted.
struct Fold {
    sqlite3* db;
    ContainerLink& link;
    Clock::time_point until;
    // Our commits counted as it began: the data file holds them all once it copied the whole log.
    quint64 commitsAtStart;
    bool inCopy = false; // its checkpoint copies pages into the data file
    bool copiedThisTime = false; // ... and wrote one already
    bool copied = false; // it wrote a page into the data file
    bool interrupted = false; // SQLite was told to stop it
    bool timeIsUp = false;
};
thread_local Fold* t_fold = nullptr;

void setPhase(ContainerLink& link, FoldPhase phase)
{
    link.foldPhase.store(int(phase), std::memory_order_relaxed);
}

bool timeIsUp(Fold& fold)
{
    if (fold.timeIsUp)
        return true;
    fold.timeIsUp = fold.link.closing.load() || Clock::now() >= foldDeadline(fold.until);
    return fold.timeIsUp;
}

class FoldScope {
public:
    explicit FoldScope(Fold& fold)
        : m_previous(std::exchange(t_fold, &fold))
    {
        setPhase(fold.link, FoldPhase::Working);
    }
    ~FoldScope() { t_fold = m_previous; }
    FoldScope(const FoldScope&) = delete;
    FoldScope& operator=(const FoldScope&) = delete;

private:
    Fold* m_previous;
};

// The data file alone is now as `copy` says and, when `holds` is known (>= 0), holds every commit of ours
// counted up to it.
void noteDataFile(ContainerLink& link, DataFileCopy copy, qint64 holds = -1)
{
    std::lock_guard lock(link.dataFileMutex);
    link.dataFile = int(copy);
    if (copy == DataFileCopy::Whole && holds >= 0)
        link.dataFileHoldsCommits = std::max(link.dataFileHoldsCommits, holds);
}

// A checkpoint that returned: it copied what it could, up to a commit every reader has (its pages, or
// none), and the data file alone is whole; when it folded the whole log, it holds every commit counted
// before the fold began.
void noteCheckpointed(Fold& fold, int logFrames, int foldedFrames)
{
    const bool all = logFrames >= 0 && foldedFrames >= logFrames;
    noteDataFile(fold.link, DataFileCopy::Whole, all ? qint64(fold.commitsAtStart) : -1);
}

int checkpoint(Fold& fold, int mode, int* logFrames, int* foldedFrames)
{
    if (timeIsUp(fold))
        return SQLITE_INTERRUPT;
    *logFrames = -1;
    *foldedFrames = -1;
    const int code = sqlite3_wal_checkpoint_v2(fold.db, nullptr, mode, logFrames, foldedFrames);
    if (code == SQLITE_OK)
        noteCheckpointed(fold, *logFrames, *foldedFrames);
    return code;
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

// Why a fold stopped short. Its words are made by whoever waits for it, never by the fold: one the
// program's end left running may return as the process ends around it.
enum class Stop {
    Nothing,
    AnotherFold, // another fold of ours held the turn all its time
    Closed, // the store closed
    TimeBeforeCopying,
    TimeWhileCopying,
    TimeBeforeEmptying, // it folded the whole log, but its time ran out before it emptied it
    Busy, // another program, a reader or a write of ours kept it from finishing
    Error,
};

struct FoldResult {
    LogFold folded = LogFold::Failed;
    Stop stop = Stop::Error;
    qint64 logBytes = 0;
    StoreError error {};
};

// One fold: the fold turn, a connection of its own, a passive checkpoint beside our writers and, once all
// of the log is in the data file, the log emptied in our writers' turn.
FoldResult foldOnce(
    ContainerLink& link, Clock::time_point until, bool emptyTheLog, std::atomic<bool>* hasTurn = nullptr)
{
    if (link.closing)
        return { LogFold::Deferred, Stop::Closed };
    if (Clock::now() >= foldDeadline(until))
        return { LogFold::Deferred, Stop::TimeBeforeCopying };
    // After a fold of ours that runs now: its time is bounded as this one's is.
    std::unique_lock foldTurn(link.foldTurn, std::defer_lock);
    if (until == Clock::time_point::max() && !foundation::endHasBegun())
        foldTurn.lock();
    else if (!foldTurn.try_lock_until(foldDeadline(until)))
        return { LogFold::Held, Stop::AnotherFold };
    if (hasTurn)
        *hasTurn = true;
    const auto turnGiven = qScopeGuard([hasTurn] {
        if (hasTurn)
            *hasTurn = false;
    });
    FoldResult result;
    auto connection = Connection::open(link.storeUri, kFoldBusyWait, &result.error);
    // A connection finds the log with its first read: one that read nothing has nothing to fold.
    if (!connection || !connection->exec(QStringLiteral("PRAGMA user_version"), &result.error)) {
        const int code = result.error.userInfo.value(QStringLiteral("sqliteCode")).toInt();
        if (isBusy(code))
            return { LogFold::Held, Stop::Busy };
        return result;
    }
    Fold fold { connection->handle(), link, until, link.commits.load() };
    const FoldScope folding(fold);
    int logFrames = -1;
    int foldedFrames = -1;
    // What no reader needs from the log any more is copied beside our writers, who go on meanwhile.
    int code = checkpoint(fold, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &foldedFrames);
    const bool foldedAll = code == SQLITE_OK && foldedFrames >= logFrames;
    if (code == SQLITE_OK && !foldedAll)
        code = SQLITE_BUSY;
    result.logBytes = sizeOfLog(link);
    if (code == SQLITE_OK
        && (emptyTheLog ? logFrames > 0 || result.logBytes > 0 : result.logBytes > kLogSizeLimit)) {
        // All of it is in the data file: the log is emptied, in our writers' turn, so that the view
        // context's write (which waits for no lock in SQLite's busy handler) waits for this as for any
        // write of ours rather than meet a lock it would take for another program's. A write of ours that
        // outlasts the wait starts the log over itself. One that came after the copy left pages to copy,
        // which the emptying would copy and sync while our writers wait for their turn: the next fold takes
        // them.
        std::unique_lock turn(link.writeTurn, std::defer_lock);
        if (!turn.try_lock_until(std::min(foldDeadline(until), Clock::now() + kFoldBusyWait))
            || link.commits.load() != fold.commitsAtStart) {
            code = SQLITE_BUSY;
        } else {
            setPhase(link, FoldPhase::Emptying);
            connection->setBusyWait(kEmptyingBusyWait);
            code = checkpoint(fold, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &foldedFrames);
            setPhase(link, FoldPhase::Working);
            turn.unlock();
            if (code == SQLITE_OK)
                result.logBytes = 0;
        }
    }
    if (code == SQLITE_OK)
        return { LogFold::Whole, Stop::Nothing, result.logBytes };
    if ((code & 0xff) == SQLITE_INTERRUPT) {
        if (link.closing)
            return { LogFold::Deferred, Stop::Closed, result.logBytes };
        return { LogFold::Deferred,
            foldedAll         ? Stop::TimeBeforeEmptying
                : fold.copied ? Stop::TimeWhileCopying
                              : Stop::TimeBeforeCopying,
            result.logBytes };
    }
    if (isBusy(code))
        return { LogFold::Held, Stop::Busy, result.logBytes };
    result.error = connection->lastError({});
    return result;
}

// Folds, trying again while a reader, another program or a write of ours is in the way, until `until`.
FoldResult foldWithin(
    ContainerLink& link, Clock::time_point until, bool emptyTheLog, std::atomic<bool>* hasTurn = nullptr)
{
    std::chrono::milliseconds again = kEndFoldAgainFirst;
    std::optional<FoldResult> held;
    for (;;) {
        FoldResult result = foldOnce(link, until, emptyTheLog, hasTurn);
        // A try whose time ran out before it got anywhere says nothing new: what kept the one before from
        // finishing is why.
        if (held && result.folded == LogFold::Deferred && result.stop == Stop::TimeBeforeCopying)
            return *held;
        // Another fold held the turn for all its time: nothing is left of it to try with.
        if (result.folded != LogFold::Held || result.stop == Stop::AnotherFold)
            return result;
        if (link.closing || Clock::now() + again >= foldDeadline(until))
            return result;
        held = std::move(result);
        std::this_thread::sleep_for(again);
        again = std::min(again * 2, kEndFoldAgainLongest);
    }
}

// Folds queued or running, for the container that closes to wait for.
void enterFold(ContainerLink& link)
{
    std::lock_guard lock(link.mutex);
    ++link.folds;
}

void leaveFold(ContainerLink& link)
{
    std::lock_guard lock(link.mutex);
    if (--link.folds == 0)
        link.idle.notify_all();
}

const char* phaseWords(FoldPhase phase)
{
    switch (phase) {
    case FoldPhase::SyncingLog:
        return "synced the log";
    case FoldPhase::Copying:
        return "copied the log into the data file";
    case FoldPhase::SyncingDataFile:
        return "synced the data file";
    case FoldPhase::Emptying:
        return "emptied the log";
    case FoldPhase::Working:
        break;
    }
    return "looked at the log";
}

// Why a fold waited for stopped short, `ms` after it was asked for; `otherFold`: what the fold that held
// the turn did.
QString stopWords(Stop stop, const QString& ms, FoldPhase otherFold)
{
    switch (stop) {
    case Stop::AnotherFold:
        return QStringLiteral("another fold of the log, which %1, kept it waiting for %2 ms")
            .arg(QString::fromLatin1(phaseWords(otherFold)), ms);
    case Stop::Closed:
        return QStringLiteral("the store closed after %1 ms").arg(ms);
    case Stop::TimeBeforeCopying:
        return QStringLiteral("its time ran out after %1 ms, before it copied anything").arg(ms);
    case Stop::TimeWhileCopying:
        return QStringLiteral("its time ran out after %1 ms while it copied the log into the data file")
            .arg(ms);
    case Stop::TimeBeforeEmptying:
        return QStringLiteral("its time ran out after %1 ms, once it had copied the whole log, before it "
                              "emptied it")
            .arg(ms);
    case Stop::Busy:
        return QStringLiteral("another program, a reader or a write kept it from finishing for %1 ms")
            .arg(ms);
    case Stop::Nothing:
    case Stop::Error:
        break;
    }
    return {};
}

// A fold waited for (PersistentContainer::foldLog): what it came to, told to the waiter.
struct FoldCall {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<FoldResult> result;
    std::atomic<bool> began { false };
    std::atomic<bool> hasTurn { false };
};

// Asks for the next fold of a long log that one could not fold and empty, after a pause that doubles
// while that goes on; a fold that ends otherwise ends the pauses.
void foldAgainSoon(const std::shared_ptr<ContainerLink>& link, bool again)
{
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(link->foldMutex);
        if (!again) {
            link->foldAgainDelay = std::chrono::milliseconds(0);
            return;
        }
        delay = link->foldAgainDelay = link->foldAgainDelay.count() == 0
            ? kFoldAgainFirst
            : std::min(link->foldAgainDelay * 2, kFoldAgainLongest);
    }
    // The main thread's timers: no worker waits meanwhile, and a store that closes, or a program that
    // ends, first, asks for nothing (requestFold).
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [weak = std::weak_ptr<ContainerLink>(link), delay] {
            QTimer::singleShot(delay, QCoreApplication::instance(), [weak] {
                if (const auto link = weak.lock())
                    requestFold(link);
            });
        },
        Qt::QueuedConnection);
}

} // namespace

bool noteFoldWrites()
{
    Fold* fold = t_fold;
    if (!fold)
        return false;
    // Marked before the page lands: the process may end while it is written.
    if (fold->inCopy && !fold->copiedThisTime) {
        fold->copiedThisTime = fold->copied = true;
        noteDataFile(fold->link, DataFileCopy::Mixed);
    }
    return true;
}

bool noteFoldSyncs(bool dataFile)
{
    Fold* fold = t_fold;
    if (!fold)
        return false;
    setPhase(fold->link, dataFile ? FoldPhase::SyncingDataFile : FoldPhase::SyncingLog);
    // A checkpoint syncs the data file only once it has copied every page of the log into it, without a
    // fault: from here on the data file alone holds every commit the log held, synced or not.
    if (dataFile)
        noteDataFile(fold->link, DataFileCopy::Whole, qint64(fold->commitsAtStart));
    return true;
}

void noteFoldProgress()
{
    Fold* fold = t_fold;
    if (!fold)
        return;
    if (!fold->inCopy)
        setPhase(fold->link, FoldPhase::Working);
    if (timeIsUp(*fold) && !fold->interrupted) {
        fold->interrupted = true;
        sqlite3_interrupt(fold->db);
    }
}

void noteFoldCopies()
{
    if (Fold* fold = t_fold) {
        fold->inCopy = true;
        fold->copiedThisTime = false;
        setPhase(fold->link, FoldPhase::Copying);
    }
}

void noteFoldCopied()
{
    if (Fold* fold = t_fold) {
        fold->inCopy = false;
        setPhase(fold->link, FoldPhase::Working);
    }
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
    if (sizeOfLog(link) == 0)
        noteDataFile(link, DataFileCopy::Whole, qint64(link.commits.load()));
}

DataFileAlone dataFileAlone(ContainerLink& link)
{
    std::lock_guard lock(link.dataFileMutex);
    switch (DataFileCopy(link.dataFile)) {
    case DataFileCopy::Mixed:
        return DataFileAlone::NeedsItsLog;
    case DataFileCopy::Whole:
        return link.dataFileHoldsCommits == qint64(link.commits.load()) ? DataFileAlone::Whole
                                                                        : DataFileAlone::Behind;
    case DataFileCopy::Unknown:
        break;
    }
    return DataFileAlone::Unknown;
}

void waitForFolds(ContainerLink& link)
{
    std::unique_lock lock(link.mutex);
    const auto none = [&link] { return link.folds == 0; };
    // A fold in a sync of a slow disk, once the program's end has begun: the process's end takes it.
    if (foundation::endHasBegun())
        link.idle.wait_until(lock, endFoldDeadline(), none);
    else
        link.idle.wait(lock, none);
}

LogFold foldLog(ContainerLink& link, Clock::time_point until, bool emptyTheLog, StoreError* error)
{
    const auto started = Clock::now();
    // The end's budget counts from here at the latest, whatever fold meets it first.
    const Clock::time_point deadline = foldDeadline(until);
    const auto took = [started] {
        return QString::number(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    };
    const auto said = [&](const FoldResult& result) {
        if (!error || result.folded == LogFold::Whole)
            return result.folded;
        if (result.stop == Stop::Error)
            *error = result.error;
        else
            *error = StoreError { stopWords(result.stop, took(), FoldPhase(link.foldPhase.load())), {} };
        return result.folded;
    };
    // A worker's own fold runs where it is: it would otherwise wait for a thread of its own lane.
    if (foundation::isOnWorker(foundation::Worker::General))
        return said(foldWithin(link, until, emptyTheLog));

    auto call = std::make_shared<FoldCall>();
    enterFold(link);
    foundation::detail::enqueue(foundation::Worker::General, foundation::AtProgramEnd::Leave,
        [shared = link.shared_from_this(), call, until, emptyTheLog](bool run) {
            call->began = true;
            FoldResult result = run ? foldWithin(*shared, until, emptyTheLog, &call->hasTurn)
                                    : FoldResult { LogFold::Deferred, Stop::TimeBeforeCopying };
            {
                std::lock_guard lock(call->mutex);
                call->result = std::move(result);
            }
            call->done.notify_all();
            leaveFold(*shared);
        });
    std::unique_lock lock(call->mutex);
    const auto returned = [&call] { return call->result.has_value(); };
    if (call->done.wait_until(lock, deadline, returned))
        return said(*call->result);
    // Its time is up. One that is not in a sync stops within moments (at its next page, or as its wait for
    // a lock ends at that same time): it is given those, and says why itself.
    const auto phase = FoldPhase(link.foldPhase.load());
    if (call->began
        && !(call->hasTurn && (phase == FoldPhase::SyncingLog || phase == FoldPhase::SyncingDataFile))
        && call->done.wait_for(lock, kFoldStopsWithin, returned))
        return said(*call->result);
    lock.unlock();
    // Its time is up and it has not returned: it is in a sync that nothing cuts short (or never got a
    // thread). Left to finish that and stop there: the log still holds what it did not fold.
    if (!error)
        return call->began && !call->hasTurn ? LogFold::Held : LogFold::Deferred;
    if (!call->began)
        *error
            = StoreError { QStringLiteral("its time ran out after %1 ms, before it began").arg(took()), {} };
    else if (!call->hasTurn)
        *error = StoreError { stopWords(Stop::AnotherFold, took(), FoldPhase(link.foldPhase.load())), {} };
    else
        *error = StoreError {
            QStringLiteral("its time ran out after %1 ms while it %2; it stops once that is done")
                .arg(took(), QString::fromLatin1(phaseWords(FoldPhase(link.foldPhase.load())))),
            {}
        };
    return call->began && !call->hasTurn ? LogFold::Held : LogFold::Deferred;
}

void requestFold(const std::shared_ptr<ContainerLink>& link)
{
    if (link->storeUri.isEmpty() || link->closing || foundation::endHasBegun())
        return;
    {
        std::lock_guard lock(link->foldMutex);
        if (link->foldScheduled) {
            link->foldAgain = true;
            return;
        }
        link->foldScheduled = true;
    }
    // Counted for a container that closes: it stops the fold and waits for it.
    enterFold(*link);
    // Not begun when the program's end begins: the end folds on its own. Never waited for by the end
    // past its fold budget: it may sit in a sync of a slow disk.
    foundation::detail::enqueue(
        foundation::Worker::General, foundation::AtProgramEnd::Leave, [link](bool run) {
            bool again = false;
            for (bool folds = run;;) {
                folds = folds && !foundation::endHasBegun() && link->current();
                if (folds) {
                    const FoldResult result = foldOnce(*link, Clock::time_point::max(), false);
                    if (result.folded == LogFold::Failed && !foundation::endHasBegun())
                        foundation::diag(
                            QStringLiteral("[STORE] the log could not be folded into the data file: ")
                            + result.error.description);
                    // Held: a reader, another program or a write of ours was in the way. A long log is not
                    // left beside the data file until the next long commit or the end.
                    again = result.folded == LogFold::Held && result.logBytes > kLogSizeLimit;
                }
                std::lock_guard lock(link->foldMutex);
                if (!folds || !std::exchange(link->foldAgain, false)) {
                    link->foldScheduled = false;
                    link->foldAgain = false;
                    break;
                }
            }
            if (run && !foundation::endHasBegun())
                foldAgainSoon(link, again);
            leaveFold(*link);
        });
}

} // namespace velmora::store::detail
