#include "Velmora/Storage/Persistence.h"

#include "Velmora/Storage/StoreOpenFailure.h"

#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/Storage/HotKeyRegistrar.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace velmora::storage {

using foundation::diag;
using store::AttributeType;
using store::Context;
using store::FetchRequest;
using store::ManagedObject;
using store::PersistentContainer;
using store::StoreError;
using store::Timestamp;

namespace {

const QString kOwn = QStringLiteral("own_");

std::shared_ptr<const store::Model> buildModel()
{
    auto model = std::make_shared<store::Model>();
    model->name = QStringLiteral("dazedoru");
    auto attribute = [](const char* name, AttributeType type) {
        return store::AttributeDescription { QString::fromLatin1(name), type };
    };
    using T = AttributeType;
    model->entities.push_back({ GPTConversation::kEntityName,
        { attribute("uuid_", T::Uuid), attribute("name_", T::Text), attribute("desc_", T::Text),
            attribute("icon_", T::Text), attribute("prompt_", T::Text), attribute("shortcut_", T::Text),
            attribute("timestamp_", T::Date), attribute("modelSource_", T::Text),
            attribute("modelInstanceId_", T::Text), attribute("modelId_", T::Text),
            attribute("withContext_", T::Boolean), attribute("autoAddSelectedText_", T::Boolean),
            attribute("typingInPlace_", T::Boolean) },
        {} });
    model->entities.push_back({ GPTSession::kEntityName,
        { attribute("uuid_", T::Uuid), attribute("title_", T::Text), attribute("createdAt_", T::Date),
            attribute("updatedAt_", T::Date), attribute("archived_", T::Boolean),
            attribute("contextSnippet_", T::Text), attribute("contextSourceAppName_", T::Text),
            attribute("contextSourceBundleId_", T::Text) },
        { { QStringLiteral("agent"), GPTConversation::kEntityName } } });
    model->entities.push_back({ GPTAnswer::kEntityName,
        { attribute("uuid_", T::Uuid), attribute("role_", T::Text), attribute("prompt_", T::Text),
            attribute("response_", T::Text), attribute("timestamp_", T::Date),
            attribute("parentMessageId_", T::Uuid), attribute("contextClearedAfterThis_", T::Boolean),
            attribute("failure_", T::Text) },
        { { QStringLiteral("belongsTo"), GPTConversation::kEntityName, kOwn },
            { QStringLiteral("session"), GPTSession::kEntityName } } });
    // Dates are microseconds since 1970 UTC, UUIDs upper-case text, flags 0/1. The indexes serve
    // the fetches of the program: bots by time, a bot's sessions by change, a bot's exchanges in
    // order, a session's exchanges by time.
    model->schemaSteps.push_back({
        QStringLiteral(
            "CREATE TABLE GPTConversation ("
            "Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, uuid_ TEXT, name_ TEXT, desc_ TEXT, icon_ TEXT, "
            "prompt_ TEXT, shortcut_ TEXT, timestamp_ INTEGER, modelSource_ TEXT, modelInstanceId_ TEXT, "
            "modelId_ TEXT, withContext_ INTEGER NOT NULL DEFAULT 0, "
            "autoAddSelectedText_ INTEGER NOT NULL DEFAULT 0, typingInPlace_ INTEGER NOT NULL DEFAULT 0)"),
        QStringLiteral("CREATE TABLE GPTSession ("
                       "Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, uuid_ TEXT, title_ TEXT, createdAt_ INTEGER, "
                       "updatedAt_ INTEGER, archived_ INTEGER NOT NULL DEFAULT 0, contextSnippet_ TEXT, "
                       "contextSourceAppName_ TEXT, contextSourceBundleId_ TEXT, "
                       "agent INTEGER REFERENCES GPTConversation (Z_PK))"),
        QStringLiteral(
            "CREATE TABLE GPTAnswer ("
            "Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, uuid_ TEXT, role_ TEXT, prompt_ TEXT, response_ TEXT, "
            "timestamp_ INTEGER, parentMessageId_ TEXT, contextClearedAfterThis_ INTEGER NOT NULL DEFAULT 0, "
            "belongsTo INTEGER REFERENCES GPTConversation (Z_PK), Z_FOK_belongsTo INTEGER, "
            "session INTEGER REFERENCES GPTSession (Z_PK))"),
        QStringLiteral("CREATE INDEX GPTConversation_timestamp ON GPTConversation (timestamp_)"),
        QStringLiteral("CREATE INDEX GPTSession_agent ON GPTSession (agent, updatedAt_, createdAt_)"),
        QStringLiteral("CREATE INDEX GPTAnswer_belongsTo ON GPTAnswer (belongsTo, Z_FOK_belongsTo)"),
        QStringLiteral("CREATE INDEX GPTAnswer_session ON GPTAnswer (session, timestamp_)"),
    });
    // Why an answer did not complete; NULL in every exchange stored before, which all completed or
    // were stopped.
    model->schemaSteps.push_back({
        QStringLiteral("ALTER TABLE GPTAnswer ADD COLUMN failure_ TEXT"),
    });
    return model;
}

QString describe(const StoreError& error)
{
    return error.description + QStringLiteral(", ") + error.userInfoDescription();
}

template <typename T> T checked(const ManagedObject& object)
{
    if (!object.entity() || object.entity()->name != T::kEntityName)
        return T();
    return T(object);
}

// Saves the context; a failure is printed after `prefix` and the changes stay for a later save. A
// save that follows a worker's write prints its failure when it comes, and then tells `later` too.
store::SaveResult saveOrReport(
    Context& context, const QString& prefix, std::function<void(const store::SaveResult&)> later = {})
{
    const auto report = [prefix](const store::SaveResult& result) {
        if (result.isFailed())
            diag(prefix + describe(result.error()));
    };
    const store::SaveResult saved
        = context.save([report, later = std::move(later)](const store::SaveResult& result) {
              report(result);
              if (later)
                  later(result);
          });
    report(saved);
    return saved;
}

// Marks the bot, its exchanges and its sessions deleted; the caller saves. None of their texts is
// read for it.
void deleteWithDependents(Context& context, const GPTConversation& bot)
{
    for (const auto& answer : context.fetch(
             { GPTAnswer::kEntityName, Predicates::belongsTo(bot), {}, 0, { QStringLiteral("belongsTo") } }))
        context.deleteObject(answer);
    for (const auto& session : context.fetch(
             { GPTSession::kEntityName, Predicates::agent(bot), {}, 0, { QStringLiteral("agent") } }))
        context.deleteObject(session);
    context.deleteObject(bot.object());
}

struct Shared {
    // The store file being read ahead of its first use (prepareSharedStoreAhead).
    std::future<std::shared_ptr<store::PreparedStore>> prepared;
    std::unique_ptr<PersistentContainer> container;
    std::unique_ptr<Context> scratch;
};
Shared& shared()
{
    static Shared instance;
    return instance;
}

} // namespace

// GPTConversation

std::vector<GPTAnswer> GPTConversation::own_(const QStringList& propertiesToFetch) const
{
    const auto objects = object().orderedToMany(kOwn, propertiesToFetch);
    return std::vector<GPTAnswer>(objects.begin(), objects.end());
}

void GPTConversation::setOwn_(const std::vector<GPTAnswer>& answers) const
{
    std::vector<ManagedObject> objects;
    objects.reserve(answers.size());
    for (const auto& answer : answers)
        objects.push_back(answer.object());
    object().setOrderedToMany(kOwn, objects);
}

store::SaveResult GPTConversation::save(std::function<void(const store::SaveResult&)> later) const
{
    Context* context = this->context();
    if (!context)
        return store::SaveResult::written();
    return saveOrReport(*context, QStringLiteral("Unresolved error "), std::move(later));
}

void GPTConversation::addAnswer(const GPTAnswer& answer) const
{
    if (isNull() || answer.isNull())
        return;
    // own_ followed by the answer, as an ordered set: a member keeps its place, anything else goes
    // to the end. Setting belongsTo does exactly that without reading the whole list.
    if (answer.belongsTo() != *this)
        answer.setBelongsTo(*this);
    (void)save();
}

GPTConversation GPTConversation::copy() const
{
    if (isNull())
        return {};
    const QString name = name_().value_or(QString());
    const QString prompt = prompt_().value_or(QString());
    const QString desc = desc_().value_or(QString());
    const QString icon = icon_().value_or(QString());
    const QString shortcut = shortcut_().value_or(QString());
    const QUuid sourceUuid = uuid();
    const Timestamp timestamp = timestamp_().value_or(Timestamp::now());
    const bool autoAddSelectedText = autoAddSelectedText_();
    const bool typingInPlace = typingInPlace_();
    const bool withContext = withContext_();
    const QString modelSource = modelSource_().value_or(QStringLiteral("default"));
    const QString modelInstanceId = modelInstanceId_().value_or(QString());
    const QString modelId = modelId_().value_or(QString());

    Context& view = sharedPersistentContainer().viewContext();
    const GPTConversation copy = insert(view);
    copy.setUuid_(QUuid::createUuid());
    copy.setName_(name);
    copy.setPrompt_(prompt);
    copy.setDesc_(desc);
    copy.setIcon_(icon);
    copy.setShortcut_(shortcut);
    copy.setTimestamp_(timestamp);
    copy.setAutoAddSelectedText_(autoAddSelectedText);
    copy.setTypingInPlace_(typingInPlace);
    copy.setWithContext_(withContext);
    copy.setModelSource_(modelSource);
    copy.setModelInstanceId_(modelInstanceId);
    copy.setModelId_(modelId);

    auto& shortcuts = desktop::KeyboardShortcuts::shared();
    const QString from = store::uuidText(sourceUuid);
    const QString to = store::uuidText(copy.uuid());
    for (const QString& suffix : { QString(), QStringLiteral(".edit"), QStringLiteral(".chat") }) {
        const auto stored = shortcuts.shortcut(from + suffix);
        if (!stored)
            continue;
        shortcuts.setShortcut(to + suffix, stored);
        shortcuts.reset(from + suffix);
        HotKeyRegistrar::installed().registerHotKeys(copy);
    }

    std::vector<GPTAnswer> copies;
    for (const auto& answer : own_()) {
        const GPTAnswer fresh = GPTAnswer::insert(view);
        fresh.setUuid_(QUuid::createUuid());
        fresh.setRole_(answer.role_().value_or(QString()));
        fresh.setPrompt_(answer.prompt_().value_or(QString()));
        fresh.setResponse_(answer.response_().value_or(QString()));
        fresh.setTimestamp_(answer.timestamp_().value_or(Timestamp::now()));
        fresh.setContextClearedAfterThis_(answer.contextClearedAfterThis_());
        fresh.setFailure_(answer.failure_());
        fresh.setBelongsTo(copy);
        copies.push_back(fresh);
    }
    copy.setOwn_(copies);
    return copy;
}

store::SaveResult GPTConversation::deleteBot(std::function<void(const store::SaveResult&)> later) const
{
    if (isNull())
        return store::SaveResult::written();
    const QString base = store::uuidText(uuid());
    const auto resetHotKeys = [&base] {
        auto& shortcuts = desktop::KeyboardShortcuts::shared();
        for (const QString& suffix : { QString(), QStringLiteral(".edit"), QStringLiteral(".chat") })
            shortcuts.reset(base + suffix);
    };

    // The keys go first, whatever the save does: once deleted in the context the bot is listed
    // nowhere, so keys kept for it would stay grabbed with no way to change or free them.
    resetHotKeys();
    Context* context = this->context();
    if (!context)
        return store::SaveResult::written();
    deleteWithDependents(*context, *this);
    return saveOrReport(*context, QStringLiteral("Conversation delete error: "), std::move(later));
}

// GPTSession

GPTSession GPTSession::create(const QString& title, const GPTConversation& bot, Context& context)
{
    const GPTSession session = insert(context);
    session.setUuid_(QUuid::createUuid());
    session.setTitle_(title);
    session.setCreatedAt_(Timestamp::now());
    session.setUpdatedAt_(Timestamp::now());
    session.setArchived_(false);
    session.setAgent(bot);
    session.setContextSnippet_(QString());
    session.setContextSourceAppName_(QString());
    session.setContextSourceBundleId_(QString());
    return session;
}

GPTConversation GPTSession::agent() const
{
    return checked<GPTConversation>(object().toOne(kAgent));
}

void GPTSession::setAgent(const GPTConversation& bot) const
{
    object().setToOne(kAgent, bot.object());
}

// GPTAnswer

GPTConversation GPTAnswer::belongsTo() const
{
    return checked<GPTConversation>(object().toOne(kBelongsTo));
}

void GPTAnswer::setBelongsTo(const GPTConversation& bot) const
{
    object().setToOne(kBelongsTo, bot.object());
}

GPTSession GPTAnswer::session() const
{
    return checked<GPTSession>(object().toOne(kSession));
}

void GPTAnswer::setSession(const GPTSession& session) const
{
    object().setToOne(kSession, session.object());
}

// Predicates

namespace Predicates {
store::Predicate belongsTo(const GPTConversation& bot)
{
    return store::Predicate::equals(QStringLiteral("belongsTo"), bot.object());
}
store::Predicate session(const GPTSession& session)
{
    return store::Predicate::equals(QStringLiteral("session"), session.object());
}
store::Predicate agent(const GPTConversation& bot)
{
    return store::Predicate::equals(QStringLiteral("agent"), bot.object());
}
store::Predicate belongsToWithoutSession(const GPTConversation& bot)
{
    return belongsTo(bot) && store::Predicate::isNil(QStringLiteral("session"));
}
} // namespace Predicates

// The container

std::shared_ptr<const store::Model> dazedoruModel()
{
    static const auto model = buildModel();
    return model;
}

QString storeFilePath()
{
    return QDir(foundation::Paths::dataDir()).filePath(QStringLiteral("dazedoru.sqlite"));
}

namespace {
// A failure to open the store is on screen, until the user dismisses it.
bool s_reportOnScreen = false;

// The store file: the one read ahead the first time, read anew after that.
std::unique_ptr<PersistentContainer> openStoreFile(StoreError* error)
{
    auto& ahead = shared().prepared;
    auto container = ahead.valid() ? PersistentContainer::open(ahead.get(), error)
                                   : PersistentContainer::open(dazedoruModel(), storeFilePath(), error);
    // Users copy, back up and move the data file alone: what the last run's end could not fold into it
    // goes there now, whether or not this run writes anything, off the main thread.
    if (container)
        container->foldLogInBackground();
    return container;
}

// Prints why the store cannot be opened and reports it where the user looks, offering `tryAgain` where
// the report does. Returns once the user has dismissed the report.
void reportOpenFailure(const StoreError& error, const StoreOpenFailure::TryAgain& tryAgain)
{
    diag(QStringLiteral("Unresolved error ") + describe(error));
    std::fflush(stdout);
    // Started from a launcher or at login nobody reads standard output: say it where the user
    // looks, and leave the file as it is, since it may hold everything the user made.
    const auto failure = StoreOpenFailure::classify(storeFilePath(), error);
    std::fprintf(stderr, "%s\n", failure.logLine().toLocal8Bit().constData());
    std::fflush(stderr);
    s_reportOnScreen = true;
    if (const auto& handler = storeOpenFailureHandler())
        handler(failure, tryAgain, [] { s_reportOnScreen = false; });
    s_reportOnScreen = false;
}

// The program ends without its store, which it never opened, so nothing of the user's is left to write
// but the settings. It ends where it stands: the workers may be in the middle of the start's other work
// (connecting to the session bus, reading the keyring), and the toolkit's and our own process-wide
// objects, which an ordinary exit destroys, would go from under them.
[[noreturn]] void endWithoutTheStore()
{
    foundation::UserDefaults::standard().flush();
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

// Asked for the store again from inside the report's event loop: one report is enough. Waits with it
// until the user has dismissed it.
void waitWithTheReportOnScreen()
{
    while (s_reportOnScreen && QCoreApplication::instance()) {
        // Posted before this call began, these count as handled already for some event dispatchers
        // (GLib's), which would then sleep with them still queued.
        QCoreApplication::sendPostedEvents();
        if (s_reportOnScreen)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}
} // namespace

std::unique_ptr<PersistentContainer> makePersistentContainer(bool inMemory)
{
    if (s_reportOnScreen && !inMemory) {
        waitWithTheReportOnScreen();
        endWithoutTheStore();
    }
    StoreError error;
    auto container
        = inMemory ? PersistentContainer::open(dazedoruModel(), QString(), &error) : openStoreFile(&error);
    if (!container) {
        reportOpenFailure(error, {});
        endWithoutTheStore();
    }
    return container;
}

void prepareSharedStoreAhead()
{
    auto& instance = shared();
    if (instance.container || instance.prepared.valid())
        return;
    // Qt takes the first thread that asks for its thread data as the main thread: this one must ask
    // before the reader might.
    (void)QThread::currentThread();
    // The model is made here: the reader holds its own reference, and nothing is left being built
    // should the process end (the start cut short) while the reader runs. Nobody joins the reader: a
    // process that ends before it needs the store must not wait for a file that another program holds
    // or that never answers. Off the main thread, its reads wait a moment for another program
    // that holds the store's log to read or to rebuild its index (the sqlite3 shell opening a long log
    // first) rather than report the store held: before the first window, the main thread takes the
    // store over once that moment is past.
    std::promise<std::shared_ptr<store::PreparedStore>> reading;
    instance.prepared = reading.get_future();
    std::thread([reading = std::move(reading), model = dazedoruModel(), path = storeFilePath()]() mutable {
        try {
            reading.set_value(PersistentContainer::prepare(model, path, PersistentContainer::kOpeningWait));
        } catch (...) {
            reading.set_exception(std::current_exception());
        }
    }).detach();
}

PersistentContainer& sharedPersistentContainer()
{
    auto& instance = shared();
    if (instance.container)
        return *instance.container;
    if (s_reportOnScreen) {
        // Work that the report's event loop runs goes on only once the user's try again opened the
        // store; else the program ends there, as the report's own call would.
        waitWithTheReportOnScreen();
        if (!instance.container)
            endWithoutTheStore();
        return *instance.container;
    }
    StoreError error;
    instance.container = openStoreFile(&error);
    if (!instance.container) {
        // Another program that holds the file may let go of it: the report can try again.
        reportOpenFailure(error, [&instance]() -> std::optional<StoreOpenFailure> {
            StoreError again;
            instance.container = openStoreFile(&again);
            if (instance.container)
                return std::nullopt;
            diag(QStringLiteral("Unresolved error ") + describe(again));
            return StoreOpenFailure::classify(storeFilePath(), again);
        });
        if (!instance.container)
            endWithoutTheStore();
    }
    return *instance.container;
}

Context& scratchMainQueueContext()
{
    auto& instance = shared();
    if (!instance.scratch)
        instance.scratch = Context::createScratch(dazedoruModel());
    return *instance.scratch;
}

bool savePendingChanges(QString* failure, std::chrono::steady_clock::time_point until)
{
    auto& instance = shared();
    if (!instance.container)
        return true; // never opened: nothing to save
    Context& view = instance.container->viewContext();
    if (!view.hasChanges())
        return true;
    // The program's end: nothing would run a save that follows a worker's write.
    store::SaveResult saved = view.saveWaitingForWriters();
    const auto patience
        = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!saved && view.isWaitingForAnotherProgram() && patience.count() > 0) {
        diag(QStringLiteral("[STORE] waiting up to %1 ms for the other program to let go of the data file")
                 .arg(patience.count()));
        saved = view.saveWaitingForWriters(until);
    }
    if (saved)
        return true;
    diag(QStringLiteral("Unresolved error ") + describe(saved.error()));
    if (failure)
        *failure = saved.error().description;
    return false;
}

void foldStoreLogAtProgramEnd(std::chrono::steady_clock::time_point until)
{
    auto& instance = shared();
    if (!instance.container)
        return;
    StoreError error;
    const store::LogFold folded = instance.container->foldLog(until, &error);
    if (folded == store::LogFold::Whole)
        return;
    // Said of the data file as a whole, whichever fold of this run got how far (the start's, a long
    // commit's, this one): users copy, back up and move that one file.
    QString alone;
    switch (instance.container->dataFileAlone()) {
    case store::DataFileAlone::Whole:
        alone = QStringLiteral(
            "the data file alone holds everything; the next start empties the log beside it");
        break;
    case store::DataFileAlone::Behind:
        alone = QStringLiteral(
            "the data file alone is whole but lacks the newest changes, which stay in the log "
            "beside it until the next start folds them");
        break;
    case store::DataFileAlone::NeedsItsLog:
        alone = QStringLiteral(
            "the data file needs the log beside it until the next start folds it: a fold copied "
            "only part of the log into the data file");
        break;
    case store::DataFileAlone::Unknown:
        alone = QStringLiteral(
            "the data file may need the log beside it until the next start folds it: no fold of "
            "this run got through the log the last run left, whose own fold may have been cut short");
        break;
    }
    if (folded == store::LogFold::Failed)
        diag(QStringLiteral("[STORE] the log could not be folded into the data file (") + describe(error)
            + QStringLiteral("); ") + alone);
    else
        diag(QStringLiteral("[STORE] ") + alone + QStringLiteral(" (the end's fold: ") + error.description
            + QStringLiteral(")"));
}

bool dataFileHeldByAnotherProgram()
{
    auto& instance = shared();
    return instance.container && instance.container->viewContext().isWaitingForAnotherProgram();
}

QStringList describePendingChanges()
{
    QStringList lines;
    auto& instance = shared();
    if (!instance.container)
        return lines;
    // What is lost of each exchange: a new one is lost whole; of one in the file, only its move, its
    // other changes or its deletion. Exchanges of one bot from the same second read alike: one line
    // counts them.
    enum class Lost { Exchange, Move, Change, Deletion, DeletionWithBot };
    struct Line {
        Lost lost;
        QString bot;
        QString at;
        int count;
    };
    std::vector<Line> exchanges;
    int others = 0;
    for (const auto& object : instance.container->viewContext().changedObjects()) {
        const auto answer = checked<GPTAnswer>(object);
        if (answer.isNull()) {
            ++others;
            continue;
        }
        // A deleted bot's exchanges lost their link to it with its deletion.
        const GPTConversation bot = answer.belongsTo();
        const Lost lost = object.isInserted() ? Lost::Exchange
            : object.isDeleted()              ? (bot.isNull() ? Lost::DeletionWithBot : Lost::Deletion)
            : answer.hasUnsavedMove()         ? Lost::Move
                                              : Lost::Change;
        const QDateTime time = answer.timestamp_().value_or(Timestamp::now()).toDateTime().toLocalTime();
        const QString at = time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const QString name = bot.isNull() ? QString() : bot.name();
        const auto same = std::find_if(exchanges.begin(), exchanges.end(),
            [&](const Line& line) { return line.lost == lost && line.bot == name && line.at == at; });
        if (same != exchanges.end())
            ++same->count;
        else
            exchanges.push_back({ lost, name, at, 1 });
    }
    // Per Lost, in its order: the line for one exchange, and for several.
    static constexpr const char* kKeys[][2] = {
        { "unsaved_exchange_format", "unsaved_exchanges_format" },
        { "unsaved_exchange_move_format", "unsaved_exchanges_move_format" },
        { "unsaved_exchange_change_format", "unsaved_exchanges_change_format" },
        { "unsaved_exchange_deletion_format", "unsaved_exchanges_deletion_format" },
        { "unsaved_exchange_deletion_with_bot_format", "unsaved_exchanges_deletion_with_bot_format" },
    };
    for (const Line& line : exchanges) {
        QVariantList args;
        if (line.count > 1)
            args << line.count;
        if (line.lost != Lost::DeletionWithBot)
            args << line.bot;
        args << line.at;
        lines << foundation::LF(QString::fromLatin1(kKeys[int(line.lost)][line.count > 1 ? 1 : 0]), args);
    }
    if (others > 0)
        lines << foundation::LF(QStringLiteral("unsaved_other_changes_format"), { others });
    return lines;
}

void resetSharedPersistenceForTesting()
{
    auto& instance = shared();
    instance.prepared = {};
    instance.scratch.reset();
    instance.container.reset();
}

// Maintenance

std::vector<GPTConversation> migrateConversationUUIDs(PersistentContainer& container, bool* fetchFailed)
{
    if (fetchFailed)
        *fetchFailed = false;
    Context& context = container.viewContext();
    FetchRequest request = GPTConversation::fetchRequest();
    request.sortDescriptors = { { QStringLiteral("timestamp_"), false } };
    // Bots as stored; nullopt (printed, and told through fetchFailed) when the fetch failed.
    const auto fetchBots = [&]() -> std::optional<std::vector<GPTConversation>> {
        StoreError error;
        auto bots = GPTConversation::fetch(context, request, &error);
        if (error.isNull())
            return bots;
        diag(QStringLiteral("Error fetching conversations: ") + error.description);
        if (fetchFailed)
            *fetchFailed = true;
        return std::nullopt;
    };
    auto bots = fetchBots();
    if (!bots)
        return {};
    bool changed = false;
    for (const auto& bot : *bots) {
        if (!bot.uuid_()) {
            bot.setUuid_(QUuid::createUuid());
            changed = true;
        }
    }
    if (!changed)
        return *bots;
    const auto report = [](const store::SaveResult& result) {
        if (result.isFailed())
            diag(QStringLiteral("Error saving migrated conversation UUIDs: ") + result.error().description);
    };
    report(context.save(report));
    return fetchBots().value_or(std::vector<GPTConversation>());
}

std::vector<GPTSession> fetchSessions(const GPTConversation& bot, PersistentContainer& container)
{
    FetchRequest request { GPTSession::kEntityName, Predicates::agent(bot),
        { { QStringLiteral("updatedAt_"), false }, { QStringLiteral("createdAt_"), false } } };
    return GPTSession::fetch(container.viewContext(), request);
}

GPTSession createSession(const GPTConversation& bot, const QString& title, PersistentContainer& container)
{
    Context& context = container.viewContext();
    const GPTSession session = GPTSession::create(title, bot, context);
    diag(QStringLiteral("[SESSION_CREATE] reason=createSession id=") + session.objectID().toString()
        + QStringLiteral(" title=") + foundation::contentForLog(title));
    if (!saveOrReport(context, QString()))
        return {};
    return session;
}

void deleteSession(const GPTSession& session, bool moveAnswers, PersistentContainer& container)
{
    Context* context = session.context();
    if (!context)
        return;
    const GPTConversation bot = session.agent();
    if (bot.isNull())
        return;
    GPTSession fallback;
    if (moveAnswers) {
        for (const auto& candidate : fetchSessions(bot, container)) {
            if (candidate != session && !candidate.archived_()) {
                fallback = candidate;
                break;
            }
        }
        if (fallback.isNull())
            fallback = createSession(bot, kNewSessionTitle, container);
        if (!fallback.isNull()) {
            for (const auto& answer : GPTAnswer::fetch(*context,
                     { GPTAnswer::kEntityName, Predicates::session(session), {}, 0,
                         { QStringLiteral("session") } }))
                answer.setSession(fallback);
        }
    }
    // An exchange another writer stores into the session before its deletion is written (a long
    // answer a worker is writing right now) goes where the session's other exchanges went.
    context->deleteObject(session.object(), fallback.object());
    (void)saveOrReport(*context, QString());
}

namespace {
void touchAndSave(const GPTSession& session)
{
    session.setUpdatedAt_(Timestamp::now());
    if (Context* context = session.context())
        (void)saveOrReport(*context, QString());
}
} // namespace

void renameSession(const GPTSession& session, const QString& title)
{
    session.setTitle_(title);
    touchAndSave(session);
}

void setSessionArchived(const GPTSession& session, bool archived)
{
    session.setArchived_(archived);
    touchAndSave(session);
}

void clearAnswers(const GPTSession& session)
{
    Context* context = session.context();
    if (!context)
        return;
    for (const auto& answer : context->fetch(
             { GPTAnswer::kEntityName, Predicates::session(session), {}, 0, { QStringLiteral("session") } }))
        context->deleteObject(answer);
    session.setUpdatedAt_(Timestamp::now());
    (void)saveOrReport(*context, QStringLiteral("clearAnswers(session) error: "));
}

void deleteAllAnswers(const GPTConversation& bot)
{
    Context* context = bot.context();
    if (!context)
        return;
    for (const auto& answer : bot.own_({ QStringLiteral("belongsTo") }))
        context->deleteObject(answer.object());
    bot.setOwn_({});
    (void)saveOrReport(*context, QStringLiteral("Unresolved error "));
}

void markLastAnswerContextCleared(const GPTConversation& bot)
{
    Context* context = bot.context();
    if (!context)
        return;
    // The newest exchange, the last of own_, and only its flag.
    const auto newest = GPTAnswer::fetch(*context,
        { GPTAnswer::kEntityName, Predicates::belongsTo(bot), { { QStringLiteral("belongsTo"), false } }, 1,
            { QStringLiteral("contextClearedAfterThis_") } });
    if (!newest.empty())
        newest.front().setContextClearedAfterThis_(true);
    (void)saveOrReport(*context, QStringLiteral("Unresolved error "));
}

void ensureDefaultSessionInBackground(const GPTConversation& bot, PersistentContainer& container)
{
    const store::ObjectID botID = bot.objectID();
    auto context = container.newBackgroundContext();
    context->performAndWait([&] { ensureDefaultSession(*context, botID); });
}

void ensureDefaultSession(Context& context, const store::ObjectID& botID)
{
    const auto bot = checked<GPTConversation>(context.existingObject(botID));
    if (bot.isNull())
        return;
    auto fail = [](const StoreError& error) {
        diag(QStringLiteral("ensureDefaultSession error: ") + error.description);
    };
    StoreError error;
    const auto sessions
        = GPTSession::fetch(context, { GPTSession::kEntityName, Predicates::agent(bot) }, &error);
    if (!error.isNull())
        return fail(error);
    const auto orphans = GPTAnswer::fetch(context,
        { GPTAnswer::kEntityName, Predicates::belongsToWithoutSession(bot), {}, 0,
            { QStringLiteral("session") } },
        &error);
    if (!error.isNull())
        return fail(error);
    if (orphans.empty())
        return;
    GPTSession target;
    if (!sessions.empty()) {
        target = sessions.front();
        diag(QStringLiteral("[SESSION_USE_EXISTING] id=") + target.objectID().toString()
            + QStringLiteral(" answersMigrated=") + QString::number(orphans.size()));
    } else {
        const QString name = bot.name_().value_or(QString());
        target = GPTSession::create(name.isEmpty() ? kNewSessionTitle : name, bot, context);
        diag(QStringLiteral("[SESSION_CREATE] reason=ensureDefault orphanCount=")
            + QString::number(orphans.size()) + QStringLiteral(" id=") + target.objectID().toString());
    }
    for (const auto& answer : orphans)
        answer.setSession(target);
    if (const store::SaveResult saved = context.save(); !saved)
        fail(saved.error());
}

void deleteConversation(const GPTConversation& bot)
{
    Context* context = bot.context();
    if (!context)
        return;
    deleteWithDependents(*context, bot);
    (void)saveOrReport(*context, QStringLiteral("deleteConversation error: "));
}

} // namespace velmora::storage
