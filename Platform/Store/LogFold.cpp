// Every fold of the store's write-ahead log into its data file: the one the start asks for (what a run
// before left), the ones a commit asks for when it leaves the log long, and the program's end's own.
//
// A fold is SQLite's checkpoint, nothing of ours: it copies the log's pages into the data file and,
// once everything is copied, empties the log. It runs on a connection of its own, never on the main
// thread but at the program's end, and never on the committing thread. Stopped midway, a checkpoint
// leaves the data file alone a mix of old and new pages, which its log still makes whole: nothing is
// lost, but a backup that takes the data file alone then needs the log too, until the next fold. So a
// fold runs to its end unless its time is up: the end's budget once the program ends (a quit does not
// wait a minute on a slow disk), or the store closing.
//
// The store's files are SQLite's alone: what a fold needs to know of the log comes from SQLite (the
// frame counts of its checkpoint, the hook after a commit), never from reading the files ourselves. A
// descriptor of ours on a store file, once closed, would drop every lock this process holds on that
// file, SQLite's included, and another program opening the store would then take itself for the
// first, rebuild the log's index under us and have our mapping of it fault.

#include "Platform/Store/Store_p.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/ProcessEnd.h"
#include "Platform/Foundation/Worker.h"

#include <QFileInfo>

#include <algorithm>
#include <utility>

namespace velmora::store::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long a fold waits at a time for another program's lock, a reader still in the log or a write of
// ours: a lock that lasts leaves the rest to the next fold.
constexpr std::chrono::milliseconds kFoldBusyWait { 1000 };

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

// The fold running on this thread. The layer under SQLite asks it at every page and sync it writes
// whether its time is up, and SQLite's checkpoint looks before each page whether it was interrupted.
struct Fold {
    sqlite3* db;
    Clock::time_point until;
    const std::atomic<bool>& closing;
    bool copying = false; // it began to copy pages into the data file
    bool timeIsUp = false;
};
thread_local Fold* t_fold = nullptr;

bool timeIsUp(Fold& fold)
{
    if (fold.timeIsUp)
        return true;
    Clock::time_point deadline = fold.until;
    if (foundation::endHasBegun())
        deadline = std::min(deadline, endFoldDeadline());
    fold.timeIsUp = fold.closing.load() || Clock::now() >= deadline;
    return fold.timeIsUp;
}

class FoldScope {
public:
    explicit FoldScope(Fold& fold)
        : m_previous(std::exchange(t_fold, &fold))
    {
    }
    ~FoldScope() { t_fold = m_previous; }
    FoldScope(const FoldScope&) = delete;
    FoldScope& operator=(const FoldScope&) = delete;

private:
    Fold* m_previous;
};

int checkpoint(Fold& fold, int mode, int* logFrames, int* foldedFrames)
{
    if (timeIsUp(fold))
        return SQLITE_INTERRUPT;
    return sqlite3_wal_checkpoint_v2(fold.db, nullptr, mode, logFrames, foldedFrames);
}

bool isBusy(int code)
{
    return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
}

} // namespace

void noteFoldProgress()
{
    if (t_fold && timeIsUp(*t_fold))
        sqlite3_interrupt(t_fold->db);
}

void noteFoldCopies()
{
    if (t_fold)
        t_fold->copying = true;
}

bool foldStopsWaiting(sqlite3* db)
{
    return t_fold && t_fold->db == db && timeIsUp(*t_fold);
}

LogFold foldLog(ContainerLink& link, Clock::time_point until, bool emptyTheLog, StoreError* error)
{
    const auto started = Clock::now();
    const auto ended = [&](LogFold folded, const QString& why) {
        if (error && folded != LogFold::Whole)
            *error = StoreError {
                why.arg(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()),
                {}
            };
        return folded;
    };
    // After a fold of ours that runs now: its time is bounded as this one's is.
    std::unique_lock foldTurn(link.foldTurn, std::defer_lock);
    if (until == Clock::time_point::max())
        foldTurn.lock();
    else if (!foldTurn.try_lock_until(until))
        return ended(LogFold::Held, QStringLiteral("another fold of the log kept it waiting for %1 ms"));
    StoreError failure;
    auto connection = Connection::open(link.storeUri, kFoldBusyWait, &failure);
    // A connection finds the log with its first read: one that read nothing has nothing to fold.
    if (!connection || !connection->exec(QStringLiteral("PRAGMA user_version"), &failure)) {
        if (error)
            *error = failure;
        const int code = failure.userInfo.value(QStringLiteral("sqliteCode")).toInt();
        return isBusy(code) ? LogFold::Held : LogFold::Failed;
    }
    Fold fold { connection->handle(), until, link.closing };
    const FoldScope folding(fold);
    int logFrames = -1;
    int foldedFrames = -1;
    // What no reader needs from the log any more is copied beside our writers, who go on meanwhile.
    int code = checkpoint(fold, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &foldedFrames);
    if (code == SQLITE_OK && foldedFrames < logFrames)
        code = SQLITE_BUSY;
    const char* log = sqlite3_filename_wal(sqlite3_db_filename(fold.db, "main"));
    const qint64 logSize = log ? QFileInfo(QString::fromUtf8(log)).size() : 0;
    if (code == SQLITE_OK && (emptyTheLog ? logFrames > 0 || logSize > 0 : logSize > kLogSizeLimit)) {
        // All of it is in the data file: the log is emptied, in our writers' turn, so that the view
        // context's save follows this as it follows their writes rather than meet a lock it would take
        // for another program's. A write of ours that outlasts the wait starts the log over itself.
        std::unique_lock turn(link.writeTurn, std::defer_lock);
        if (!turn.try_lock_until(std::min(until, Clock::now() + kFoldBusyWait))) {
            code = SQLITE_BUSY;
        } else {
            code = checkpoint(fold, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &foldedFrames);
            turn.unlock();
            link.letTheViewSaveFollow();
        }
    }
    if (code == SQLITE_OK)
        return LogFold::Whole;
    if ((code & 0xff) == SQLITE_INTERRUPT) {
        if (link.closing)
            return ended(LogFold::Deferred, QStringLiteral("the store closed after %1 ms"));
        return ended(LogFold::Deferred,
            fold.copying
                ? QStringLiteral("its time ran out after %1 ms while it copied the log into the data "
                                 "file, which needs its log until the next fold")
                : QStringLiteral("its time ran out after %1 ms, before it copied anything"));
    }
    if (isBusy(code))
        return ended(LogFold::Held,
            QStringLiteral("another program, a reader or a write kept it from finishing for %1 ms"));
    if (error)
        *error = connection->lastError({});
    return LogFold::Failed;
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
    // Counted as a block of the container's: one that closes stops it and waits for it.
    link->enter();
    // Not begun when the program's end begins: the end folds on its own.
    foundation::detail::enqueue(foundation::Worker::General, true, [link](bool run) {
        for (bool folds = run;;) {
            folds = folds && !foundation::endHasBegun() && link->current();
            if (folds) {
                StoreError failure;
                if (foldLog(*link, Clock::time_point::max(), false, &failure) == LogFold::Failed)
                    foundation::diag(
                        QStringLiteral("[STORE] the log could not be folded into the data file: ")
                        + failure.description);
            }
            std::lock_guard lock(link->foldMutex);
            if (!folds || !std::exchange(link->foldAgain, false)) {
                link->foldScheduled = false;
                link->foldAgain = false;
                break;
            }
        }
        link->leave();
    });
}

} // namespace velmora::store::detail
