#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

namespace velmora::foundation {
class UserDefaults;
}

namespace velmora::bots {

// One recently used text.
struct Record {
    QUuid id;
    QString content;
    // When the text was first recorded; never updated.
    QDateTime timestamp;

    friend bool operator==(const Record&, const Record&) = default;
};

// A record as stored: base64 of compact JSON {"id","content","timestamp"}, the id in upper-case
// canonical form and the time in seconds since 2001-01-01 00:00:00 UTC.
QString encodeRecord(const Record& record);
std::optional<Record> decodeRecord(const QString& stored);

// A short most-recently-used list of texts kept in the settings under "records", newest first.
// Each manager reads the stored list once when made and writes its whole list after every addition.
// Main thread.
class RecordManager : public QObject {
    Q_OBJECT
public:
    static inline const QString kKey = QStringLiteral("records");

    explicit RecordManager(
        int maxCount, foundation::UserDefaults* defaults = nullptr, QObject* parent = nullptr);

    const QList<Record>& records() const { return m_records; }
    int maxCount() const { return m_maxCount; }
    QString key() const { return kKey; }

    // Moves the text's entry (or a new one) to the front, drops the last entry when over the limit,
    // and stores the first maxCount entries. Texts are equal when canonically equivalent.
    void add(const QString& content);

Q_SIGNALS:
    void recordsChanged();

private:
    void load();
    void save();

    foundation::UserDefaults& m_defaults;
    QList<Record> m_records;
    int m_maxCount = 0;
};

} // namespace velmora::bots
