#pragma once

// Internals of the object-context layer, shared by its source files only.

#include "Platform/Store/Context.h"
#include "Platform/Store/Model.h"
#include "Platform/Store/PersistentContainer.h"
#include "Platform/Store/StoreError.h"

#include "Platform/Foundation/Worker.h"

#include <QHash>
#include <QString>
#include <QUuid>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace velmora::store::detail {

// One attribute value: absent, a flag, a date (microseconds), a UUID or a text.
using Value = std::variant<std::monostate, bool, qint64, QUuid, QString>;

struct EntityInfo {
    int index = 0;
    const EntityDescription* desc = nullptr;
    int attributeCount = 0;
    int relationshipCount = 0;
    std::vector<int> destination; // per relationship: entity index
    std::vector<int> inverseSlot; // per relationship: slot in the destination's orderedToMany, or -1
    std::vector<std::pair<int, int>> inbound; // (entity, relationship) that point at this entity
    struct ToMany {
        QString name;
        int memberEntity;
        int relationship;
    };
    std::vector<ToMany> orderedToMany;
    QString table; // quoted
    std::vector<QString> relColumn; // quoted
    std::vector<QString> orderColumn; // quoted; empty when the relationship has no ordered inverse
    QString selectList; // Z_PK, attributes, relationships, order columns (in that order)
    std::uint64_t allAttributes = 0; // bit i: attribute i

    // selectList with only the attributes of `attributes` (bit i: attribute i).
    QString selectListOf(std::uint64_t attributes) const;
};

class Schema {
public:
    static std::shared_ptr<const Schema> build(std::shared_ptr<const Model> model, StoreError* error);

    std::shared_ptr<const Model> model;
    std::vector<EntityInfo> entities;
    const EntityInfo* entity(const QString& name) const;
};

struct ObjectData {
    // Handles outlive their context, so each object keeps the description of its entity alive.
    std::shared_ptr<const Schema> schema;
    const EntityInfo* entity = nullptr;
    Context* context = nullptr;
    quint64 contextSerial = 0;
    qint64 pk = 0; // 0 until saved
    quint64 serial = 0; // insertion order among this context's unsaved inserts
    bool fault = false; // row not loaded yet
    bool inserted = false;
    bool deleted = false;
    bool inChanges = false;
    std::uint64_t dirty = 0; // bit i: attribute i; bit attributeCount + r: relationship r
    // Bit i: attribute i was left out when the row was read (a fetch that named its attributes), and
    // is read from its column when first asked for. Never set on a fault or an inserted object.
    std::uint64_t unloaded = 0;
    std::vector<Value> values;
    std::vector<std::shared_ptr<ObjectData>> toOne;
    std::vector<qint64> positions; // per relationship with an ordered inverse
    std::vector<qint64> tails; // per orderedToMany slot: the largest position known
    quint64 tailGeneration = 0;
    // A deleted object: where the rows that still point at it go when its deletion is written (on to
    // the heir's own heir when the heir is deleted too).
    std::shared_ptr<ObjectData> heir;
    // Taken by a write that has not come back yet (the view context's, which runs on the store writer):
    // the bits of `dirty` it took, which are written once it comes back, or dirty again when it failed.
    // What is changed meanwhile is dirty anew, for the next save.
    std::uint64_t writing = 0;
    bool inWrite = false;
};

// Changed and not yet known to be written: inserted, deleted, changed, or in a write not back yet.
inline bool hasPendingChanges(const ObjectData& object)
{
    return object.inserted || object.deleted || object.dirty != 0 || object.writing != 0;
}

// A long answer makes the write-ahead log as long as itself. Once the log is folded into the data file,
// the next write starts it over, and SQLite then cuts the file back to this; a fold empties a log longer
// than this itself: the log never stays large beside the data file.
inline constexpr qint64 kLogSizeLimit = 4 * 1024 * 1024;

// How long a connection waits in SQLite's busy handler for a lock that another program holds. A
// worker rides out a short transaction of theirs; the main thread never waits (its saves follow that
// program as they follow our own writer).
inline constexpr std::chrono::milliseconds kWorkerBusyWait { 5000 };
inline constexpr std::chrono::milliseconds kMainThreadBusyWait { 0 };
// The view context's writes run on the store writer but follow another program's lock as the view
// context always did: a try that meets it fails at once and is tried again later, so that the writer
// never sits in SQLite's busy handler while our background writes queue behind it.
inline constexpr std::chrono::milliseconds kViewWriteBusyWait { 0 };

struct ContainerLink;
struct ViewWrite;

// A SQLite connection with a cache of prepared statements.
class Connection {
public:
    static std::unique_ptr<Connection> open(
        const QString& uri, std::chrono::milliseconds busyWait, StoreError* error);
    ~Connection();

    sqlite3* handle() const { return m_db; }
    // Zero: a statement that meets another program's lock fails at once with SQLITE_BUSY.
    void setBusyWait(std::chrono::milliseconds busyWait);
    // How many times SQLite called the busy handler, each a wait for another program's lock.
    quint64 busyHandlerCalls() const { return m_busyHandlerCalls; }
    // A commit of this connection that leaves the write-ahead log long asks the container's folds for
    // one (never folding on the committing thread). Without a container, commits ask for nothing.
    void commitsAskForFolds(std::shared_ptr<ContainerLink> link);
    // A cached statement, reset and unbound.
    sqlite3_stmt* prepare(const QString& sql, StoreError* error);
    bool exec(const QString& sql, StoreError* error);
    StoreError lastError(const QString& sql) const;
    // Hands every statement's text to `trace` as it starts (nothing for an empty one).
    void setTrace(std::function<void(const QString&)> trace);

private:
    static int waitWhileBusy(void* connection, int count);
    static int afterCommit(void* link, sqlite3* db, const char* schema, int logPages);

    sqlite3* m_db = nullptr;
    QHash<QString, sqlite3_stmt*> m_statements;
    std::function<void(const QString&)> m_trace;
    static int traceStatement(unsigned type, void* self, void* statement, void* sql);
    std::chrono::milliseconds m_busyWait { 0 };
    std::atomic<quint64> m_busyHandlerCalls { 0 };
    std::shared_ptr<ContainerLink> m_foldsFor;
};

// Folding the write-ahead log into the data file (LogFold.cpp), the one place that does it. What the
// store's files see of a fold running on the calling thread, from the layer under SQLite, which SQLite
// itself calls (nothing of ours reads the files):
// A page is about to be written; true when a fold runs on this thread (a page it copies into the data
// file while its checkpoint copies: from then on the data file alone needs its log until a checkpoint
// folds the whole log).
bool noteFoldWrites();
// A store file is about to be synced (`dataFile`: the data file, else the log); true when a fold runs on
// this thread. A fold syncs the data file only once it has copied the whole log into it.
bool noteFoldSyncs(bool dataFile);
// A page or a sync of a store file was written: a fold whose time is up stops before its next page.
void noteFoldProgress();
// A fold's checkpoint begins to copy pages into the data file, after it synced the log.
void noteFoldCopies();
// A fold's checkpoint stopped copying pages: it copied what it could, or was stopped.
void noteFoldCopied();
// Whether `db` folds on this thread and its time is up: it waits no longer for a lock.
bool foldStopsWaiting(sqlite3* db);
// A commit of one of our connections (the hook after it, on the committing thread).
void noteCommit(ContainerLink& link);

// Resets a cached statement when leaving a scope.
struct StatementScope {
    sqlite3_stmt* statement;
    ~StatementScope()
    {
        if (statement) {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    }
};

// The saved rows of a background save, copied so that the view context can take them over on its
// own thread.
struct MergeRow {
    int entity;
    qint64 pk;
    bool inserted;
    std::uint64_t mask;
    std::vector<Value> values;
    std::vector<qint64> toOne;
    std::vector<qint64> positions;
};
struct MergeBatch {
    std::vector<MergeRow> rows;
    std::vector<std::pair<int, qint64>> deleted;
    ChangeSet changes;
    // Which of our writes it was (ContainerLink::writesCommitted).
    quint64 committedAt = 0;
};

struct Fold;

// The folds of one store's write-ahead log (LogFold.cpp, where each fold is a record), under `mutex`.
struct LogFolds {
    std::mutex mutex;
    std::condition_variable changed; // a fold ended or let go of the turn, or a fold job is done
    // The fold that folds now: two checkpoints of one process at once keep each other from finishing.
    std::shared_ptr<Fold> turn;
    // The start's and long commits' fold: queued, running or paused; asked for again while it runs, it
    // runs once more.
    std::shared_ptr<Fold> background;
    bool askedAgain = false;
    // Fold jobs queued or running, which the container waits for as it closes.
    int jobs = 0;
    // What the data file alone holds: not known yet (the store was opened with a log), every frame of the
    // log (as of dataFileHolds), an older whole state (a checkpoint left frames in the log and copied
    // nothing), or a mix of old and new pages (a checkpoint copied some of the log and not all: cut short,
    // or stopped at a reader's snapshot), which needs its log until a checkpoint folds the whole log.
    enum class DataFile { Unknown, Whole, Behind, Mixed };
    DataFile dataFile = DataFile::Unknown;
    // Whole: the commits of ours it holds every one of.
    quint64 dataFileHolds = 0;
};

// What the background contexts of a container know of it. A block of a background context may
// outlive the container that made the context (a job still queued when the store closes): the
// container closes the link when it goes and first waits for the blocks it counts, so a block never
// merges into, or posts to, a view context that is gone.
struct ContainerLink : std::enable_shared_from_this<ContainerLink> {
    std::mutex mutex;
    std::condition_variable idle;
    PersistentContainer* container = nullptr; // null once closed
    int blocks = 0; // blocks queued or running
    std::function<void(Context&)> blockHook;
    std::function<void(Context&)> writeHook;

    // Our own writers take turns at SQLite's write lock, so none of them waits in its busy handler
    // for another: every write holds this from its BEGIN to its COMMIT. They all run on the store
    // writer (the view context's too), except the program's end's last save and the fold's emptying of
    // the log.
    std::timed_mutex writeTurn;
    // Our writes committed so far: what a merge of a background write and a write of the view context
    // came back as, in their order.
    std::atomic<quint64> writesCommitted { 0 };
    // The view context's write on its way to the store, under viewWriteMutex: a read that begins
    // meanwhile waits for it, so that it finds what the user saved.
    std::mutex viewWriteMutex;
    std::shared_ptr<ViewWrite> viewWriteOnItsWay;
    // A reading context's block is about to read: waits until the view context's write on its way, if
    // any, is written (or failed). On the reading thread.
    void waitForTheViewsWrite();

    // The primary keys this process has handed out, per entity: the next free one. Keys are taken
    // before a row is written (a save that follows another's write gives its objects their lasting
    // identifiers at once), so the store's own largest key alone does not say which are free.
    std::mutex keysMutex;
    std::vector<qint64> nextFreeKey;

    // Counts a block until leave(); its context's container, or null when the store closed.
    PersistentContainer* enter();
    void leave();
    PersistentContainer* current();
    std::function<void(Context&)> hook();
    std::function<void(Context&)> hookInWrite();
    // `count` keys of the entity, the first of them at least `storeNext`; returns the first.
    qint64 takeKeys(int entity, qint64 storeNext, qint64 count);

    // The folds of the store's write-ahead log (LogFold.cpp). The store's URI; empty in memory.
    QString storeUri;
    // The log's path beside the data file, as the system names it: its size is looked at, never the file
    // opened.
    QByteArray logPath;
    // The container closes: a fold stops at once, even while it copies (the data file then needs its
    // log, which still holds everything, until the next fold).
    std::atomic<bool> closing { false };
    // Commits of our connections so far.
    std::atomic<quint64> commits { 0 };
    LogFolds folds;
};

// Asks for a fold of the log on a general worker, beside our writers: one at a time, and one more when
// asked again while it runs; a log still longer than kLogSizeLimit that it could not fold and empty (a
// reader in the way, another program's checkpoint) is folded again soon, and again, until it is. Any
// thread; nothing once the program's end has begun (the end folds on its own) or the container closed.
// The program's end never waits for such a fold past its fold budget: it may sit in a sync of a slow disk,
// and the process's end takes it (the log survives it, whole).
void requestFold(const std::shared_ptr<ContainerLink>& link);
// Folds the log into the data file on a general worker, waiting for it by `until` at the latest (and, once
// the program's end has begun, within the end's fold budget), trying again meanwhile while a reader or
// another program is in the way; and empties it: always when `emptyTheLog`, else only when it is longer
// than kLogSizeLimit (the next write starts a shorter one over by itself, and emptying takes our writers'
// turn). A fold still in a sync when its time is up is left to finish that sync and stop. See
// PersistentContainer::foldLog.
LogFold foldLog(
    ContainerLink& link, std::chrono::steady_clock::time_point until, bool emptyTheLog, StoreError* error);
// The store was opened: what the data file alone holds, as far as the log beside it tells.
void noteStoreOpened(ContainerLink& link);
// What the data file alone holds now. See PersistentContainer::dataFileAlone.
DataFileAlone dataFileAlone(ContainerLink& link);
// The container closes (closing is set): waits for its folds to stop, but once the program's end has
// begun only until the end's fold budget is spent.
void waitForFolds(ContainerLink& link);

// A link of a row that a write takes: to another row of the same write (`row`, its key as it was
// taken in `key`), to a stored row (`key`), or to nothing.
struct WriteLink {
    int row = -1;
    qint64 key = 0;
    bool operator==(const WriteLink&) const = default;
};

// One object's changes as a write takes them: copied on the context's thread, so that the write may run
// on another while the objects change on.
struct WriteRow {
    const EntityInfo* entity = nullptr;
    // A stored row's key; for an insert, the key it was given (0: none yet).
    qint64 pk = 0;
    bool inserted = false;
    bool deleted = false;
    std::uint64_t dirty = 0; // a stored row's changed attributes and relationships
    std::vector<Value> values;
    std::vector<WriteLink> toOne;
    std::vector<qint64> positions;
    WriteLink heir; // a deletion: where the rows that still point at it go
    qint64 written = 0; // an insert's key once written: the given one, or a new one
};

// One transaction of a context's changes, and what the write made of them.
struct WriteSet {
    std::vector<WriteRow> rows;
    // A background context's write: what it links to must still be there.
    bool checksLinks = false;
    // Its texts are made UTF-8 inside the write lock (another program held it, and a try that meets
    // it again must cost nothing).
    bool textsInsideLock = false;

    // A row that pointed at a deleted object and now points at its heir.
    struct Redirected {
        int entity;
        int relationship;
        qint64 pk;
        WriteLink heir;
    };
    std::vector<Redirected> redirected;
    // New members of ordered lists moved behind what other writers appended meanwhile.
    bool positionsMoved = false;
    // Which of our writes it was once committed (ContainerLink::writesCommitted).
    quint64 committedAt = 0;
};

// The settings of every connection to the store.
bool configureConnection(Connection& connection, bool inMemory, StoreError* error);

// Context::failNextCommitForTesting: the next commit of the context that gets that far fails with this
// reason. Shared with the store writer, where the view context's commits run.
struct CommitRefusal {
    std::mutex mutex;
    QString reason;

    // The reason, once: empty when no commit is to fail.
    QString take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(reason, {});
    }
};

// Writes `set` in one transaction on `connection` (any thread, in our writers' turn), running `inWrite`
// after its statements and before its commit, which `refusal` may make fail; false with `error` when it
// was rolled back.
bool commitWrite(Connection& connection, const Schema& schema, ContainerLink* link, WriteSet& set,
    const std::function<void()>& inWrite, CommitRefusal& refusal, StoreError* error);

// The view context's writes, on the store writer with a connection of their own (opened there at the
// first write): the main thread never waits for a commit, which may sync the log (the first commit after
// the log was emptied writes its new header and syncs it, seconds on a slow disk).
struct ViewWriter {
    std::mutex mutex; // the connection is used by one write at a time
    std::unique_ptr<Connection> connection;
    QString uri;
    bool inMemory = false;
    std::shared_ptr<ContainerLink> link;
};

// One write of the view context, from its queueing on the store writer to its coming back.
struct ViewWrite {
    WriteSet set;
    bool committed = false;
    StoreError failure;
    // Told once the writer is done with it, for the program's end, which cannot wait for the event loop.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

struct SortKey {
    int attribute; // -1: order column of `relationship`
    int relationship;
    bool ascending;
};

struct ContextPrivate {
    Context* q = nullptr;
    Context::Kind kind = Context::Kind::Scratch;
    std::shared_ptr<const Schema> schema;
    PersistentContainer* container = nullptr; // view contexts; background ones go through link
    std::shared_ptr<ContainerLink> link;
    std::unique_ptr<Connection> connection;
    StoreError connectionError;
    quint64 serial = 0;
    quint64 nextObjectSerial = 1;
    quint64 tailGeneration = 1;
    std::vector<QHash<qint64, std::weak_ptr<ObjectData>>> registry;
    std::vector<qsizetype> purgeAt;
    std::vector<std::shared_ptr<ObjectData>> changes;
    std::shared_ptr<CommitRefusal> refusal = std::make_shared<CommitRefusal>();
    QString failNextFetch;
    using Later = std::function<void(const SaveResult&)>;
    // View context: savers whose changes wait for the next write, that write's savers while it is on the
    // store writer, and whether a save was asked for meanwhile (the next write then follows at once).
    std::vector<Later> later;
    std::shared_ptr<ViewWriter> writer;
    std::shared_ptr<ViewWrite> inFlight;
    std::vector<std::shared_ptr<ObjectData>> inFlightObjects;
    std::vector<Later> inFlightLater;
    bool saveAgain = false;
    // View context: reads of background contexts asked for while a write of it was on its way; they
    // begin once it is written, so that they find what the user saved (resumed on this thread).
    std::vector<std::coroutine_handle<>> readsAfterWrites;
    // View context: savers told that their changes are not written, because another program held the
    // file's lock, while those changes are still tried: they hear it again once the changes are
    // written, or fail for another reason.
    std::vector<std::function<void(const SaveResult&)>> toldNotYet;
    // View context: since when its saves meet the file's write lock held by another program, what
    // SQLite said of it, and the next try.
    std::optional<std::chrono::steady_clock::time_point> lockedSince;
    StoreError lockFailure;
    std::chrono::milliseconds lockRetryDelay { 0 };
    bool lockRetryScheduled = false;
    std::mutex performMutex;
    std::atomic<std::thread::id> performingThread {};
    BackgroundUse use = BackgroundUse::Writing;
    // A reading context's blocks, run one after the other on a general worker.
    std::mutex readMutex;
    std::deque<std::function<void()>> reads;
    bool readsQueued = false;

    static std::atomic<quint64> nextContextSerial;

    static ContextPrivate& of(Context& context) { return *context.d; }

    std::shared_ptr<ObjectData> newObject(const EntityInfo& entity);
    std::shared_ptr<ObjectData> registered(int entity, qint64 pk) const;
    void registerObject(const std::shared_ptr<ObjectData>& object);
    std::shared_ptr<ObjectData> objectFor(int entity, qint64 pk); // registered or a new fault
    // Reads the row from `statement` (a select of entity.selectListOf(attributes)): the attributes
    // of `attributes`, the relationships and the order columns. An attribute left out keeps the value
    // the object has, or stays to be read when the object was a fault.
    void loadRow(ObjectData& object, sqlite3_stmt* statement, std::uint64_t attributes);
    bool fireFault(ObjectData& object);
    // Reads an attribute that a fetch left out, from its column alone.
    bool loadAttribute(ObjectData& object, int attribute);
    void markChanged(const std::shared_ptr<ObjectData>& object);
    void nullifyInboundInMemory(const ObjectData& target);
    qint64 tail(ObjectData& destination, int slot);
    // `attributes`: those to read from the rows (bit i: attribute i); the sort's are read in any case.
    bool fetchObjects(const EntityInfo& entity, const Predicate& predicate, const std::vector<SortKey>& sort,
        int limit, std::vector<std::shared_ptr<ObjectData>>& out, StoreError* error,
        std::uint64_t attributes = ~std::uint64_t(0));
    // The link every context of the container shares (the view context's too); null for a scratch one.
    ContainerLink* sharedLink() const;
    // Gives the inserted objects that have none their lasting primary key now, before their rows are
    // written.
    bool reserveKeys(StoreError* error);
    // Copies the changes into a write, marking what it takes as being written; `objects` gets the
    // objects of its rows, in the same order.
    WriteSet takeWrite(std::vector<std::shared_ptr<ObjectData>>& objects);
    // The write of `objects` was committed: they take their keys and forget what it wrote (what changed
    // meanwhile stays pending); the batch of what it changed, to announce.
    std::shared_ptr<MergeBatch> takeWritten(
        const std::vector<std::shared_ptr<ObjectData>>& objects, const WriteSet& set);
    // The write of `objects` failed: what it took is pending again.
    void takeNotWritten(const std::vector<std::shared_ptr<ObjectData>>& objects);
    // Context::save: a scratch context's does nothing, a background context's writes on its thread,
    // the view context's on the store writer.
    SaveResult save(Later later);
    // Context::save for a background context, and for the view context at the program's end: one
    // transaction on this thread, waiting for our writers' turn.
    SaveResult saveHere();
    // Context::save for the view context: on the store writer.
    SaveResult saveOnWriter(Later later);
    // View context: queues a write of every pending change on the store writer.
    void startWrite();
    // View context: the write came back (or was waited for at the program's end); `goOn`: a save asked
    // for meanwhile is written next.
    void finishWrite(const std::shared_ptr<ViewWrite>& write, bool goOn);
    // View context: waits for the write on its way, whose coming back the event loop may never take, and
    // takes it here. For the program's end and a container that closes.
    void takeWriteOnItsWay();
    // View context, as its container closes (no write of it is running): takes the write on its way and
    // writes what a save was asked for since (not a save that failed), on this thread.
    void saveWhatWasAsked();
    // View context: a merge of a write committed at `committedAt` comes: a write of the view context
    // committed before it is taken first, so that the merge's values follow the view context's own.
    void finishWriteCommittedBefore(quint64 committedAt);
    // View context: once no write of it is on its way, the reads that waited for one begin, through the
    // event loop; `atOnce`: all of them now, whatever is on its way (the view context goes).
    void letReadsBegin(bool atOnce);
    // View context: notes whether a write met another program's lock.
    void noteLock(bool locked, const StoreError& failure);
    void scheduleLockRetry();
    void retryAfterLock();
    // View context: once another program's lock has lasted kPatienceWithAnotherProgram, the savers
    // waiting for the next write hear that it is not written yet, and hear again once it is.
    void tellNotYetOnceTheLockLasted();
    // Takes over another context's saved rows. Rows that context inserted come back as loaded objects,
    // which live as long as the caller holds them: whoever hears of the merge reads them from memory
    // rather than from the store.
    std::vector<std::shared_ptr<ObjectData>> applyMerge(const MergeBatch& batch);
    void detachAll();
    // Runs a block of a background context on the calling thread, after the link's test hook.
    void runBlock(std::function<void()> block);
    // Queues a job of a reading context behind its earlier ones.
    void queueRead(std::function<void()> job);
    void runReads();
};

// Where the blocks of a background context run.
foundation::Worker workerFor(BackgroundUse use);

QString quoted(const QString& identifier);
ObjectID objectIdOf(const ObjectData& object);

} // namespace velmora::store::detail
