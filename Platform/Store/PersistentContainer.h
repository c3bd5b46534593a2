#pragma once

#include "Platform/Store/Context.h"
#include "Platform/Store/Model.h"
#include "Platform/Store/StoreError.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::store {

namespace detail {
class Schema;
struct ContainerLink;
struct MergeBatch;
struct BackgroundWork;
} // namespace detail

// The store file (or an in-memory store) with its view context. Opening brings the schema up to
// date step by step and checks that every table carries the columns of the model.
//
// SQLite in WAL mode, so background connections read and write beside the view context.
//
// Destroying the container waits for the blocks queued on its background contexts (they run on
// worker threads and may post to the view context), so it must not run inside such a block.
// What opening a store reads before any of it is written: the schema built, the file opened and, when
// its schema is up to date, checked. Made on any thread; PersistentContainer::open finishes it on the
// main thread, and only there is an old schema brought up to date.
class PreparedStore;

// What folding the store's write-ahead log into its data file came to. Whatever it is, nothing is lost:
// what was not folded stays in the log, which belongs to the data file and which every connection
// reads, and the next fold takes it up.
enum class LogFold {
    Whole, // the data file alone holds everything committed, and the log is empty
    Deferred, // its time ran out (or the store closed): before it copied anything, the data file alone
              // is as it was; while it copied, the data file needs its log until the next fold
    Held, // another program's lock, a reader still in the log, or a long write of ours kept it from
          // finishing in time (a reader's snapshot lets it copy part of the log, and the data file then
          // needs its log until the next fold)
    Failed, // SQLite could not fold it (the error says why)
};

// What the data file holds when it is copied alone (a backup, a sync tool, a user moving that one file),
// as far as this process's folds of the log know.
enum class DataFileAlone {
    Whole, // everything committed is in it
    Behind, // it is whole, but the newest changes are in the log alone
    NeedsItsLog, // a fold copied part of the log into it, not all (it was cut short, or a reader's
                 // snapshot stopped it): without the log it is a mix of two states, until a fold folds the
                 // whole log (the next start's at the latest)
    Unknown, // the store was opened with its log not folded, and no fold has finished since: a fold of
             // the run before may have been cut short while it copied
};

// How long the folds of the log may take once the program's end has begun, all of them together: a
// fold that runs as the end begins and the end's own. Counted from the first fold that meets the end. The
// end waits for no fold past it, wherever the fold is (copying a page, or in a sync of the log or of the
// data file, which no fold can cut short): one still running then is left to the process's end, which
// the log, holding everything, survives.
inline constexpr std::chrono::seconds kFoldBudgetAtEnd { 3 };

class PersistentContainer {
public:
    // Opens (creating when missing) the store at `path`, or an in-memory store when `path` is
    // empty: one that any number of this container's connections share and that vanishes with the
    // container. Returns nullptr with `error` filled when the store cannot be opened or brought up
    // to date; the file is then left as it was.
    static std::unique_ptr<PersistentContainer> open(
        std::shared_ptr<const Model> model, const QString& path, StoreError* error = nullptr);
    // How long the start's first reads wait for a lock that another program holds for a moment: to read
    // the file, or to rebuild the log's index as the first to open a store whose log is long (the sqlite3
    // shell), or to fold the log as it closes the store last. As long as the opening's own writes wait for
    // a reader.
    static constexpr std::chrono::milliseconds kOpeningWait { 2000 };
    // The reading part of open(), on any thread: a program can have its store read while the rest of
    // it starts, and still leave the file alone until it knows it is the one to write it. Its reads wait
    // up to `wait` for another program's lock before the store counts as held: a thread that reads the
    // store ahead of the window waits kOpeningWait, the main thread none (it never waits for another
    // program). The view context's connection it opens waits for nobody afterwards.
    static std::shared_ptr<PreparedStore> prepare(std::shared_ptr<const Model> model, const QString& path,
        std::chrono::milliseconds wait = std::chrono::milliseconds::zero());
    // Opens the store `prepared` read, as open() would have.
    static std::unique_ptr<PersistentContainer> open(
        std::shared_ptr<PreparedStore> prepared, StoreError* error = nullptr);
    ~PersistentContainer();

    bool isInMemory() const { return m_path.isEmpty(); }
    QString path() const { return m_path; }
    const Model& model() const;

    // The main thread's context.
    Context& viewContext() { return *m_viewContext; }
    // A new context with its own connection, made on the main thread. When the connection cannot be
    // opened, the context's fetches and saves fail with that error. The context may outlive the
    // container: its blocks still run then, but their saves are no longer merged and its container()
    // is null.
    std::shared_ptr<Context> newBackgroundContext(BackgroundUse use = BackgroundUse::Writing);

    // Folds the write-ahead log into the data file and empties the log, so that the data file alone
    // holds everything committed: users copy, back up and move that one file. Every fold of the log is
    // SQLite's checkpoint, made here or by foldLogInBackground(): on a connection of its own, beside our
    // writers (the log emptied last, in their turn, so the view context's save follows it as it follows
    // their writes), trying again meanwhile while another program's lock or a reader still in the log is
    // in the way, until `until` at most, and once the program's end has begun, within kFoldBudgetAtEnd.
    // Its time up, it stops, even while it copies: what it did not fold stays in the log (Deferred). It
    // runs on a general worker and is waited for until then at most: a fold in a sync of a slow disk
    // (which nothing can cut short) is left to finish that sync and stop. It waits, so on the main thread
    // only the program's end calls it, once its writes are done. An in-memory store has nothing to
    // fold: Whole.
    LogFold foldLog(std::chrono::steady_clock::time_point until, StoreError* error = nullptr);
    // What the data file alone holds now, whichever fold of this process got how far: what a program's
    // end says of it once its fold is not Whole. Any thread.
    DataFileAlone dataFileAlone() const;
    // Asks for a fold on a general worker, as soon as the store is open, of what a run before left in the
    // log (its end ran out of time on a slow disk, or another program held the file); a commit that leaves
    // the log long asks for one the same way. Beside our writers and off the store's writer, so no save
    // waits for it; a log longer than a few megabytes is emptied once it is folded (a shorter one is
    // started over by the next write). One that runs as the program's end begins goes on within
    // kFoldBudgetAtEnd; one not begun then is dropped (the end folds on its own). Main thread.
    void foldLogInBackground();

    // Runs `hook` at the start of every block of this container's background contexts, on the
    // block's thread; lets a test hold a job while the store closes.
    void setBlockHookForTesting(std::function<void(Context&)> hook);
    // Runs `hook` inside every save of this container's background contexts, after its statements
    // and before its commit, on the saving thread; lets a test hold a write in progress.
    void setWriteHookForTesting(std::function<void(Context&)> hook);
    // Runs `hook` in every write of every store file's pages, on the writing thread: lets a test stand
    // for a slow disk. Null to remove.
    static void setFileWriteHookForTesting(void (*hook)());
    // Runs `hook` before every sync of a store file (`dataFile`: the data file, else its log), on the
    // syncing thread: lets a test stand for a disk whose syncs take long while its writes land in the
    // cache at once (a USB stick, a network home). Null to remove.
    static void setFileSyncHookForTesting(void (*hook)(bool dataFile));
    // Runs `hook` in every read of a store file, on the reading thread, as the write hook does. Null to
    // remove.
    static void setFileReadHookForTesting(void (*hook)());

private:
    friend class Context;
    friend struct detail::ContextPrivate;
    friend struct detail::BackgroundWork;
    PersistentContainer() = default;

    // Called from a background context's thread after it saved.
    void enqueueMerge(std::shared_ptr<detail::MergeBatch> batch);
    // Applies queued merges to the view context; on the view context's thread.
    void mergePendingIntoViewContext();

    QString m_path;
    QString m_connectionUri;
    std::shared_ptr<const detail::Schema> m_schema;
    std::unique_ptr<Context> m_viewContext;
    std::shared_ptr<detail::ContainerLink> m_link;
    std::mutex m_mergeMutex;
    std::vector<std::shared_ptr<detail::MergeBatch>> m_pendingMerges;
};

} // namespace velmora::store
