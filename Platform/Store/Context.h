#pragma once

#include "Platform/Store/FetchRequest.h"
#include "Platform/Store/ManagedObject.h"
#include "Platform/Store/Model.h"
#include "Platform/Store/ObjectID.h"
#include "Platform/Store/StoreError.h"

#include <QByteArrayView>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::store {

class PersistentContainer;
struct ContextAccess;

namespace detail {
struct BackgroundWork;
struct ContextPrivate;
class Schema;
} // namespace detail

// How long the view context's save follows another program's lock before whoever saved hears that
// it is not written yet.
inline constexpr std::chrono::seconds kPatienceWithAnotherProgram { 2 };

// What a background context is for. A writing context's blocks run on the store's one writer thread,
// in the order they were given across all writing contexts, so our own writers never wait for each
// other's lock. A reading context's blocks run on a general worker, beside the writer, one after the
// other; it cannot save changes.
enum class BackgroundUse { Writing, Reading };

// What one save (or one merge of another context's save) changed.
struct ChangeSet {
    std::vector<ObjectID> inserted;
    std::vector<ObjectID> updated;
    std::vector<ObjectID> deleted;
    // What each of `inserted` was called before it had a lasting identifier (a temporary one, which
    // only the saving context knew), in the same order, however the object came by its key: whoever
    // showed an unsaved object finds it again.
    std::vector<ObjectID> insertedBefore;
    // Lasting identifiers that this save had to change, as (given, now): a key handed out at once to a
    // save that followed another's write, which another writer of the file took meanwhile. The given
    // identifier names that writer's row from then on: whoever keeps it for this save's object takes
    // the new one (a handle on the object follows by itself).
    std::vector<std::pair<ObjectID, ObjectID>> renamed;

    bool isEmpty() const { return inserted.empty() && updated.empty() && deleted.empty(); }
};

// What became of a save: written, on its way to the store (the view context's: its end is told later,
// see Context::save), or failed with its reason, the changes pending for the next save. True unless it
// failed: nothing for the caller to say now.
class SaveResult {
public:
    enum class Kind { Written, Following, Failed };

    static SaveResult written() { return SaveResult(Kind::Written, {}); }
    static SaveResult following() { return SaveResult(Kind::Following, {}); }
    static SaveResult failed(StoreError error) { return SaveResult(Kind::Failed, std::move(error)); }

    Kind kind() const { return m_kind; }
    bool isWritten() const { return m_kind == Kind::Written; }
    bool isFollowing() const { return m_kind == Kind::Following; }
    bool isFailed() const { return m_kind == Kind::Failed; }
    // Why it failed; empty otherwise.
    const StoreError& error() const { return m_error; }
    explicit operator bool() const { return m_kind != Kind::Failed; }

private:
    SaveResult(Kind kind, StoreError error)
        : m_kind(kind)
        , m_error(std::move(error))
    {
    }
    Kind m_kind;
    StoreError m_error;
};

// A scratch pad of objects over the store: fetches see the store plus this context's unsaved
// changes, and save() writes those changes in one transaction.
//
// Three kinds:
// - the view context of a container, for the main thread;
// - background contexts (PersistentContainer::newBackgroundContext) with a database connection of
//   their own, used only inside perform()/performAndWait(); their saves reach the view context.
//   They are made on the main thread and destroyed there, whoever lets go of them last, and they
//   emit nothing: who wants to hear of their saves listens to the view context's merges;
// - scratch contexts (createScratch) with no store: objects can be inserted and fetched there but
//   are never saved, and save() does nothing.
//
// A context and its objects belong to one thread at a time; nothing here locks.
class Context : public QObject, public std::enable_shared_from_this<Context> {
    Q_OBJECT
public:
    enum class Kind { View, Background, Scratch };

    ~Context() override;

    static std::unique_ptr<Context> createScratch(std::shared_ptr<const Model> model);

    Kind kind() const;
    // nullptr for a scratch context.
    PersistentContainer* container() const;
    const Model& model() const;

    // A new object of the entity, unsaved; null for an unknown entity.
    ManagedObject insertNewObject(const QString& entityName);
    // Marks the object for deletion at the next save (an unsaved insert is dropped at once) and
    // clears every to-one of this context that points at it. With an `heir` of the same entity, rows
    // that still point at the object when its deletion is written (rows other writers of the file
    // linked to it meanwhile) point at the heir instead of at nothing, or, should the heir be deleted
    // too by then, at the first heir along the chain that stays; a to-one whose inverse is ordered
    // loses its link all the same.
    void deleteObject(const ManagedObject& object, const ManagedObject& heir = {});

    // An empty result on failure, with `error` filled when given.
    std::vector<ManagedObject> fetch(const FetchRequest& request, StoreError* error = nullptr);
    // The object with that identifier in this context, loaded from the store when needed; null
    // when there is no such object (deleted, unsaved in another context, another store). A lasting
    // identifier names the row stored under it, in every context: the one a save had to change
    // (ChangeSet::renamed) names the other writer's row from then on.
    ManagedObject existingObject(const ObjectID& id, StoreError* error = nullptr);

    // The stored value of the text attribute `attribute` of the saved object `id`, read from its column
    // without the whole in memory: `piece` gets its UTF-8 bytes in order, at most `pieceBytes` at a
    // time, until it returns false or the text ends (no piece without `pieceBytes`). Returns the size
    // of the whole value in bytes (an absent value reads as an empty one); none when there is no such
    // stored object or the read failed, with `error` filled when given. What this context holds of the
    // object (a value read before, unsaved changes) plays no part: it is for a text of tens of
    // megabytes whose size or first part is all the caller needs.
    std::optional<qint64> readStoredText(const ObjectID& id, const QString& attribute, qint64 pieceBytes = 0,
        const std::function<bool(QByteArrayView piece)>& piece = {}, StoreError* error = nullptr);

    bool hasChanges() const;
    // Whether the object with that identifier (its lasting one, or the temporary one it had) has
    // unsaved changes here. Looks at the pending changes alone, never at the store.
    bool hasChanges(const ObjectID& id) const;
    // Writes every unsaved change in one transaction. On failure the transaction is rolled back, the
    // changes stay pending and a later save can store them. Nothing to save counts as written.
    //
    // The view context never writes on its thread (a commit may wait seconds for a slow disk: the first
    // after the log was emptied syncs it): the store writer writes its changes, behind what is queued
    // there. It answers Following at once, its objects take their lasting identifiers at once,
    // hasChanges() stays true until they are written (what changes meanwhile stays for the next save),
    // and didSave announces them. `later` then hears what became of them: Written, or Failed with the
    // reason (the changes stay pending as after any failed save). A save that fails at once never calls
    // `later`; one asked for while another is on its way is written right after it.
    //
    // Another program that holds the file's write lock (the user's sqlite3 in a transaction, a backup
    // tool) is followed without waiting in SQLite's busy handler: the write is tried again, from this
    // thread's event loop, until it is written; `later` hears Failed, with SQLite's busy error, once the
    // lock has lasted kPatienceWithAnotherProgram, and the changes are still written as soon as that
    // program lets go: `later` then hears again, Written (or Failed, should the write fail for another
    // reason). Where that program keeps even readers out, the save fails at once, and its changes are
    // tried again all the same.
    SaveResult save(std::function<void(const SaveResult&)> later = {});
    // As save(), but written on this thread after the view context's save on its way, in our writers'
    // turn: for the program's end, when no event loop takes a write back. Never Following. Until
    // `until`, it also waits for another program that holds the file's lock; after, it fails as it does.
    SaveResult saveWaitingForWriters(std::chrono::steady_clock::time_point until = {});
    // View context: its last save met the file's lock held by another program, and its changes wait
    // for that program to let go of it.
    bool isWaitingForAnotherProgram() const;
    // The objects with unsaved changes: inserted, changed or deleted (ManagedObject says which).
    std::vector<ManagedObject> changedObjects() const;

    // Background contexts only: what the context is for.
    BackgroundUse use() const;

    // Runs `block` with this context and blocks the caller until it has run: for a background
    // context on its worker (see BackgroundUse), returning, when called on the view context's
    // thread, after the block's saves have been merged into the view context; for the other kinds at
    // once on the calling thread. An exception of the block is thrown again here. It makes its caller
    // wait, so it is for tests and the program's end; the running program uses perform() or
    // store::onBackgroundContext, which never hold the main thread.
    void performAndWait(const std::function<void()>& block);
    // Queues `block` on the context's worker; a background context stays alive until its queued
    // blocks have run. For the other kinds the block runs later on the context's thread.
    void perform(std::function<void()> block);

    // Makes the next commit of this context fail with `reason` after all its statements ran.
    void failNextCommitForTesting(const QString& reason);
    // Makes the next fetch of this context from the store fail with `reason`, as when another program
    // keeps it from reading the file for a moment.
    void failNextFetchForTesting(const QString& reason);
    // Hands the text of every statement this context runs on the store to `trace` (an empty
    // function stops it); nothing for a scratch context.
    void traceStatementsForTesting(std::function<void(const QString& sql)> trace);
    // How many times SQLite's busy handler ran on this context's connection: each run is a wait for
    // another program's lock.
    quint64 busyHandlerCallsForTesting() const;

Q_SIGNALS:
    // After a successful save that changed something, by the view context and scratch contexts.
    void didSave(const velmora::store::ChangeSet& changes);
    // View context: after the saves of a background context were merged in (main thread).
    void didMergeChanges(const velmora::store::ChangeSet& changes);

private:
    friend class PersistentContainer;
    friend class ManagedObject;
    friend struct ContextAccess;
    friend struct detail::ContextPrivate;
    friend struct detail::BackgroundWork;
    Context(Kind kind, std::shared_ptr<const detail::Schema> schema, PersistentContainer* container);

    std::unique_ptr<detail::ContextPrivate> d;
};

} // namespace velmora::store

Q_DECLARE_METATYPE(velmora::store::ChangeSet)
