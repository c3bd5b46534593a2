#include "Platform/Store/Store_p.h"

#include "Platform/Store/PersistentContainer.h"

#include "Platform/Foundation/ProcessEnd.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora::store::detail {

namespace {

// A test's slow disk (PersistentContainer::setFileWriteHookForTesting).
std::atomic<void (*)()> g_fileWriteHook { nullptr };
std::atomic<void (*)()> g_fileSyncHook { nullptr };

// What is committed is in the write-ahead log, which belongs to the data file: every connection reads
// it, and the next one to commit folds it into the data file once it holds this many pages (SQLite's
// own measure). Users copy, back up and move the data file alone, so the program's end folds the log
// within a budget of its own and the next start folds what that left (PersistentContainer::foldLog);
// meanwhile nothing is lost, the log only grows.
constexpr int kFoldLogPages = 1000;

using Clock = std::chrono::steady_clock;

// The pace of the disk under the store's files, as this run's writes and syncs of them measured it
// (a slow USB stick's or network home's included): their time per byte written. Older work weighs less
// as more is written, so the measure follows the disk as it is now, over its last megabyte or two.
class DiskPace {
public:
    void note(qint64 bytes, Clock::duration took)
    {
        std::lock_guard lock(m_mutex);
        m_bytes += double(bytes);
        m_nanoseconds += double(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
        if (m_bytes > kWindow) {
            m_bytes /= 2;
            m_nanoseconds /= 2;
        }
    }
    // How long writing `bytes` takes, syncs included; unknown before this run wrote anything.
    std::optional<Clock::duration> timeFor(qint64 bytes) const
    {
        std::lock_guard lock(m_mutex);
        if (m_bytes <= 0)
            return std::nullopt;
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(qint64(m_nanoseconds / m_bytes * double(bytes))));
    }

private:
    static constexpr double kWindow = 2.0 * 1024 * 1024;
    mutable std::mutex m_mutex;
    double m_bytes = 0;
    double m_nanoseconds = 0;
};
DiskPace g_diskPace;

// The fold of the log into the data file running on this thread, if any. SQLite's checkpoint copies
// the log's pages into the data file in the file's order and records how far it came only once it is
// through: stopped midway, it leaves the data file alone a mix of old and new pages, unreadable to a
// backup that takes that file without its log. So a fold stops only before it copies: while it waits
// for a lock, and after the log's sync that comes first, when its time is up, the program's end began
// (for a fold begun before it: the end folds on its own), or the disk proved too slow to copy the rest
// in time. Once it copies, it finishes; the end's bound still cuts a disk that stops answering.
struct Fold {
    sqlite3* db = nullptr;
    Clock::time_point until = Clock::time_point::max();
    bool stopsAtEnd = true;
    qint64 bytesToCopy = 0; // what is left in the log to copy, as far as it is known
    bool copying = false;
};
thread_local Fold t_fold;

bool foldTimeIsUp()
{
    return t_fold.db && ((t_fold.stopsAtEnd && foundation::endHasBegun()) || Clock::now() >= t_fold.until);
}

bool foldMustStop()
{
    return !t_fold.copying && foldTimeIsUp();
}

// Whether the fold, about to copy, would not be through in its time at the disk's pace.
bool foldOutlastsItsTime()
{
    if (!t_fold.db || t_fold.copying || t_fold.until == Clock::time_point::max())
        return false;
    const auto needs = g_diskPace.timeFor(t_fold.bytesToCopy);
    return t_fold.bytesToCopy > 0 && (!needs || Clock::now() + *needs > t_fold.until);
}

class FoldScope {
public:
    FoldScope(sqlite3* db, Clock::time_point until, bool stopsAtEnd, qint64 bytesToCopy)
        : m_previous(std::exchange(t_fold, Fold { db, until, stopsAtEnd, bytesToCopy, false }))
    {
    }
    ~FoldScope() { t_fold = m_previous; }
    FoldScope(const FoldScope&) = delete;
    FoldScope& operator=(const FoldScope&) = delete;

private:
    Fold m_previous;
};

// After every commit, on the committing thread (SQLite's write-ahead log hook). The commit stands
// whatever becomes of the fold, so this never reports a failure of its own.
int afterCommit(void*, sqlite3* db, const char* schema, int logPages)
{
    if (logPages < kFoldLogPages || foundation::endHasBegun())
        return SQLITE_OK;
    const FoldScope folding(db, Clock::time_point::max(), true, 0);
    // Passive: what readers still use of the log stays, for a later fold.
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

// The store's files go through a thin layer over the system's VFS that counts each write as progress
// of the program's end: a long answer written to a slow disk (a USB stick, a network home) goes on
// writing page after page, and the end's bound must not cut it as though it hung, while a disk that
// stopped answering still ends it. SQLite's own progress handler is no measure of that: one long text
// is a single step of its program, however many pages it writes.
struct ProgressFile {
    sqlite3_file base;
    sqlite3_file* real; // the system's file, allocated right behind this one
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
    return realMethods(file).xRead(realFile(file), buffer, amount, offset);
}
int progressWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    // A test's slow disk is part of the disk's pace.
    const auto started = Clock::now();
    if (const auto hook = g_fileWriteHook.load(std::memory_order_relaxed))
        hook();
    const int rc = realMethods(file).xWrite(realFile(file), buffer, amount, offset);
    g_diskPace.note(amount, Clock::now() - started);
    foundation::noteEndProgress();
    return rc;
}
int progressTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    return realMethods(file).xTruncate(realFile(file), size);
}
int progressSync(sqlite3_file* file, int flags)
{
    const auto started = Clock::now();
    if (const auto hook = g_fileSyncHook.load(std::memory_order_relaxed))
        hook();
    const int rc = realMethods(file).xSync(realFile(file), flags);
    g_diskPace.note(0, Clock::now() - started);
    foundation::noteEndProgress();
    // A fold syncs the log before it copies anything: the last moment it can still stop, before its
    // first page, which SQLite checks for.
    if (foldMustStop() || foldOutlastsItsTime())
        sqlite3_interrupt(t_fold.db);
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
    if (op == SQLITE_FCNTL_CKPT_START && t_fold.db)
        t_fold.copying = true;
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
    sqlite3_wal_hook(connection->m_db, afterCommit, nullptr);
    connection->setBusyWait(busyWait);
    return connection;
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
    if (t_fold.db == connection->m_db && foldTimeIsUp())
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
    if (!m_db)
        return;
    // The last connection to close folds the log into the data file, unless the program ends.
    if (foundation::endHasBegun())
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(m_db);
}

namespace {

// The log's frames not yet folded into the data file, from the log's shared index beside it: the
// index's header twice (48 bytes each; the log's frame count at its byte 16), then the count of frames
// folded (byte 96), in this machine's byte order. Read as SQLite reads it, without a lock: two copies
// that differ are a header being written meanwhile. Unknown when the index cannot be read so.
std::optional<qint64> unfoldedFrames(const QString& dataFile)
{
    QFile index(dataFile + QLatin1String("-shm"));
    if (!index.open(QIODevice::ReadOnly))
        return std::nullopt;
    constexpr qint64 kHeader = 48;
    constexpr qint64 kFolded = 96;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QByteArray start = index.read(kFolded + 4);
        if (start.size() < kFolded + 4)
            return std::nullopt;
        const auto at = [&start](qint64 offset) {
            quint32 value = 0;
            std::memcpy(&value, start.constData() + offset, sizeof value);
            return value;
        };
        const bool initialised = start.at(12) != 0;
        if (initialised && std::memcmp(start.constData(), start.constData() + kHeader, kHeader) == 0) {
            const quint32 frames = at(16);
            const quint32 folded = at(kFolded);
            return folded <= frames ? qint64(frames - folded) : qint64(0);
        }
        index.seek(0);
    }
    return std::nullopt;
}

} // namespace

std::optional<qint64> Connection::bytesToFold()
{
    const QString dataFile = QString::fromUtf8(sqlite3_db_filename(m_db, "main"));
    qint64 pageSize = 0;
    if (dataFile.isEmpty() || !queryPageSize(pageSize))
        return std::nullopt;
    if (const auto frames = unfoldedFrames(dataFile))
        return *frames * pageSize;
    // At most every frame the log's file holds, its header of 32 bytes and each frame's 24 aside.
    const qint64 logSize = QFileInfo(dataFile + QLatin1String("-wal")).size();
    return std::max<qint64>(logSize - 32, 0) / (pageSize + 24) * pageSize;
}

bool Connection::queryPageSize(qint64& pageSize)
{
    sqlite3_stmt* statement = prepare(QStringLiteral("PRAGMA page_size"), nullptr);
    if (!statement)
        return false;
    const bool read = sqlite3_step(statement) == SQLITE_ROW;
    pageSize = read ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_reset(statement);
    return read && pageSize > 0;
}

std::optional<std::chrono::steady_clock::duration> Connection::timeToFold()
{
    const auto bytes = bytesToFold();
    if (!bytes)
        return std::nullopt;
    if (*bytes == 0)
        return std::chrono::steady_clock::duration::zero();
    return g_diskPace.timeFor(*bytes);
}

int Connection::fold(
    int mode, std::chrono::steady_clock::time_point until, bool stopsAtEnd, int* logFrames, int* foldedFrames)
{
    // Unknown counts as something to copy.
    const qint64 bytes = bytesToFold().value_or(-1);
    const FoldScope folding(m_db, until, stopsAtEnd, bytes);
    // With nothing left to copy (the log only to be emptied) it goes on: its waits stop in time.
    if (bytes != 0 && foldMustStop())
        return SQLITE_INTERRUPT;
    return sqlite3_wal_checkpoint_v2(m_db, nullptr, mode, logFrames, foldedFrames);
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

void PersistentContainer::setFileSyncHookForTesting(void (*hook)())
{
    detail::g_fileSyncHook = hook;
}

} // namespace velmora::store
