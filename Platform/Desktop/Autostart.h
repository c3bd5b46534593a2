#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace velmora::desktop {

// What a desktop session starts when the user logs in: one XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<id>.desktop) that every Freedesktop-compliant session honours.
struct AutostartEntry {
    QString id; // file name without ".desktop"; letters, digits, '-', '_' and '.'
    QString name;
    QString comment;
    QString executable; // absolute path of the program to start
};

class AutostartError : public std::runtime_error {
public:
    enum class Kind {
        InvalidEntry, // an id or a path that cannot be written as a valid entry
        CreateFolder,
        Write,
    };
    // `errorCode`: the system's errno behind a folder or write failure, 0 when there is none.
    AutostartError(Kind kind, QString path, QString detail, int errorCode = 0);

    Kind kind() const { return m_kind; }
    QString path() const { return m_path; }
    int errorCode() const { return m_errorCode; }
    // The folder or the entry could not be written for lack of space (or of quota).
    bool isDiskFull() const;
    QString localizedDescription() const;

private:
    Kind m_kind;
    QString m_path;
    QString m_detail;
    int m_errorCode;
};

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when the variable is unset, empty or relative
// (the base directory specification says to ignore a relative value).
QString autostartDirectory();

// Where the entry of that id lives.
QString autostartEntryPath(const QString& id);

// The entry as the desktop session reads it.
QByteArray autostartEntryContents(const AutostartEntry& entry);

// One argument of an Exec line: quoted, with the characters that the Desktop Entry specification
// reserves escaped, so that paths with blanks, quotes or '%' reach the program unchanged.
QString quoteExecArgument(const QString& argument);

// Writes the entry, replacing an earlier one atomically: an entry that cannot be written whole (a full
// disk) leaves the earlier one as it was. Throws AutostartError.
void installAutostartEntry(const AutostartEntry& entry);

// Removes the entry; a missing entry is no error. False when the entry is still there afterwards.
// Never throws.
bool removeAutostartEntry(const QString& id);

bool hasAutostartEntry(const QString& id);

} // namespace velmora::desktop
