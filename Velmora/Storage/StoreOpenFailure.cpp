#include "Velmora/Storage/StoreOpenFailure.h"

#include "Platform/Foundation/Localizer.h"

#include <sqlite3.h>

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
    case StoreOpenFailure::Reason::Damaged:
        break;
    }
    return QStringLiteral("store_open_failed_damaged_format");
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
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
            failure.reason = Reason::NotReadable;
            break;
        default:
            break;
        }
    } else if (error.description.startsWith(QLatin1String("Cannot create the folder"))) {
        failure.reason = Reason::NotReadable;
    }
    return failure;
}

QString StoreOpenFailure::title() const
{
    return foundation::L(QStringLiteral("store_open_failed_title"));
}

QString StoreOpenFailure::message() const
{
    return foundation::LF(reasonKey(reason), { path, error.description });
}

QString StoreOpenFailure::logLine() const
{
    QString text = foundation::Localizer::shared().localized(reasonKey(reason), QStringLiteral("en"));
    text = foundation::Localizer::substitute(text, { path, error.description });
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
