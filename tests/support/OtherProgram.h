#pragma once

// Programs that use it link SQLite.

#include <QString>

#include <sqlite3.h>

namespace velmora::test {

// Another program of the user's with the store file open on a connection of its own, as the sqlite3
// shell or a backup tool has it, holding the file's lock until it lets go (or is destroyed).
class OtherProgram {
public:
    enum class Holds {
        // A transaction that writes (BEGIN IMMEDIATE): readers go on, writers wait.
        Writes,
        // Exclusive locking (PRAGMA locking_mode = EXCLUSIVE): nobody else reads or writes the file.
        Everything,
    };

    OtherProgram(const QString& path, Holds holds)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return;
        m_holds = holds == Holds::Writes ? exec("BEGIN IMMEDIATE")
                                         : exec("PRAGMA locking_mode = EXCLUSIVE") && exec("BEGIN EXCLUSIVE")
                && exec("SELECT COUNT(*) FROM sqlite_master");
    }
    ~OtherProgram()
    {
        letGo();
        sqlite3_close(m_db);
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    // Whether it took the lock; SQLite's message when it could not.
    bool holds() const { return m_holds; }
    QString error() const { return QString::fromUtf8(sqlite3_errmsg(m_db)); }

    // Ends its transaction, writing nothing, and closes the file.
    void letGo()
    {
        if (m_holds)
            exec("ROLLBACK");
        m_holds = false;
        sqlite3_close(m_db);
        m_db = nullptr;
    }

private:
    bool exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    sqlite3* m_db = nullptr;
    bool m_holds = false;
};

} // namespace velmora::test
