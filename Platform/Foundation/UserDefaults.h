#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "Platform/Foundation/FileSave.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::foundation {

// The user's settings: one JSON object in a file that a person can read and edit, keyed by the
// settings keys, rewritten atomically after changes, plus an in-memory registration domain of
// defaults that plain reads see while nothing is stored.
//
// Values keep their kind across a restart: texts are JSON strings, integers and doubles JSON
// numbers (a double is always written with a fraction or exponent), Booleans true/false, lists and
// dictionaries JSON arrays and objects; dates and raw data, which JSON lacks, are written as the
// tagged objects {"$date": "<ISO 8601 with milliseconds, UTC>"} and {"$data": "<base64>"}.
//
// The file is written by one writer thread of its own, so a change never waits for the disk;
// changes that arrive while a write runs go out together in the next one. flush() (and the
// destructor) waits until every change made so far is on disk or has failed to get there. A write
// that fails (a full disk) leaves the previous file whole; the settings live on in memory, the
// failure is reported once (writeFailure()), and the next change writes them all again.
//
// Safe to use from any thread. valueChanged is always delivered on the thread that owns the object
// (the main thread for standard()).
class UserDefaults : public QObject {
    Q_OBJECT
public:
    explicit UserDefaults(QString filePath, QObject* parent = nullptr);
    ~UserDefaults() override;

    // The settings of this user: $XDG_CONFIG_HOME/velmora/defaults.json.
    static UserDefaults& standard();
    // Forgets the shared instance; the next standard() reads the current environment again.
    static void resetStandardForTesting();

    QString filePath() const { return m_filePath; }

    // The stored value, else the registered default, else an invalid QVariant.
    QVariant object(const QString& key) const;
    bool hasStoredValue(const QString& key) const;
    // The keys that have a stored value (registered defaults not included).
    QStringList storedKeys() const;
    bool hasRegisteredDefault(const QString& key) const;

    QString string(const QString& key) const;
    qint64 integer(const QString& key) const;
    double doubleValue(const QString& key) const;
    bool boolean(const QString& key) const;
    QStringList stringArray(const QString& key) const;
    QVariantList array(const QString& key) const;
    QVariantMap dictionary(const QString& key) const;
    QByteArray data(const QString& key) const;
    QDateTime date(const QString& key) const;

    // Stores a value; an invalid QVariant removes the key.
    void set(const QString& key, const QVariant& value);
    void remove(const QString& key);

    // Adds values to the registration domain. They are never written to the file.
    void registerDefaults(const QVariantMap& defaults);

    // Returns once every change made before the call has been written (or its write failed).
    void flush();

    // Why the last write failed; nothing while the file holds every change that was written.
    std::optional<FileSaveError> writeFailure() const;

    // A file nested deeper than this is refused as unreadable: real settings are a few levels
    // deep, and the conversion of a value is recursive.
    static constexpr int kMaximumNestingDepth = 64;

Q_SIGNALS:
    void valueChanged(const QString& key);
    // The settings could not be written (once, however many writes fail after it), or could be
    // written again: read writeFailure().
    void writeFailureChanged();

private:
    void load();
    // Called with the lock held after m_stored changed.
    void scheduleWriteLocked();
    void writerLoop();
    std::optional<FileSaveError> write(const QVariantMap& stored);
    void notify(const QString& key);
    void notifyWriteFailureChanged();

    QString m_filePath;
    mutable std::mutex m_mutex;
    QVariantMap m_stored;
    QVariantMap m_registered;
    // Set when the file exists but could not be read or set aside: it is never overwritten.
    bool m_writeBlocked = false;

    // The writer: m_changes counts changes, m_written the changes on disk (or given up on).
    // A thread of its own rather than a job on a foundation::Worker: settings are written from any
    // thread, also before the application object exists and while it is being destroyed, the writes
    // coalesce (one file for a burst of changes, never a queue of stale ones), and flush() at the
    // program's end must not wait behind a general worker's long job. Nothing outside this class
    // sees the thread.
    std::thread m_writer;
    std::condition_variable m_wake;
    std::condition_variable m_writtenChanged;
    quint64 m_changes = 0;
    quint64 m_written = 0;
    bool m_stopping = false;
    // A failing disk is reported once, not at every change, until a write succeeds again.
    std::optional<FileSaveError> m_writeFailure;
};

} // namespace velmora::foundation
