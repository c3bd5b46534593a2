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
// Background work: auto context = container.newBackgroundContext(); context->performAndWait(...),
// passing objectID()s between threads and resolving them with Context::existingObject().

#include "Platform/Store/Context.h"
#include "Platform/Store/FetchRequest.h"
#include "Platform/Store/ManagedObject.h"
#include "Platform/Store/PersistentContainer.h"
#include "Platform/Store/Timestamp.h"

#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <vector>

namespace velmora::storage {

class GPTAnswer;
class GPTSession;

// The title of a session the program creates on its own.
inline const QString kNewSessionTitle = QStringLiteral("新会话");

// One bot.
class GPTConversation {
public:
    static inline const QString kEntityName = QStringLiteral("GPTConversation");

    GPTConversation() = default;
    explicit GPTConversation(store::ManagedObject object);
    // A new, unsaved bot in `context` with every attribute absent and every flag false.
    static GPTConversation insert(store::Context& context);
    static store::FetchRequest fetchRequest();
    static std::vector<GPTConversation> fetch(
        store::Context& context, const store::FetchRequest& request, store::StoreError* error = nullptr);

    bool isNull() const { return m_object.isNull(); }
    explicit operator bool() const { return !isNull(); }
    const store::ManagedObject& object() const { return m_object; }
    store::Context* context() const { return m_object.context(); }
    store::ObjectID objectID() const { return m_object.objectID(); }

    std::optional<QUuid> uuid_() const;
    void setUuid_(const std::optional<QUuid>& value) const;
    std::optional<QString> name_() const;
    void setName_(const std::optional<QString>& value) const;
    std::optional<QString> desc_() const;
    void setDesc_(const std::optional<QString>& value) const;
    std::optional<QString> icon_() const;
    void setIcon_(const std::optional<QString>& value) const;
    std::optional<QString> prompt_() const;
    void setPrompt_(const std::optional<QString>& value) const;
    std::optional<QString> shortcut_() const;
    void setShortcut_(const std::optional<QString>& value) const;
    std::optional<store::Timestamp> timestamp_() const;
    void setTimestamp_(const std::optional<store::Timestamp>& value) const;
    std::optional<QString> modelSource_() const;
    void setModelSource_(const std::optional<QString>& value) const;
    std::optional<QString> modelInstanceId_() const;
    void setModelInstanceId_(const std::optional<QString>& value) const;
    std::optional<QString> modelId_() const;
    void setModelId_(const std::optional<QString>& value) const;
    bool withContext_() const;
    void setWithContext_(bool value) const;
    bool autoAddSelectedText_() const;
    void setAutoAddSelectedText_(bool value) const;
    bool typingInPlace_() const;
    void setTypingInPlace_(bool value) const;

    // All exchanges of the bot in the order they were added; the last is the newest. Deleted
    // exchanges drop out by themselves.
    std::vector<GPTAnswer> own_() const;
    // Replaces the list: exchanges that leave it lose their bot, the others get it, in this order.
    void setOwn_(const std::vector<GPTAnswer>& answers) const;

    // uuid_, created (unsaved) when absent. A null handle gives a null UUID.
    QUuid uuid() const;
    void setUuid(const QUuid& value) const;
    QUuid id() const { return uuid(); }
    // name_, or the empty text.
    QString name() const;

    // Saves the bot's context; a failure is printed ("Unresolved error ...") and the changes stay.
    // False when the save failed (a bot without a context has nothing to save: true).
    [[nodiscard]] bool save() const;
    // Appends the exchange to own_, makes the bot its belongsTo, saves.
    void addAnswer(const GPTAnswer& answer) const;
    // A new unsaved bot in the shared view context that takes this (usually scratch) bot's place:
    // the same settings, a UUID of its own, this bot's hot keys moved over and its exchanges copied.
    GPTConversation copy() const;
    // Deletes the bot with its hot keys, exchanges and sessions and saves. (C++ reserves "delete".)
    // False when the save failed: the deletion then stays pending and the hot keys stay.
    [[nodiscard]] bool deleteBot() const;

    friend bool operator==(const GPTConversation& a, const GPTConversation& b)
    {
        return a.m_object == b.m_object;
    }

private:
    store::ManagedObject m_object;
};

// One session of a bot.
class GPTSession {
public:
    static inline const QString kEntityName = QStringLiteral("GPTSession");

    GPTSession() = default;
    explicit GPTSession(store::ManagedObject object);
    static GPTSession insert(store::Context& context);
    static store::FetchRequest fetchRequest();
    static std::vector<GPTSession> fetch(
        store::Context& context, const store::FetchRequest& request, store::StoreError* error = nullptr);
    // A new session in `context`: a random uuid_, the title, createdAt_ and updatedAt_ now,
    // not archived, the three context texts empty, agent = bot. Not saved; cannot fail (a null
    // handle only when the context has no such entity).
    static GPTSession create(const QString& title, const GPTConversation& bot, store::Context& context);

    bool isNull() const { return m_object.isNull(); }
    explicit operator bool() const { return !isNull(); }
    const store::ManagedObject& object() const { return m_object; }
    store::Context* context() const { return m_object.context(); }
    store::ObjectID objectID() const { return m_object.objectID(); }

    std::optional<QUuid> uuid_() const;
    void setUuid_(const std::optional<QUuid>& value) const;
    std::optional<QString> title_() const;
    void setTitle_(const std::optional<QString>& value) const;
    std::optional<store::Timestamp> createdAt_() const;
    void setCreatedAt_(const std::optional<store::Timestamp>& value) const;
    std::optional<store::Timestamp> updatedAt_() const;
    void setUpdatedAt_(const std::optional<store::Timestamp>& value) const;
    bool archived_() const;
    void setArchived_(bool value) const;
    std::optional<QString> contextSnippet_() const;
    void setContextSnippet_(const std::optional<QString>& value) const;
    std::optional<QString> contextSourceAppName_() const;
    void setContextSourceAppName_(const std::optional<QString>& value) const;
    std::optional<QString> contextSourceBundleId_() const;
    void setContextSourceBundleId_(const std::optional<QString>& value) const;

    GPTConversation agent() const;
    void setAgent(const GPTConversation& bot) const;

    QUuid uuid() const;
    void setUuid(const QUuid& value) const;
    QUuid id() const { return uuid(); }

    friend bool operator==(const GPTSession& a, const GPTSession& b) { return a.m_object == b.m_object; }

private:
    store::ManagedObject m_object;
};

// One exchange: a prompt and its answer.
class GPTAnswer {
public:
    static inline const QString kEntityName = QStringLiteral("GPTAnswer");

    GPTAnswer() = default;
    explicit GPTAnswer(store::ManagedObject object);
    static GPTAnswer insert(store::Context& context);
    static store::FetchRequest fetchRequest();
    static std::vector<GPTAnswer> fetch(
        store::Context& context, const store::FetchRequest& request, store::StoreError* error = nullptr);

    bool isNull() const { return m_object.isNull(); }
    explicit operator bool() const { return !isNull(); }
    const store::ManagedObject& object() const { return m_object; }
    store::Context* context() const { return m_object.context(); }
    store::ObjectID objectID() const { return m_object.objectID(); }

    std::optional<QUuid> uuid_() const;
    void setUuid_(const std::optional<QUuid>& value) const;
    std::optional<QString> role_() const;
    void setRole_(const std::optional<QString>& value) const;
    std::optional<QString> prompt_() const;
    void setPrompt_(const std::optional<QString>& value) const;
    std::optional<QString> response_() const;
    void setResponse_(const std::optional<QString>& value) const;
    std::optional<store::Timestamp> timestamp_() const;
    void setTimestamp_(const std::optional<store::Timestamp>& value) const;
    std::optional<QUuid> parentMessageId_() const;
    void setParentMessageId_(const std::optional<QUuid>& value) const;
    bool contextClearedAfterThis_() const;
    void setContextClearedAfterThis_(bool value) const;
    // Why the answer did not complete (cut off, timed out, refused), as the chat showed it; absent for
    // an answer that completed or was stopped. response_ then holds what arrived, which may be nothing.
    std::optional<QString> failure_() const;
    void setFailure_(const std::optional<QString>& value) const;

    // Setting belongsTo appends the exchange to the end of the bot's own_.
    GPTConversation belongsTo() const;
    void setBelongsTo(const GPTConversation& bot) const;
    GPTSession session() const;
    void setSession(const GPTSession& session) const;

    friend bool operator==(const GPTAnswer& a, const GPTAnswer& b) { return a.m_object == b.m_object; }

private:
    store::ManagedObject m_object;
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
// The process-wide container, opened on first use.
store::PersistentContainer& sharedPersistentContainer();
// A context with no store for bots that are never saved (the default agent, bots being created).
store::Context& scratchMainQueueContext();
// Saves the changes the shared view context still holds (those a full disk kept back), as the program
// quits. True when nothing is left pending; otherwise false with the store's reason in `failure`.
bool savePendingChanges(QString* failure = nullptr);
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
// the view context when this returns.
void ensureDefaultSessionInBackground(const GPTConversation& bot, store::PersistentContainer& container);
// Gives the bot's exchanges without a session a session (its first, or a new one) and saves.
void ensureDefaultSession(store::Context& context, const store::ObjectID& botID);
// Deletes the bot's exchanges, sessions and the bot and saves; its hot keys stay (unlike deleteBot).
void deleteConversation(const GPTConversation& bot);

} // namespace velmora::storage
