#include "Velmora/Storage/StoreOpenFailure.h"

#include "Platform/Foundation/Localizer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>
#include <sys/statvfs.h>

namespace velmora::storage {

namespace {

StoreOpenFailureHandler& handlerSlot()
{
    static StoreOpenFailureHandler handler;
    return handler;
}

QString reasonKey(StoreOpenFailure::Reason reason)
{
    switch (reason) {
    case StoreOpenFailure::Reason::NewerVersion:
        return QStringLiteral("store_open_failed_newer_format");
    case StoreOpenFailure::Reason::NotReadable:
        return QStringLiteral("store_open_failed_unreadable_format");
    case StoreOpenFailure::Reason::DiskFull:
        return QStringLiteral("store_open_failed_disk_full_format");
    case StoreOpenFailure::Reason::InUse:
        return QStringLiteral("store_open_failed_in_use_format");
    case StoreOpenFailure::Reason::Damaged:
        break;
    }
    return QStringLiteral("store_open_failed_damaged_format");
}

// Less room than a store needs to open its log and index (a few pages each): as good as none.
constexpr qint64 kNearlyFullBytes = 1024 * 1024;

// Whether the disk that holds `path` (or would: the folder may be what could not be made) is full,
// for this user.
bool diskIsFull(const QString& path)
{
    QFileInfo folder(QFileInfo(path).absolutePath());
    while (!folder.exists() && !folder.isRoot())
        folder = QFileInfo(folder.absolutePath());
    struct statvfs info { };
    if (::statvfs(QFile::encodeName(folder.absoluteFilePath()).constData(), &info) != 0)
        return false;
    const bool noInodes = info.f_files > 0 && info.f_favail == 0;
    return noInodes || qint64(info.f_bavail) * qint64(info.f_frsize) < kNearlyFullBytes;
}

// What the messages name: the file and why, and for those that ask the user to move it, its name and
// its folder. Its write-ahead log and index are named after it and belong to it: a data file moved
// alone lacks what its log still held, and a store started afresh deletes an old log it finds beside.
QVariantList messageArguments(const StoreOpenFailure& failure)
{
    const QFileInfo file(failure.path);
    return { failure.path, failure.error.description, file.fileName(),
        QDir::toNativeSeparators(file.absolutePath()) };
}

} // namespace

StoreOpenFailure StoreOpenFailure::classify(const QString& path, const store::StoreError& error)
{
    StoreOpenFailure failure { path, Reason::Damaged, error };
    if (error.userInfo.contains(QStringLiteral("schemaVersion"))) {
        failure.reason = Reason::NewerVersion;
        return failure;
    }
    bool hasCode = false;
    const int code = error.userInfo.value(QStringLiteral("sqliteCode")).toInt(&hasCode) & 0xff;
    if (hasCode) {
        switch (code) {
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_AUTH:
        case SQLITE_LOCKED:
            failure.reason = Reason::NotReadable;
            break;
        case SQLITE_BUSY:
            // Whatever the disk: the lock is what keeps the store out of reach.
            failure.reason = Reason::InUse;
            return failure;
        case SQLITE_FULL:
            failure.reason = Reason::DiskFull;
            break;
        default:
            break;
        }
    } else if (error.description.startsWith(QLatin1String("Cannot create the folder"))) {
        failure.reason = Reason::NotReadable;
    }
    // On a full disk SQLite says "disk I/O error" or "unable to open" when its log cannot grow, and a
    // new store cannot even turn its log on: what the user can do is free space, not check permissions
    // or move the file away. Only a file that is no database at all is damaged whatever the disk.
    const bool notADatabase = hasCode && (code == SQLITE_NOTADB || code == SQLITE_CORRUPT);
    if (!notADatabase && diskIsFull(path))
        failure.reason = Reason::DiskFull;
    return failure;
}

QString StoreOpenFailure::title() const
{
    return foundation::L(QStringLiteral("store_open_failed_title"));
}

QString StoreOpenFailure::message() const
{
    return foundation::LF(reasonKey(reason), messageArguments(*this));
}

QString StoreOpenFailure::logLine() const
{
    // The report may offer to try again; the line must not, as nobody may be there to choose.
    const QString key
        = reason == Reason::InUse ? QStringLiteral("store_open_failed_in_use_log_format") : reasonKey(reason);
    QString text = foundation::Localizer::shared().localized(key, QStringLiteral("en"));
    text = foundation::Localizer::substitute(text, messageArguments(*this));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("velmora: ") + text.simplified();
}

void setStoreOpenFailureHandler(StoreOpenFailureHandler handler)
{
    handlerSlot() = std::move(handler);
}

const StoreOpenFailureHandler& storeOpenFailureHandler()
{
    return handlerSlot();
}

} // namespace velmora::storage
