/*
 * Keeps a list of recent texts in memory and mirrors it to the settings. The constructor loads
 * what was stored; add() then changes the list, emits recordsChanged and saves, so a directly
 * connected receiver runs before the settings are written. encodeRecord and decodeRecord are each
 * other's inverse down to the millisecond.
 */
#include "Velmora/Bots/RecordManager.h"

#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/Diff/StringArray.h"

#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <cmath>

namespace velmora::bots {

namespace {

// The reference date of stored times: 2001-01-01 00:00:00 UTC.
const QDateTime kReferenceDate(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());

} // namespace

QString encodeRecord(const Record& record)
{
    nlohmann::ordered_json object;
    object["id"] = record.id.toString(QUuid::WithoutBraces).toUpper().toStdString();
    object["content"] = record.content.toStdString();
    // Milliseconds become fractional seconds: 1.5 s after the reference date is stored as 1.5, and
    // a time before that date as a negative number.
    object["timestamp"] = double(kReferenceDate.msecsTo(record.timestamp)) / 1000.0;
    const std::string json = object.dump();
    return QString::fromLatin1(QByteArray::fromStdString(json).toBase64());
}

std::optional<Record> decodeRecord(const QString& stored)
{
    // Strict base64: a character outside the alphabet (a line break too) makes the entry invalid.
    const auto decoded
        = QByteArray::fromBase64Encoding(stored.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || stored.contains(QChar(u'\n')) || stored.contains(QChar(u'\r')))
        return std::nullopt;
    try {
        const auto object = nlohmann::json::parse(decoded.decoded.begin(), decoded.decoded.end());
        Record record;
        record.id = QUuid::fromString(QString::fromStdString(object.at("id").get<std::string>()));
        // fromString gives a null id for text it cannot parse, so a null id is accepted only when
        // the stored text really spells the null id.
        if (record.id.isNull()
            && object.at("id").get<std::string>() != "00000000-0000-0000-0000-000000000000")
            return std::nullopt;
        record.content = QString::fromStdString(object.at("content").get<std::string>());
        const auto& time = object.at("timestamp");
        if (!time.is_number())
            return std::nullopt;
        const double seconds = time.get<double>();
        if (!std::isfinite(seconds))
            return std::nullopt;
        // Rounds rather than truncates, since the product can land just below the whole
        // millisecond: 1233.9999 must come back as 1234, not 1233.
        record.timestamp = kReferenceDate.addMSecs(qint64(std::llround(seconds * 1000.0)));
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A defaults object passed in is kept by reference and must outlive the manager. A negative limit
// becomes 0. The recordsChanged that load() emits here comes before anyone can connect, so the
// owner reads records() for the initial list.
RecordManager::RecordManager(int maxCount, foundation::UserDefaults* defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults ? *defaults : foundation::UserDefaults::standard())
    , m_maxCount(std::max(0, maxCount))
{
    load();
}

void RecordManager::load()
{
    const QVariant value = m_defaults.object(kKey);
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        return;
    const QVariantList stored = value.toList();
    for (const QVariant& element : stored) {
        // One element that is not a string rejects the whole stored value and leaves the list
        // empty, while a string that does not decode is dropped alone, further down.
        if (element.typeId() != QMetaType::QString)
            return;
    }
    QList<Record> records;
    for (const QVariant& element : stored) {
        if (auto record = decodeRecord(element.toString()))
            records << *record;
    }
    m_records = records;
    Q_EMIT recordsChanged();
}

void RecordManager::add(const QString& content)
{
    // Canonically equivalent texts (a precomposed letter and its decomposed form) are the same text.
    const QString key = diff::normalizedLine(content);
    qsizetype found = -1;
    for (qsizetype i = 0; i < m_records.size(); ++i) {
        if (diff::normalizedLine(m_records.at(i).content) == key) {
            found = i;
            break;
        }
    }
    if (found >= 0) {
        // A repeated text keeps its old record, with the id, timestamp and spelling it was first
        // added with.
        m_records.move(found, 0);
    } else {
        m_records.prepend(Record { QUuid::createUuid(), content, QDateTime::currentDateTimeUtc() });
    }
    if (m_records.size() > m_maxCount)
        m_records.removeLast();
    Q_EMIT recordsChanged();
    save();
}

void RecordManager::save()
{
    QStringList stored;
    // The limit is applied again because load() does not trim and add() drops one record at most:
    // with a limit of 3 and five records loaded, a new text leaves five in memory and writes
    // three.
    for (qsizetype i = 0; i < m_records.size() && i < m_maxCount; ++i)
        stored << encodeRecord(m_records.at(i));
    m_defaults.set(kKey, stored);
}

} // namespace velmora::bots
