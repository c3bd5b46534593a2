#pragma once

// The store's data file as a backup, a sync or a user who moves that one file takes it: without the
// write-ahead log and index beside it. Programs that use it link SQLite.

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sqlite3.h>

namespace velmora::test {

// Copies the data file at `path`, and nothing beside it, into `folder`; the copy's path, or empty when
// it could not be copied. Another program copies it, as a backup would: a descriptor of this process on
// the data file, once closed, would drop the locks SQLite holds on it here.
inline QString copyDataFileAlone(const QString& path, const QString& folder)
{
    const QString copy = folder + QLatin1Char('/') + QFileInfo(path).fileName();
    QFile::remove(copy);
    for (const char* suffix : { "-wal", "-shm" })
        QFile::remove(copy + QLatin1String(suffix));
    return QProcess::execute(QStringLiteral("cp"), { QStringLiteral("--"), path, copy }) == 0 ? copy
                                                                                              : QString();
}

// How many rows `table` has in the store file at `path`, read with SQLite itself; -1 when the file or
// the table cannot be read.
inline qint64 rowsInFile(const QString& path, const char* table)
{
    sqlite3* db = nullptr;
    qint64 rows = -1;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const QByteArray sql = QByteArray("SELECT count(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

// What SQLite's integrity check says of the store file at `path`: "ok" for a whole file, else its
// findings (or why the file cannot be read), one a line.
inline QString integrityOf(const QString& path)
{
    sqlite3* db = nullptr;
    QStringList findings;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
                findings << QString::fromUtf8(
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        if (rc != SQLITE_DONE)
            findings << QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(statement);
    } else {
        findings << QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_close(db);
    return findings.join(QLatin1Char('\n'));
}

// The size of the write-ahead log beside the data file at `path`: 0 when there is none.
inline qint64 logSize(const QString& path)
{
    return QFileInfo(path + QStringLiteral("-wal")).size();
}

} // namespace velmora::test
