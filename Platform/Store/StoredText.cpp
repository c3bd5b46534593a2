/*
 * Reads one text attribute of a saved object straight from its SQLite cell, handing it to a
 * callback in bounded pieces. The request is checked against the schema and the connection first;
 * a small SELECT then tells a missing row from a row without a value, and only after that is a
 * blob handle opened on the cell. Each failure returns nullopt.
 */
#include "Platform/Store/Context.h"
#include "Platform/Store/Store_p.h"

#include <sqlite3.h>

#include <algorithm>

namespace velmora::store {

using namespace detail;

// Returns the value's full size in bytes, even when the callback stops early by returning false.
// With pieceBytes of zero or less, or an empty callback, nothing is read and only the size comes
// back.
std::optional<qint64> Context::readStoredText(const ObjectID& id, const QString& attribute, qint64 pieceBytes,
    const std::function<bool(QByteArrayView piece)>& piece, StoreError* error)
{
    const auto failed = [error](QString description) -> std::optional<qint64> {
        if (error)
            *error = StoreError { std::move(description), {} };
        return std::nullopt;
    };
    const EntityInfo* entity = d->schema->entity(id.entityName());
    if (!entity || id.isTemporary())
        return failed(QStringLiteral("no stored object %1").arg(id.toString()));
    const auto& attributes = entity->desc->attributes;
    const bool isText = std::any_of(attributes.begin(), attributes.end(), [&](const auto& description) {
        return description.name == attribute && description.type == AttributeType::Text;
    });
    if (!isText)
        return failed(QStringLiteral("%1 has no text attribute %2").arg(id.entityName(), attribute));
    if (!d->connection)
        return failed(QStringLiteral("the context has no store"));
    // typeof() reads the row's header alone, never the value: whether there is a row, and a value.
    const QString sql
        = QStringLiteral("SELECT typeof(%1) FROM %2 WHERE Z_PK = ?").arg(quoted(attribute), entity->table);
    sqlite3_stmt* statement = d->connection->prepare(sql, error);
    if (!statement)
        return std::nullopt;
    StatementScope scope { statement };
    sqlite3_bind_int64(statement, 1, id.primaryKey());
    const int stepped = sqlite3_step(statement);
    if (stepped == SQLITE_DONE)
        return failed(QStringLiteral("no stored object %1").arg(id.toString()));
    if (stepped != SQLITE_ROW) {
        if (error)
            *error = d->connection->lastError(sql);
        return std::nullopt;
    }
    const QByteArray type(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    // A NULL or numeric value counts as empty text; sqlite3_blob_open would refuse it with an
    // error.
    if (type != "text" && type != "blob")
        return qint64(0);
    // The value's own pages, as far as they are read: SQLite's incremental reading, which takes a text
    // as it takes a blob.
    sqlite3* db = d->connection->handle();
    sqlite3_blob* blob = nullptr;
    const QByteArray table = entity->desc->name.toUtf8();
    const QByteArray column = attribute.toUtf8();
    if (sqlite3_blob_open(db, "main", table.constData(), column.constData(), id.primaryKey(), 0, &blob)
        != SQLITE_OK) {
        // The message is copied before the close, which may overwrite the connection's error text.
        const QString why = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_blob_close(blob);
        return failed(why);
    }
    const qint64 size = sqlite3_blob_bytes(blob);
    if (pieceBytes > 0 && piece) {
        // With 10 bytes stored and pieceBytes 4, the pieces are 4, 4 and 2 bytes. Cuts ignore
        // character boundaries, so a UTF-8 sequence may span two pieces.
        QByteArray buffer(int(std::min(pieceBytes, size)), Qt::Uninitialized);
        for (qint64 at = 0; at < size;) {
            const int length = int(std::min<qint64>(buffer.size(), size - at));
            if (sqlite3_blob_read(blob, buffer.data(), length, int(at)) != SQLITE_OK) {
                const QString why = QString::fromUtf8(sqlite3_errmsg(db));
                sqlite3_blob_close(blob);
                return failed(why);
            }
            at += length;
            // The view points into the buffer the next read overwrites, so it holds only during
            // the call.
            if (!piece(QByteArrayView(buffer.constData(), length)))
                break;
        }
    }
    sqlite3_blob_close(blob);
    return size;
}

} // namespace velmora::store
