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
// what was not folded stays in the log, which every connection reads, and the next fold takes it up.
enum class LogFold {
    Whole, // the data file alone holds everything committed
    Deferred, // left whole for the next fold: on this disk it would not be through in its time, or its
              // time ran out (or the program's end began) before it copied anything
    Held, // another program's lock, or a reader still in the log, kept it from finishing in time
    Failed, // SQLite could not fold it (the error says why)
};

class PersistentContainer {
public:
    // Opens (creating when missing) the store at `path`, or an in-memory store when `path` is
    // empty: one that any number of this container's connections share and that vanishes with the
    // container. Returns nullptr with `error` filled when the store cannot be opened or brought up
    // to date; the file is then left as it was.
    static std::unique_ptr<PersistentContainer> open(
        std::shared_ptr<const Model> model, const QString& path, StoreError* error = nullptr);
    // The reading part of open(), on any thread: a program can have its store read while the rest of
    // it starts, and still leave the file alone until it knows it is the one to write it.
    static std::shared_ptr<PreparedStore> prepare(std::shared_ptr<const Model> model, const QString& path);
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
    // holds everything committed: users copy, back up and move that one file. On a connection of its
    // own, on the calling thread, in our own writers' turn (the view context's save follows it as it
    // follows theirs, and a turn not given up by `until` leaves the rest: Held), waiting for another
    // program's lock and for readers still in the log until `until` at most, and, when begun before
    // the program's end, no longer than until the end begins. A copy into the data file cannot stop
    // midway without leaving that file alone unreadable, so the fold begins only when the disk, at the
    // pace this run's writes and syncs measured, copies what the log holds by `until`; else the log
    // stays whole for the next fold (Deferred, `error` saying why). It waits, so on the main thread only
    // the program's end calls it, once its writes are done. Whole once the log is emptied as well; an
    // in-memory store has nothing to fold: Whole.
    LogFold foldLog(std::chrono::steady_clock::time_point until, StoreError* error = nullptr);
    // Folds on a general worker what a run before left in the log (its end found the disk too slow to
    // fold it in time, or another program held the file), as soon as the store is open. Beside our
    // writers, never in their turn nor holding the write lock, and off the store's writer, so no save of
    // ours waits for it; the log itself is emptied by the next end, or cut back once the next write
    // starts it over. Nothing waits for it but the program's end, which lets one that copies finish
    // (stopped midway, it would leave the data file alone unreadable) and folds the rest on its own;
    // one that has not begun copying stops when the end begins. Main thread.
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
    // The same for every sync of a store file: a disk whose writes land in the system's cache at once,
    // and whose syncs take long (a USB stick).
    static void setFileSyncHookForTesting(void (*hook)());

private:
    friend class Context;
    friend struct detail::ContextPrivate;
    friend struct detail::BackgroundWork;
    PersistentContainer() = default;

    // `emptyTheLog`: the rest folded and the log emptied in our writers' turn, else only what can be
    // folded beside them.
    static LogFold foldLog(const QString& connectionUri, detail::ContainerLink& link, bool emptyTheLog,
        std::chrono::steady_clock::time_point until, StoreError* error);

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
