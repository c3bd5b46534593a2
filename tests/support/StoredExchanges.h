#pragma once

// The exchanges as the store file holds them, read with SQLite itself, so a test sees what reached
// the disk rather than what a context remembers; and writes as another program would make them.
// Programs that use it link SQLite.

#include <QString>

#include <sqlite3.h>

#include <optional>
#include <vector>

namespace velmora::test {

struct StoredExchange {
    QString prompt;
    QString response;
    std::optional<QString> failure;
};

// Oldest first; empty when the file cannot be opened.
inline std::vector<StoredExchange> exchangesInFile(const QString& path)
{
    std::vector<StoredExchange> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT prompt_, response_, failure_ FROM GPTAnswer ORDER BY timestamp_", -1,
        &statement, nullptr);
    auto text = [&](int column) {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
    };
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        rows.push_back({ text(0), text(1),
            sqlite3_column_type(statement, 2) == SQLITE_NULL ? std::nullopt : std::optional(text(2)) });
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// Runs `sql` on the store file with a connection of its own, as another writer of the file does (a
// second instance, the user's own sqlite3), waiting up to 30 s for the write lock. Empty, or SQLite's
// message.
inline QString writeAsAnotherWriter(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const QString message = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        return message;
    }
    sqlite3_busy_timeout(db, 30000);
    char* error = nullptr;
    QString message;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
        message = QString::fromUtf8(error ? error : "failed");
    sqlite3_free(error);
    sqlite3_close(db);
    return message;
}

} // namespace velmora::test
