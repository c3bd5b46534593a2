#include "Platform/Store/Store_p.h"

#include "Platform/Store/PersistentContainer.h"

#include "Platform/Foundation/ProcessEnd.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora::store::detail {

namespace {

// A test's slow disk (PersistentContainer::setFileWriteHookForTesting, setFileSyncHookForTesting,
// setFileReadHookForTesting).
std::atomic<void (*)()> g_fileWriteHook { nullptr };
std::atomic<void (*)(bool)> g_fileSyncHook { nullptr };
std::atomic<void (*)()> g_fileReadHook { nullptr };

// What is committed is in the write-ahead log, which belongs to the data file: every connection reads
// it. A commit that leaves it this long (SQLite's own measure, 1000 pages) has it folded into the data
// file on a general worker, and the log emptied: users copy, back up and move the data file alone.
constexpr int kFoldLogPages = 1000;

// The store's files go through a thin layer over the system's VFS that counts each write as progress
// of the program's end: a long answer written to a slow disk (a USB stick, a network home) goes on
// writing page after page, and the end's bound must not cut it as though it hung, while a disk that
// stopped answering still ends it. SQLite's own progress handler is no measure of that: one long text
// is a single step of its program, however many pages it writes. Nor is it called while a checkpoint
// copies the log into the data file: each page written tells a fold whether its time is up. A fold's own
// pages and syncs are not the end's progress: the end waits for no fold past its fold budget.
struct ProgressFile {
    sqlite3_file base;
    sqlite3_file* real; // the system's file, allocated right behind this one
    bool dataFile; // the store's data file, not its log
};

sqlite3_vfs* systemVfs(sqlite3_vfs* vfs)
{
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

sqlite3_file* realFile(sqlite3_file* file)
{
    return reinterpret_cast<ProgressFile*>(file)->real;
}

const sqlite3_io_methods& realMethods(sqlite3_file* file)
{
    return *realFile(file)->pMethods;
}

int progressClose(sqlite3_file* file)
{
    return realMethods(file).xClose(realFile(file));
}
int progressRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    if (const auto hook = g_fileReadHook.load(std::memory_order_relaxed))
        hook();
    return realMethods(file).xRead(realFile(file), buffer, amount, offset);
}
int progressWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    const bool folding = noteFoldWrites();
    if (const auto hook = g_fileWriteHook.load(std::memory_order_relaxed))
        hook();
    const int rc = realMethods(file).xWrite(realFile(file), buffer, amount, offset);
    if (!folding)
        foundation::noteEndProgress();
    noteFoldProgress();
    return rc;
}
int progressTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    return realMethods(file).xTruncate(realFile(file), size);
}
int progressSync(sqlite3_file* file, int flags)
{
    const bool dataFile = reinterpret_cast<ProgressFile*>(file)->dataFile;
    const bool folding = noteFoldSyncs(dataFile);
    if (const auto hook = g_fileSyncHook.load(std::memory_order_relaxed))
        hook(dataFile);
    const int rc = realMethods(file).xSync(realFile(file), flags);
    if (!folding)
        foundation::noteEndProgress();
    noteFoldProgress();
    return rc;
}
int progressFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    return realMethods(file).xFileSize(realFile(file), size);
}
int progressLock(sqlite3_file* file, int lock)
{
    return realMethods(file).xLock(realFile(file), lock);
}
int progressUnlock(sqlite3_file* file, int lock)
{
    return realMethods(file).xUnlock(realFile(file), lock);
}
int progressCheckReservedLock(sqlite3_file* file, int* out)
{
    return realMethods(file).xCheckReservedLock(realFile(file), out);
}
int progressFileControl(sqlite3_file* file, int op, void* argument)
{
    if (op == SQLITE_FCNTL_CKPT_START)
        noteFoldCopies();
    else if (op == SQLITE_FCNTL_CKPT_DONE)
        noteFoldCopied();
    return realMethods(file).xFileControl(realFile(file), op, argument);
}
int progressSectorSize(sqlite3_file* file)
{
    return realMethods(file).xSectorSize(realFile(file));
}
int progressDeviceCharacteristics(sqlite3_file* file)
{
    return realMethods(file).xDeviceCharacteristics(realFile(file));
}
int progressShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** mapped)
{
    return realMethods(file).xShmMap(realFile(file), region, size, extend, mapped);
}
int progressShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    return realMethods(file).xShmLock(realFile(file), offset, n, flags);
}
void progressShmBarrier(sqlite3_file* file)
{
    realMethods(file).xShmBarrier(realFile(file));
}
int progressShmUnmap(sqlite3_file* file, int deleteFlag)
{
    return realMethods(file).xShmUnmap(realFile(file), deleteFlag);
}
int progressFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer)
{
    return realMethods(file).xFetch(realFile(file), offset, amount, pointer);
}
int progressUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer)
{
    return realMethods(file).xUnfetch(realFile(file), offset, pointer);
}

// One table per version of the system's files: SQLite looks at the version before it uses the shared
// memory (write-ahead logging) and memory-mapped calls.
constexpr sqlite3_io_methods progressMethods(int version)
{
    return { version, progressClose, progressRead, progressWrite, progressTruncate, progressSync,
        progressFileSize, progressLock, progressUnlock, progressCheckReservedLock, progressFileControl,
        progressSectorSize, progressDeviceCharacteristics, progressShmMap, progressShmLock,
        progressShmBarrier, progressShmUnmap, progressFetch, progressUnfetch };
}
constexpr sqlite3_io_methods kProgressMethods[]
    = { progressMethods(1), progressMethods(2), progressMethods(3) };

int progressOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    auto* wrapper = reinterpret_cast<ProgressFile*>(file);
    wrapper->base.pMethods = nullptr;
    wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
    wrapper->dataFile = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    sqlite3_vfs* system = systemVfs(vfs);
    const int rc = system->xOpen(system, name, wrapper->real, flags, outFlags);
    if (wrapper->real->pMethods) {
        const int version = std::clamp(wrapper->real->pMethods->iVersion, 1, 3);
        wrapper->base.pMethods = &kProgressMethods[version - 1];
    }
    return rc;
}

int progressDelete(sqlite3_vfs* vfs, const char* name, int syncDirectory)
{
    return systemVfs(vfs)->xDelete(systemVfs(vfs), name, syncDirectory);
}
int progressAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out)
{
    return systemVfs(vfs)->xAccess(systemVfs(vfs), name, flags, out);
}
int progressFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out)
{
    return systemVfs(vfs)->xFullPathname(systemVfs(vfs), name, size, out);
}
void* progressDlOpen(sqlite3_vfs* vfs, const char* name)
{
    return systemVfs(vfs)->xDlOpen(systemVfs(vfs), name);
}
void progressDlError(sqlite3_vfs* vfs, int size, char* out)
{
    systemVfs(vfs)->xDlError(systemVfs(vfs), size, out);
}
void (*progressDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void)
{
    return systemVfs(vfs)->xDlSym(systemVfs(vfs), handle, symbol);
}
void progressDlClose(sqlite3_vfs* vfs, void* handle)
{
    systemVfs(vfs)->xDlClose(systemVfs(vfs), handle);
}
int progressRandomness(sqlite3_vfs* vfs, int size, char* out)
{
    return systemVfs(vfs)->xRandomness(systemVfs(vfs), size, out);
}
int progressSleep(sqlite3_vfs* vfs, int microseconds)
{
    return systemVfs(vfs)->xSleep(systemVfs(vfs), microseconds);
}
int progressCurrentTime(sqlite3_vfs* vfs, double* now)
{
    return systemVfs(vfs)->xCurrentTime(systemVfs(vfs), now);
}
int progressGetLastError(sqlite3_vfs* vfs, int size, char* out)
{
    return systemVfs(vfs)->xGetLastError ? systemVfs(vfs)->xGetLastError(systemVfs(vfs), size, out) : 0;
}
int progressCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now)
{
    return systemVfs(vfs)->xCurrentTimeInt64(systemVfs(vfs), now);
}

// Registered once, over whatever VFS is the default then; its name for sqlite3_open_v2, or null when
// there is no default to build on.
const char* progressVfsName()
{
    static sqlite3_vfs vfs {};
    static std::once_flag registered;
    std::call_once(registered, [] {
        sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
        // The calls of version 2 and later are only forwarded where the system's VFS has them.
        if (!system || system->iVersion < 2)
            return;
        vfs.iVersion = 2;
        vfs.szOsFile = int(sizeof(ProgressFile)) + system->szOsFile;
        vfs.mxPathname = system->mxPathname;
        vfs.zName = "velmora-progress";
        vfs.pAppData = system;
        vfs.xOpen = progressOpen;
        vfs.xDelete = progressDelete;
        vfs.xAccess = progressAccess;
        vfs.xFullPathname = progressFullPathname;
        vfs.xDlOpen = progressDlOpen;
        vfs.xDlError = progressDlError;
        vfs.xDlSym = progressDlSym;
        vfs.xDlClose = progressDlClose;
        vfs.xRandomness = progressRandomness;
        vfs.xSleep = progressSleep;
        vfs.xCurrentTime = progressCurrentTime;
        vfs.xGetLastError = progressGetLastError;
        vfs.xCurrentTimeInt64 = progressCurrentTimeInt64;
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
            vfs.zName = nullptr;
    });
    return vfs.zName;
}

} // namespace

QString quoted(const QString& identifier)
{
    QString escaped = identifier;
    escaped.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

std::unique_ptr<Connection> Connection::open(
    const QString& uri, std::chrono::milliseconds busyWait, StoreError* error)
{
    auto connection = std::unique_ptr<Connection>(new Connection);
    // Each connection is used by one thread at a time, so SQLite's own mutexes are not needed. A store
    // in memory names its own VFS in its URI, which goes before this one.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(uri.toUtf8().constData(), &connection->m_db, flags, progressVfsName());
    if (rc != SQLITE_OK) {
        if (error) {
            *error = connection->m_db ? connection->lastError({})
                                      : StoreError { QString::fromUtf8(sqlite3_errstr(rc)), {} };
            error->userInfo.insert(QStringLiteral("sqliteCode"), rc);
        }
        return nullptr;
    }
    sqlite3_extended_result_codes(connection->m_db, 1);
    // Every fold of the log is ours (LogFold.cpp), never on the committing thread and always within its
    // time: SQLite's own folds run on the committing thread, as long as they take, and the last
    // connection to close would fold the log as it closes. Our hook takes the place of SQLite's.
    sqlite3_db_config(connection->m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_wal_hook(connection->m_db, &Connection::afterCommit, nullptr);
    connection->setBusyWait(busyWait);
    return connection;
}

void Connection::commitsAskForFolds(std::shared_ptr<ContainerLink> link)
{
    m_foldsFor = std::move(link);
    sqlite3_wal_hook(m_db, &Connection::afterCommit, m_foldsFor.get());
}

// After every commit, on the committing thread, which may be the main thread: a long log is folded
// elsewhere.
int Connection::afterCommit(void* link, sqlite3*, const char*, int logPages)
{
    if (!link)
        return SQLITE_OK;
    noteCommit(*static_cast<ContainerLink*>(link));
    if (logPages >= kFoldLogPages)
        requestFold(static_cast<ContainerLink*>(link)->shared_from_this());
    return SQLITE_OK;
}

void Connection::setBusyWait(std::chrono::milliseconds busyWait)
{
    m_busyWait = std::max(busyWait, std::chrono::milliseconds::zero());
    // No handler at all for no wait, as sqlite3_busy_timeout(0) has it: SQLite then never calls one.
    if (m_busyWait.count() == 0)
        sqlite3_busy_handler(m_db, nullptr, nullptr);
    else
        sqlite3_busy_handler(m_db, &Connection::waitWhileBusy, this);
}

// SQLite's own busy timeout, counted: the same growing sleeps, until the wait is spent.
int Connection::waitWhileBusy(void* data, int count)
{
    auto* connection = static_cast<Connection*>(data);
    ++connection->m_busyHandlerCalls;
    // A fold gives up waiting once its time is up: another program's lock or reader keeps it no longer.
    if (foldStopsWaiting(connection->m_db))
        return 0;
    static constexpr int kDelays[] = { 1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100 };
    constexpr int kSteps = int(std::size(kDelays));
    qint64 waited = 0;
    for (int i = 0; i < std::min(count, kSteps); ++i)
        waited += kDelays[i];
    if (count >= kSteps)
        waited += qint64(count - kSteps) * kDelays[kSteps - 1];
    const qint64 delay = std::min<qint64>(
        count < kSteps ? kDelays[count] : kDelays[kSteps - 1], connection->m_busyWait.count() - waited);
    if (delay <= 0)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return 1;
}

Connection::~Connection()
{
    for (auto* statement : std::as_const(m_statements))
        sqlite3_finalize(statement);
    if (m_db)
        sqlite3_close_v2(m_db);
}

sqlite3_stmt* Connection::prepare(const QString& sql, StoreError* error)
{
    if (auto* cached = m_statements.value(sql)) {
        return cached;
    }
    sqlite3_stmt* statement = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_prepare_v3(
            m_db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr)
        != SQLITE_OK) {
        if (error)
            *error = lastError(sql);
        return nullptr;
    }
    m_statements.insert(sql, statement);
    return statement;
}

bool Connection::exec(const QString& sql, StoreError* error)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        if (error)
            *error = lastError(sql);
        sqlite3_free(message);
        return false;
    }
    return true;
}

int Connection::traceStatement(unsigned type, void* self, void*, void* sql)
{
    if (type == SQLITE_TRACE_STMT) {
        const auto* text = static_cast<const char*>(sql);
        // Statements inside a trigger come as comments; ours have none.
        if (text && !(text[0] == '-' && text[1] == '-'))
            static_cast<Connection*>(self)->m_trace(QString::fromUtf8(text));
    }
    return 0;
}

void Connection::setTrace(std::function<void(const QString&)> trace)
{
    m_trace = std::move(trace);
    sqlite3_trace_v2(
        m_db, m_trace ? SQLITE_TRACE_STMT : 0, m_trace ? &Connection::traceStatement : nullptr, this);
}

StoreError Connection::lastError(const QString& sql) const
{
    StoreError error;
    error.description = QString::fromUtf8(sqlite3_errmsg(m_db));
    error.userInfo.insert(QStringLiteral("sqliteCode"), sqlite3_extended_errcode(m_db));
    if (!sql.isEmpty())
        error.userInfo.insert(QStringLiteral("sql"), sql);
    return error;
}

std::shared_ptr<const Schema> Schema::build(std::shared_ptr<const Model> model, StoreError* error)
{
    auto fail = [error](const QString& why) -> std::shared_ptr<const Schema> {
        if (error)
            *error = StoreError { why, {} };
        return nullptr;
    };
    auto schema = std::make_shared<Schema>();
    schema->model = model;
    const auto& entities = model->entities;
    schema->entities.resize(entities.size());
    for (size_t i = 0; i < entities.size(); ++i) {
        auto& info = schema->entities[i];
        info.index = int(i);
        info.desc = &entities[i];
        info.attributeCount = int(entities[i].attributes.size());
        info.relationshipCount = int(entities[i].relationships.size());
        if (info.attributeCount + info.relationshipCount > 64)
            return fail(QStringLiteral("entity %1 has more than 64 attributes and relationships")
                            .arg(info.desc->name));
        info.table = quoted(entities[i].name);
    }
    for (auto& info : schema->entities) {
        QStringList columns { QStringLiteral("Z_PK") };
        for (const auto& attribute : info.desc->attributes)
            columns << quoted(attribute.name);
        for (const auto& relationship : info.desc->relationships) {
            const auto* destination = model->entity(relationship.destination);
            if (!destination)
                return fail(QStringLiteral("relationship %1.%2 names an unknown entity %3")
                                .arg(info.desc->name, relationship.name, relationship.destination));
            const int destinationIndex = int(destination - entities.data());
            info.destination.push_back(destinationIndex);
            info.relColumn.push_back(quoted(relationship.name));
            columns << quoted(relationship.name);
            auto& target = schema->entities[size_t(destinationIndex)];
            target.inbound.emplace_back(info.index, int(info.destination.size() - 1));
            if (relationship.orderedInverse.isEmpty()) {
                info.inverseSlot.push_back(-1);
                info.orderColumn.push_back({});
            } else {
                info.inverseSlot.push_back(int(target.orderedToMany.size()));
                target.orderedToMany.push_back(
                    { relationship.orderedInverse, info.index, int(info.destination.size() - 1) });
                info.orderColumn.push_back(quoted(QStringLiteral("Z_FOK_") + relationship.name));
            }
        }
        for (const auto& column : info.orderColumn) {
            if (!column.isEmpty())
                columns << column;
        }
        info.selectList = columns.join(QStringLiteral(", "));
        info.allAttributes
            = info.attributeCount == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << info.attributeCount) - 1;
    }
    return schema;
}

QString EntityInfo::selectListOf(std::uint64_t attributes) const
{
    if ((attributes & allAttributes) == allAttributes)
        return selectList;
    QStringList columns { QStringLiteral("Z_PK") };
    for (int i = 0; i < attributeCount; ++i) {
        if (attributes & (std::uint64_t(1) << i))
            columns << quoted(desc->attributes[size_t(i)].name);
    }
    for (const auto& column : relColumn)
        columns << column;
    for (const auto& column : orderColumn) {
        if (!column.isEmpty())
            columns << column;
    }
    return columns.join(QStringLiteral(", "));
}

const EntityInfo* Schema::entity(const QString& name) const
{
    for (const auto& info : entities) {
        if (info.desc->name == name)
            return &info;
    }
    return nullptr;
}

} // namespace velmora::store::detail

namespace velmora::store {

void PersistentContainer::setFileWriteHookForTesting(void (*hook)())
{
    detail::g_fileWriteHook = hook;
}

void PersistentContainer::setFileSyncHookForTesting(void (*hook)(bool dataFile))
{
    detail::g_fileSyncHook = hook;
}

void PersistentContainer::setFileReadHookForTesting(void (*hook)())
{
    detail::g_fileReadHook = hook;
}

} // namespace velmora::store
