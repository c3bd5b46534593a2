#include "Platform/Store/PersistentContainer.h"

#include "Platform/Store/Store_p.h"

#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Worker.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QScopeGuard>
#include <QSet>
#include <QUrl>

#include <atomic>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora::store {

using namespace detail;

namespace detail {

bool configureConnection(Connection& connection, bool inMemory, StoreError* error)
{
    if (inMemory)
        return true;
    // NORMAL is durable against a crash of the program in WAL mode; only a power cut can take the
    // last commits back, never corrupt the file.
    return connection.exec(QStringLiteral("PRAGMA synchronous = NORMAL"), error)
        && connection.exec(QStringLiteral("PRAGMA journal_size_limit = %1").arg(kLogSizeLimit), error);
}

} // namespace detail

namespace {

std::atomic<quint64> nextMemoryStore { 1 };

// The store holds every bot and conversation of the user: its file and SQLite's companions are
// the user's alone. SQLite gives a new -wal and -shm the permissions of the database file, so a
// private database file keeps them private too. Called once SQLite has made the file (an empty one,
// until the schema is written), which is SQLite's to open: only its permissions are changed here.
void makeStoreFilesPrivate(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    for (const char* suffix : { "", "-wal", "-shm" }) {
        const QByteArray file = native + suffix;
        struct stat status { };
        if (::stat(file.constData(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::getuid()
            && (status.st_mode & 077) != 0)
            ::chmod(file.constData(), status.st_mode & 07777 & ~mode_t(077));
    }
}

// The first column of the first row `sql` yields, read by `read`; false (and `error` set) when it yields
// none.
template <typename Read>
bool queryValue(Connection& connection, const QString& sql, StoreError* error, Read read)
{
    sqlite3_stmt* statement = connection.prepare(sql, error);
    if (!statement)
        return false;
    StatementScope scope { statement };
    if (sqlite3_step(statement) != SQLITE_ROW) {
        if (error)
            *error = connection.lastError(sql);
        return false;
    }
    read(statement);
    return true;
}

bool queryInt(Connection& connection, const QString& sql, qint64& value, StoreError* error)
{
    return queryValue(
        connection, sql, error, [&value](sqlite3_stmt* row) { value = sqlite3_column_int64(row, 0); });
}

bool queryText(Connection& connection, const QString& sql, QString& value, StoreError* error)
{
    return queryValue(connection, sql, error, [&value](sqlite3_stmt* row) {
        value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)));
    });
}

bool checkColumns(Connection& connection, const Schema& schema, StoreError* error);

// Opening a store may write it once: its schema steps, then the switch to write-ahead logging. Until
// that switch any reader bars the commit, and the one reading at that moment is most often another start
// of this program, whose read-ahead looks at the new store as this process, the instance, creates its
// tables (a double click on the launcher). Such a read lasts a moment even on a busy machine: the
// opening's writes wait that long for it rather than report the store as held by another program. This
// is the start, before the first window; the view context's connection waits for nobody afterwards.
constexpr std::chrono::milliseconds kOpeningBusyWait = PersistentContainer::kOpeningWait;

class OpeningWrites {
public:
    explicit OpeningWrites(Connection& connection)
        : m_connection(connection)
    {
        m_connection.setBusyWait(kOpeningBusyWait);
    }
    ~OpeningWrites() { m_connection.setBusyWait(kMainThreadBusyWait); }
    OpeningWrites(const OpeningWrites&) = delete;
    OpeningWrites& operator=(const OpeningWrites&) = delete;

private:
    Connection& m_connection;
};

// Whether the file is in write-ahead logging already; reads only.
bool usesWriteAheadLog(Connection& connection, bool& logging, StoreError* error)
{
    QString mode;
    if (!queryText(connection, QStringLiteral("PRAGMA journal_mode"), mode, error))
        return false;
    logging = mode == QLatin1String("wal");
    return true;
}

StoreError newerVersion(qint64 version, qint64 known)
{
    return StoreError { QStringLiteral(
                            "The store was written by a newer version of the program (schema %1, this "
                            "program knows up to %2).")
                            .arg(version)
                            .arg(known),
        { { QStringLiteral("schemaVersion"), version } } };
}

// Brings the schema up to date and checks it against the model, and only then turns on write-ahead
// logging: a store that is refused (newer, or lacking a table or a column) is left byte for byte as
// it was, since it may hold everything the user made. The schema steps and the check run in one
// transaction, which a failure rolls back whole.
bool migrate(Connection& connection, const Schema& schema, bool inMemory, StoreError* error)
{
    const Model& model = *schema.model;
    qint64 version = 0;
    // The first read: a file that is not a database fails here, before anything is written.
    if (!queryInt(connection, QStringLiteral("PRAGMA user_version"), version, error))
        return false;
    const auto known = qint64(model.schemaSteps.size());
    if (version > known) {
        if (error)
            *error = newerVersion(version, known);
        return false;
    }
    if (version == known) {
        if (!checkColumns(connection, schema, error))
            return false;
    } else {
        if (!connection.exec(QStringLiteral("BEGIN IMMEDIATE"), error))
            return false;
        // Another program may have taken steps meanwhile.
        qint64 current = 0;
        bool ok = queryInt(connection, QStringLiteral("PRAGMA user_version"), current, error);
        if (ok && current > known) {
            ok = false;
            if (error)
                *error = newerVersion(current, known);
        }
        for (qint64 step = current; ok && step < known; ++step) {
            for (const auto& sql : model.schemaSteps[size_t(step)]) {
                if (!(ok = connection.exec(sql, error)))
                    break;
            }
            if (ok)
                ok = connection.exec(QStringLiteral("PRAGMA user_version = %1").arg(step + 1), error);
            if (!ok && error)
                error->userInfo.insert(QStringLiteral("schemaStep"), step + 1);
        }
        if (ok)
            ok = checkColumns(connection, schema, error);
        if (ok)
            ok = connection.exec(QStringLiteral("COMMIT"), error);
        if (!ok) {
            connection.exec(QStringLiteral("ROLLBACK"), nullptr);
            return false;
        }
    }
    if (!inMemory) {
        // A lock that outlasts the wait keeps SQLite's own error: the report names the program holding it.
        QString mode;
        if (!queryText(connection, QStringLiteral("PRAGMA journal_mode = WAL"), mode, error))
            return false;
        if (mode != QLatin1String("wal")) {
            if (error)
                *error = StoreError { QStringLiteral("The store cannot use write-ahead logging."), {} };
            return false;
        }
        // A connection's first read in write-ahead logging sets up the log and its shared index,
        // holding every lock of the log meanwhile. This connection does it now, before any other of
        // ours reads the file (the fold of what a run before left, a background context): else the
        // view context's first saves, which never wait, would meet those locks and take them for
        // another program's.
        qint64 version = 0;
        if (!queryInt(connection, QStringLiteral("PRAGMA user_version"), version, error))
            return false;
    }
    return configureConnection(connection, inMemory, error);
}

bool checkColumns(Connection& connection, const Schema& schema, StoreError* error)
{
    for (const auto& entity : schema.entities) {
        const QString sql = QStringLiteral("SELECT name FROM pragma_table_info(?)");
        sqlite3_stmt* statement = connection.prepare(sql, error);
        if (!statement)
            return false;
        StatementScope scope { statement };
        const QByteArray table = entity.desc->name.toUtf8();
        sqlite3_bind_text(statement, 1, table.constData(), int(table.size()), SQLITE_TRANSIENT);
        QSet<QString> columns;
        while (sqlite3_step(statement) == SQLITE_ROW)
            columns.insert(
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
        if (columns.isEmpty()) {
            if (error)
                *error = StoreError { QStringLiteral("The store lacks the table %1.").arg(entity.desc->name),
                    {} };
            return false;
        }
        QStringList needed { QStringLiteral("Z_PK") };
        for (const auto& attribute : entity.desc->attributes)
            needed << attribute.name;
        for (const auto& relationship : entity.desc->relationships) {
            needed << relationship.name;
            if (!relationship.orderedInverse.isEmpty())
                needed << QStringLiteral("Z_FOK_") + relationship.name;
        }
        for (const auto& column : needed) {
            if (!columns.contains(column)) {
                if (error)
                    *error = StoreError { QStringLiteral("The store's table %1 lacks the column %2.")
                                              .arg(entity.desc->name, column),
                        {} };
                return false;
            }
        }
    }
    return true;
}

} // namespace

class PreparedStore {
public:
    QString path;
    QString connectionUri;
    std::shared_ptr<const Schema> schema;
    std::unique_ptr<Connection> connection;
    // Checked and configured: nothing is left to do but make the view context.
    bool upToDate = false;
    std::optional<StoreError> failure;
};

std::shared_ptr<PreparedStore> PersistentContainer::prepare(
    std::shared_ptr<const Model> model, const QString& path, std::chrono::milliseconds wait)
{
    auto prepared = std::make_shared<PreparedStore>();
    prepared->path = path;
    StoreError failure;
    const auto fail = [&] {
        prepared->connection.reset();
        prepared->failure = failure;
        return prepared;
    };
    prepared->schema = Schema::build(model, &failure);
    if (!prepared->schema)
        return fail();
    if (path.isEmpty()) {
        // A memdb name that starts with "/" is shared by every connection of this process, and the
        // database lives only as long as one of them is open.
        prepared->connectionUri
            = QStringLiteral("file:/velmora-memory-%1?vfs=memdb").arg(nextMemoryStore.fetch_add(1));
    } else {
        const QFileInfo info(path);
        if (!foundation::Paths::makePrivateDir(info.absolutePath())) {
            failure
                = StoreError { QStringLiteral("Cannot create the folder %1.").arg(info.absolutePath()), {} };
            return fail();
        }
        prepared->connectionUri = QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded);
    }
    // The view context's connection. Its first read sets up the log and its index, and meets whoever
    // holds them for a moment: another program rebuilding the index of a long log it opened first, or
    // folding the log as it closes the store last. Those are waited for as long as the caller may wait;
    // a lock held longer (a program that keeps the file to itself) then fails the opening as held by
    // another program, and the caller may offer to try again.
    prepared->connection = Connection::open(prepared->connectionUri, wait, &failure);
    if (!prepared->connection)
        return fail();
    // Past the start's reads, the view context waits for nobody (see kMainThreadBusyWait).
    const auto waitsNoLonger = qScopeGuard([store = prepared.get()] {
        if (store->connection)
            store->connection->setBusyWait(kMainThreadBusyWait);
    });
    if (!path.isEmpty())
        makeStoreFilesPrivate(QFileInfo(path).absoluteFilePath());
    // A store of this program's schema is only read and checked here; one that is older, or not yet in
    // write-ahead logging (another start of the program has just made it), waits for open(), whose
    // caller knows whether this process is the one to write it.
    qint64 version = 0;
    if (!queryInt(*prepared->connection, QStringLiteral("PRAGMA user_version"), version, &failure))
        return fail();
    bool logging = path.isEmpty();
    if (!logging && !usesWriteAheadLog(*prepared->connection, logging, &failure))
        return fail();
    if (version == qint64(prepared->schema->model->schemaSteps.size()) && logging) {
        if (!checkColumns(*prepared->connection, *prepared->schema, &failure)
            || !configureConnection(*prepared->connection, path.isEmpty(), &failure))
            return fail();
        prepared->upToDate = true;
    }
    return prepared;
}

std::unique_ptr<PersistentContainer> PersistentContainer::open(
    std::shared_ptr<const Model> model, const QString& path, StoreError* error)
{
    return open(prepare(std::move(model), path), error);
}

std::unique_ptr<PersistentContainer> PersistentContainer::open(
    std::shared_ptr<PreparedStore> prepared, StoreError* error)
{
    StoreError failure;
    auto fail = [&]() -> std::unique_ptr<PersistentContainer> {
        if (error) {
            *error = failure;
            if (!prepared->path.isEmpty())
                error->userInfo.insert(QStringLiteral("path"), prepared->path);
        }
        return nullptr;
    };
    if (prepared->failure) {
        failure = *prepared->failure;
        return fail();
    }
    if (!prepared->upToDate) {
        const OpeningWrites writes(*prepared->connection);
        if (!migrate(*prepared->connection, *prepared->schema, prepared->path.isEmpty(), &failure))
            return fail();
    }
    auto container = std::unique_ptr<PersistentContainer>(new PersistentContainer);
    container->m_path = prepared->path;
    container->m_connectionUri = prepared->connectionUri;
    container->m_schema = prepared->schema;
    container->m_link = std::make_shared<ContainerLink>();
    container->m_link->container = container.get();
    if (!prepared->path.isEmpty()) {
        container->m_link->storeUri = prepared->connectionUri;
        container->m_link->logPath = QFile::encodeName(QFileInfo(prepared->path).absoluteFilePath()) + "-wal";
        detail::noteStoreOpened(*container->m_link);
    }
    container->m_viewContext.reset(new Context(Context::Kind::View, container->m_schema, container.get()));
    prepared->connection->commitsAskForFolds(container->m_link);
    container->m_viewContext->d->connection = std::move(prepared->connection);
    // Its writes go to the store writer, on a connection opened there.
    auto writer = std::make_shared<ViewWriter>();
    writer->uri = container->m_connectionUri;
    writer->inMemory = container->isInMemory();
    writer->link = container->m_link;
    container->m_viewContext->d->writer = std::move(writer);
    return container;
}

PersistentContainer::~PersistentContainer()
{
    if (m_link) {
        // From now on background saves are not merged; blocks already queued or running finish
        // first, since they may still post to the view context. A fold of the log stops at once.
        m_link->closing = true;
        std::unique_lock lock(m_link->mutex);
        m_link->container = nullptr;
        m_link->idle.wait(lock, [this] { return m_link->blocks == 0; });
        lock.unlock();
        detail::waitForFolds(*m_link);
        // What the view context was asked to save and had not written yet is written now: nothing will
        // take a write of it back once the container is gone.
        m_viewContext->d->saveWhatWasAsked();
    }
    // The view context goes first: its objects lose their context before the connection closes. The
    // connection its writes used closes with it, whoever still holds the writer's share.
    if (const auto& writer = m_viewContext->d->writer) {
        std::lock_guard lock(writer->mutex);
        writer->connection.reset();
    }
    m_viewContext.reset();
}

const Model& PersistentContainer::model() const
{
    return *m_schema->model;
}

std::shared_ptr<Context> PersistentContainer::newBackgroundContext(BackgroundUse use)
{
    Q_ASSERT_X(foundation::isOnMainThread(), "newBackgroundContext", "made on the main thread");
    // Its last owner may be a job on a worker: the context goes back to the thread it belongs to,
    // where its object may be destroyed and its connection closed without racing anyone.
    auto context = std::shared_ptr<Context>(
        new Context(Context::Kind::Background, m_schema, nullptr), [](Context* made) {
            if (foundation::isOnMainThread())
                delete made;
            else
                foundation::detail::postToMain([made] { delete made; });
        });
    context->d->link = m_link;
    context->d->use = use;
    StoreError failure;
    auto connection = Connection::open(m_connectionUri, kWorkerBusyWait, &failure);
    if (connection && configureConnection(*connection, isInMemory(), &failure)) {
        connection->commitsAskForFolds(m_link);
        context->d->connection = std::move(connection);
    } else
        context->d->connectionError = failure;
    return context;
}

LogFold PersistentContainer::foldLog(std::chrono::steady_clock::time_point until, StoreError* error)
{
    if (isInMemory())
        return LogFold::Whole;
    return detail::foldLog(*m_link, until, true, error);
}

DataFileAlone PersistentContainer::dataFileAlone() const
{
    if (isInMemory())
        return DataFileAlone::Whole;
    return detail::dataFileAlone(*m_link);
}

void PersistentContainer::foldLogInBackground()
{
    Q_ASSERT_X(foundation::isOnMainThread(), "foldLogInBackground", "asked on the main thread");
    detail::requestFold(m_link);
}

void PersistentContainer::setBlockHookForTesting(std::function<void(Context&)> hook)
{
    std::lock_guard lock(m_link->mutex);
    m_link->blockHook = std::move(hook);
}

void PersistentContainer::setWriteHookForTesting(std::function<void(Context&)> hook)
{
    std::lock_guard lock(m_link->mutex);
    m_link->writeHook = std::move(hook);
}

void PersistentContainer::enqueueMerge(std::shared_ptr<MergeBatch> batch)
{
    {
        std::lock_guard lock(m_mergeMutex);
        m_pendingMerges.push_back(std::move(batch));
    }
    // Waiting callers merge before they go on; this covers saves nobody waits for.
    QMetaObject::invokeMethod(
        m_viewContext.get(), [this] { mergePendingIntoViewContext(); }, Qt::QueuedConnection);
}

void PersistentContainer::mergePendingIntoViewContext()
{
    std::vector<std::shared_ptr<MergeBatch>> batches;
    {
        std::lock_guard lock(m_mergeMutex);
        batches.swap(m_pendingMerges);
    }
    for (const auto& batch : batches) {
        m_viewContext->d->finishWriteCommittedBefore(batch->committedAt);
        // Held while the merge is announced, so that listeners find the new rows in memory.
        const auto inserted = m_viewContext->d->applyMerge(*batch);
        Q_EMIT m_viewContext->didMergeChanges(batch->changes);
    }
}

} // namespace velmora::store
