#pragma once

// The store of bots (GPTConversation), their sessions (GPTSession) and exchanges (GPTAnswer): the
// model "dazedoru" over the object-context layer, the shared container, and the operations that
// keep the three consistent.
//
// Threads: everything here runs on the main thread on the view context of
// sharedPersistentContainer(), except ensureDefaultSession, which runs on a background context.
// Nothing throws: failed fetches read as empty, failed saves print a line and keep the changes.
//
// Entity classes are handles: cheap to copy, == compares identity, a default-constructed one is
// null. Getters and setters carry the attribute names (uuid_() / setUuid_()); texts, UUIDs and dates
// are optional (absent), flags are plain bools. A handle whose object belongs to no context (never
// inserted, deleted and saved, or its context gone) reads its last values and ignores writes.
//
// A typical fetch, a session's history in time order:
//   auto& view = sharedPersistentContainer().viewContext();
//   auto history = GPTAnswer::fetch(view, { GPTAnswer::kEntityName, Predicates::session(session),
//                                           { { QStringLiteral("timestamp_"), true } } });
// Background work: co_await store::onBackgroundContext(container, use, this, work), passing
// objectID()s between threads and resolving them with Context::existingObject().

#include "Platform/Store/Context.h"
#include "Platform/Store/FetchRequest.h"
#include "Platform/Store/ManagedObject.h"
#include "Platform/Store/PersistentContainer.h"
#include "Platform/Store/Timestamp.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::storage {

class GPTAnswer;
class GPTSession;

// The title of a session the program creates on its own.
inline const QString kNewSessionTitle = QStringLiteral("新会话");

namespace detail {

// What every entity handle is: a managed object of the entity `Self::kEntityName`, compared by
// identity, null when default-constructed. insert() makes a new, unsaved object in `context` with
// every attribute absent and every flag false.
template <typename Self> class Entity {
public:
    Entity() = default;
    explicit Entity(store::ManagedObject object)
        : m_object(std::move(object))
    {
    }

    static Self insert(store::Context& context) { return Self(context.insertNewObject(Self::kEntityName)); }
    static store::FetchRequest fetchRequest() { return store::FetchRequest { Self::kEntityName }; }
    static std::vector<Self> fetch(
        store::Context& context, const store::FetchRequest& request, store::StoreError* error = nullptr)
    {
        return wrap(context.fetch(request, error));
    }

    bool isNull() const { return m_object.isNull(); }
    explicit operator bool() const { return !isNull(); }
    const store::ManagedObject& object() const { return m_object; }
    store::Context* context() const { return m_object.context(); }
    store::ObjectID objectID() const { return m_object.objectID(); }

    friend bool operator==(const Self& a, const Self& b) { return a.object() == b.object(); }

protected:
    static std::vector<Self> wrap(const std::vector<store::ManagedObject>& objects)
    {
        std::vector<Self> handles;
        handles.reserve(objects.size());
        for (const auto& object : objects)
            handles.emplace_back(object);
        return handles;
    }

    // The uuid_ attribute, created (unsaved) when absent; a null handle gives a null UUID.
    QUuid ensuredUuid(int attribute) const
    {
        if (isNull())
            return {};
        if (auto existing = m_object.uuid(attribute))
            return *existing;
        const QUuid created = QUuid::createUuid();
        m_object.setUuid(attribute, created);
        return created;
    }

private:
    store::ManagedObject m_object;
};

} // namespace detail

// One bot.
class GPTConversation : public detail::Entity<GPTConversation> {
    // Attribute indexes, in the order of the entity's description in dazedoruModel().
    enum Attribute {
        kUuid,
        kName,
        kDesc,
        kIcon,
        kPrompt,
        kShortcut,
        kTimestamp,
        kModelSource,
        kModelInstanceId,
        kModelId,
        kWithContext,
        kAutoAddSelectedText,
        kTypingInPlace
    };

public:
    static inline const QString kEntityName = QStringLiteral("GPTConversation");

    using Entity::Entity;

    std::optional<QUuid> uuid_() const { return object().uuid(kUuid); }
    void setUuid_(const std::optional<QUuid>& value) const { object().setUuid(kUuid, value); }
    std::optional<QString> name_() const { return object().text(kName); }
    void setName_(const std::optional<QString>& value) const { object().setText(kName, value); }
    std::optional<QString> desc_() const { return object().text(kDesc); }
    void setDesc_(const std::optional<QString>& value) const { object().setText(kDesc, value); }
    std::optional<QString> icon_() const { return object().text(kIcon); }
    void setIcon_(const std::optional<QString>& value) const { object().setText(kIcon, value); }
    std::optional<QString> prompt_() const { return object().text(kPrompt); }
    void setPrompt_(const std::optional<QString>& value) const { object().setText(kPrompt, value); }
    std::optional<QString> shortcut_() const { return object().text(kShortcut); }
    void setShortcut_(const std::optional<QString>& value) const { object().setText(kShortcut, value); }
    std::optional<store::Timestamp> timestamp_() const { return object().date(kTimestamp); }
    void setTimestamp_(const std::optional<store::Timestamp>& value) const
    {
        object().setDate(kTimestamp, value);
    }
    std::optional<QString> modelSource_() const { return object().text(kModelSource); }
    void setModelSource_(const std::optional<QString>& value) const { object().setText(kModelSource, value); }
    std::optional<QString> modelInstanceId_() const { return object().text(kModelInstanceId); }
    void setModelInstanceId_(const std::optional<QString>& value) const
    {
        object().setText(kModelInstanceId, value);
    }
    std::optional<QString> modelId_() const { return object().text(kModelId); }
    void setModelId_(const std::optional<QString>& value) const { object().setText(kModelId, value); }
    bool withContext_() const { return object().flag(kWithContext); }
    void setWithContext_(bool value) const { object().setFlag(kWithContext, value); }
    bool autoAddSelectedText_() const { return object().flag(kAutoAddSelectedText); }
    void setAutoAddSelectedText_(bool value) const { object().setFlag(kAutoAddSelectedText, value); }
    bool typingInPlace_() const { return object().flag(kTypingInPlace); }
    void setTypingInPlace_(bool value) const { object().setFlag(kTypingInPlace, value); }

    // All exchanges of the bot in the order they were added; the last is the newest. Deleted
    // exchanges drop out by themselves. `propertiesToFetch`: the attributes read (empty: all), as in
    // a FetchRequest.
    std::vector<GPTAnswer> own_(const QStringList& propertiesToFetch = {}) const;
    // Replaces the list: exchanges that leave it lose their bot, the others get it, in this order.
    void setOwn_(const std::vector<GPTAnswer>& answers) const;

    // uuid_, created (unsaved) when absent. A null handle gives a null UUID.
    QUuid uuid() const { return ensuredUuid(kUuid); }
    void setUuid(const QUuid& value) const { setUuid_(value); }
    QUuid id() const { return uuid(); }
    // name_, or the empty text.
    QString name() const { return name_().value_or(QString()); }

    // Saves the bot's context; a failure is printed ("Unresolved error ...") and the changes stay. A
    // bot without a context has nothing to save: written. A save that follows a worker's write
    // prints its failure when it comes, and tells `later` what became of it.
    [[nodiscard]] store::SaveResult save(std::function<void(const store::SaveResult&)> later = {}) const;
    // Appends the exchange to own_, makes the bot its belongsTo, saves.
    void addAnswer(const GPTAnswer& answer) const;
    // A new unsaved bot in the shared view context that takes this (usually scratch) bot's place:
    // the same settings, a UUID of its own, this bot's hot keys moved over and its exchanges copied.
    GPTConversation copy() const;
    // Deletes the bot with its hot keys, exchanges and sessions and saves. (C++ reserves "delete".)
    // When the save fails the deletion stays pending (the hot keys are freed anyway). `later` as for
    // save().
    [[nodiscard]] store::SaveResult deleteBot(std::function<void(const store::SaveResult&)> later = {}) const;
};

// One session of a bot.
class GPTSession : public detail::Entity<GPTSession> {
    enum Attribute {
        kUuid,
        kTitle,
        kCreatedAt,
        kUpdatedAt,
        kArchived,
        kContextSnippet,
        kContextSourceAppName,
        kContextSourceBundleId
    };
    enum Relationship { kAgent };

public:
    static inline const QString kEntityName = QStringLiteral("GPTSession");

    using Entity::Entity;
    // A new session in `context`: a random uuid_, the title, createdAt_ and updatedAt_ now,
    // not archived, the three context texts empty, agent = bot. Not saved; cannot fail (a null
    // handle only when the context has no such entity).
    static GPTSession create(const QString& title, const GPTConversation& bot, store::Context& context);

    std::optional<QUuid> uuid_() const { return object().uuid(kUuid); }
    void setUuid_(const std::optional<QUuid>& value) const { object().setUuid(kUuid, value); }
    std::optional<QString> title_() const { return object().text(kTitle); }
    void setTitle_(const std::optional<QString>& value) const { object().setText(kTitle, value); }
    std::optional<store::Timestamp> createdAt_() const { return object().date(kCreatedAt); }
    void setCreatedAt_(const std::optional<store::Timestamp>& value) const
    {
        object().setDate(kCreatedAt, value);
    }
    std::optional<store::Timestamp> updatedAt_() const { return object().date(kUpdatedAt); }
    void setUpdatedAt_(const std::optional<store::Timestamp>& value) const
    {
        object().setDate(kUpdatedAt, value);
    }
    bool archived_() const { return object().flag(kArchived); }
    void setArchived_(bool value) const { object().setFlag(kArchived, value); }
    std::optional<QString> contextSnippet_() const { return object().text(kContextSnippet); }
    void setContextSnippet_(const std::optional<QString>& value) const
    {
        object().setText(kContextSnippet, value);
    }
    std::optional<QString> contextSourceAppName_() const { return object().text(kContextSourceAppName); }
    void setContextSourceAppName_(const std::optional<QString>& value) const
    {
        object().setText(kContextSourceAppName, value);
    }
    std::optional<QString> contextSourceBundleId_() const { return object().text(kContextSourceBundleId); }
    void setContextSourceBundleId_(const std::optional<QString>& value) const
    {
        object().setText(kContextSourceBundleId, value);
    }

    GPTConversation agent() const;
    void setAgent(const GPTConversation& bot) const;

    QUuid uuid() const { return ensuredUuid(kUuid); }
    void setUuid(const QUuid& value) const { setUuid_(value); }
    QUuid id() const { return uuid(); }
};

// One exchange: a prompt and its answer.
class GPTAnswer : public detail::Entity<GPTAnswer> {
    enum Attribute {
        kUuid,
        kRole,
        kPrompt,
        kResponse,
        kTimestamp,
        kParentMessageId,
        kContextClearedAfterThis,
        kFailure
    };
    enum Relationship { kBelongsTo, kSession };

public:
    static inline const QString kEntityName = QStringLiteral("GPTAnswer");

    using Entity::Entity;

    std::optional<QUuid> uuid_() const { return object().uuid(kUuid); }
    void setUuid_(const std::optional<QUuid>& value) const { object().setUuid(kUuid, value); }
    std::optional<QString> role_() const { return object().text(kRole); }
    void setRole_(const std::optional<QString>& value) const { object().setText(kRole, value); }
    std::optional<QString> prompt_() const { return object().text(kPrompt); }
    void setPrompt_(const std::optional<QString>& value) const { object().setText(kPrompt, value); }
    std::optional<QString> response_() const { return object().text(kResponse); }
    // Whether the context holds response_ in memory: reading it then reads nothing of the store.
    bool holdsResponse() const { return object().holds(kResponse); }
    void setResponse_(const std::optional<QString>& value) const { object().setText(kResponse, value); }
    std::optional<store::Timestamp> timestamp_() const { return object().date(kTimestamp); }
    void setTimestamp_(const std::optional<store::Timestamp>& value) const
    {
        object().setDate(kTimestamp, value);
    }
    std::optional<QUuid> parentMessageId_() const { return object().uuid(kParentMessageId); }
    void setParentMessageId_(const std::optional<QUuid>& value) const
    {
        object().setUuid(kParentMessageId, value);
    }
    bool contextClearedAfterThis_() const { return object().flag(kContextClearedAfterThis); }
    void setContextClearedAfterThis_(bool value) const { object().setFlag(kContextClearedAfterThis, value); }
    // Why the answer did not complete (cut off, timed out, refused), as the chat showed it; absent for
    // an answer that completed or was stopped. response_ then holds what arrived, which may be nothing.
    std::optional<QString> failure_() const { return object().text(kFailure); }
    void setFailure_(const std::optional<QString>& value) const { object().setText(kFailure, value); }

    // Setting belongsTo appends the exchange to the end of the bot's own_.
    GPTConversation belongsTo() const;
    void setBelongsTo(const GPTConversation& bot) const;
    GPTSession session() const;
    void setSession(const GPTSession& session) const;
    // Its session changed since it was last written: a move that is not in the store yet.
    bool hasUnsavedMove() const { return object().hasChangedToOne(kSession); }
};

// Predicates of the fetches the program makes.
namespace Predicates {
store::Predicate belongsTo(const GPTConversation& bot); // "belongsTo == %@"
store::Predicate session(const GPTSession& session); // "session == %@"
store::Predicate agent(const GPTConversation& bot); // "agent == %@"
store::Predicate belongsToWithoutSession(const GPTConversation& bot); // "belongsTo == %@ AND session == nil"
} // namespace Predicates

// The model "dazedoru": entities, relationships and the schema steps of its SQLite store.
std::shared_ptr<const store::Model> dazedoruModel();
// $XDG_DATA_HOME/velmora/dazedoru.sqlite
QString storeFilePath();

// Opens the store file (inMemory: a store that keeps nothing on disk). When the store cannot be
// opened or brought up to date, prints "Unresolved error <description>, <user info>" and ends the
// process with a failure status: the program never runs without its store.
std::unique_ptr<store::PersistentContainer> makePersistentContainer(bool inMemory);
// The process-wide container, opened on first use. When it cannot be opened, the report of it may
// offer to try again (another program that holds the file may let go of it); this returns once a try
// opened it, and otherwise ends the process as makePersistentContainer does.
store::PersistentContainer& sharedPersistentContainer();
// Starts reading the store file on a thread of its own, for sharedPersistentContainer() to take
// over: the program calls it as soon as it knows it is the one instance (a start that hands over never
// reads the store), so the file is open by the time its window asks for it.
// Nothing is written before the shared container is opened (an old schema waits for it). Its reads
// wait a moment for another program that holds the store to read it or rebuild its log's index
// (store::PersistentContainer::kOpeningWait) before the store counts as held.
void prepareSharedStoreAhead();
// A context with no store for bots that are never saved (the default agent, bots being created).
store::Context& scratchMainQueueContext();
// Saves the changes the shared view context still holds (those a full disk or another program kept
// back), as the program quits. Waits for our own writers, and until `until` for another program that
// holds the data file. True when nothing is left pending; otherwise false with the store's reason in
// `failure`.
bool savePendingChanges(QString* failure = nullptr, std::chrono::steady_clock::time_point until = {});
// As the program ends, once its writes are done: folds what they left in the store's write-ahead log
// into the data file, so that the data file alone holds everything, by `until` (no later, wherever that
// fold, or another one it waits for, is: a sync of a slow disk included). What is not folded by then
// stays beside the data file in the log, which belongs to it (nothing is lost), and the next start folds
// it; a line then says what the data file alone holds: everything, all but the newest changes, or not
// enough to be read without its log.
void foldStoreLogAtProgramEnd(std::chrono::steady_clock::time_point until);
// Whether the shared view context's changes wait for another program to let go of the data file.
bool dataFileHeldByAnotherProgram();
// The changes the shared view context still holds, in lines a user recognises (localized): each
// exchange by its bot and time and by what of it is not in the file (the exchange itself, or only its
// move to another session, its change or its deletion), exchanges that would read alike counted on
// one line; the rest counted.
QStringList describePendingChanges();
// Drops the shared container and scratch context; the next use opens them from the current
// environment. Handles of the old ones then belong to no context.
void resetSharedPersistenceForTesting();

// All bots, newest first, each with a UUID (bots without one get one and are saved).
// fetchFailed, when given, tells an empty result from a fetch that failed.
std::vector<GPTConversation> migrateConversationUUIDs(
    store::PersistentContainer& container, bool* fetchFailed = nullptr);
// The bot's sessions, archived ones too, most recently changed first; empty on error.
std::vector<GPTSession> fetchSessions(const GPTConversation& bot, store::PersistentContainer& container);
// A new saved session of the bot; null when the save failed (the session then stays unsaved).
GPTSession createSession(
    const GPTConversation& bot, const QString& title, store::PersistentContainer& container);
// Deletes the session and saves; with moveAnswers its exchanges first move to the bot's newest
// other session that is not archived, or to a new session titled kNewSessionTitle.
void deleteSession(const GPTSession& session, bool moveAnswers, store::PersistentContainer& container);
void renameSession(const GPTSession& session, const QString& title);
void setSessionArchived(const GPTSession& session, bool archived);
// Deletes the session's exchanges (the session stays) and saves.
void clearAnswers(const GPTSession& session);
// Deletes every exchange of the bot (sessions stay) and saves.
void deleteAllAnswers(const GPTConversation& bot);
// Marks the bot's newest exchange as the end of the conversation context and saves.
void markLastAnswerContextCleared(const GPTConversation& bot);
// Runs ensureDefaultSession for the bot on a new background context and waits; the result is in
// the view context when this returns. It holds its caller, so the running program awaits
// ensureDefaultSession on store::onBackgroundContext instead.
void ensureDefaultSessionInBackground(const GPTConversation& bot, store::PersistentContainer& container);
// Gives the bot's exchanges without a session a session (its first, or a new one) and saves.
void ensureDefaultSession(store::Context& context, const store::ObjectID& botID);
// Deletes the bot's exchanges, sessions and the bot and saves; its hot keys stay (unlike deleteBot).
void deleteConversation(const GPTConversation& bot);

} // namespace velmora::storage
