/*
 * Checks the text form of a single record and the list of records kept in the user defaults. A
 * manager reads the stored array when it is built and writes it back when a text is added, so the
 * tests set the key first and build the manager after. The list in memory and the stored one are
 * looked at separately, because they can differ in length.
 */
#include "Velmora/Bots/RecordManager.h"

#include "Platform/Foundation/UserDefaults.h"
#include "tests/support/TempHome.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace velmora;
using bots::Record;
using bots::RecordManager;

namespace {

class RecordManagerTest : public ::testing::Test {
protected:
    foundation::UserDefaults& defaults() { return foundation::UserDefaults::standard(); }
    QStringList stored() { return defaults().stringArray(RecordManager::kKey); }
    static QStringList contents(const RecordManager& manager)
    {
        QStringList result;
        for (const Record& record : manager.records())
            result << record.content;
        return result;
    }

    test::TempHome home;
};

} // namespace

TEST_F(RecordManagerTest, StoredFormatIsBase64OfCompactJson)
{
    const Record record { QUuid(QStringLiteral("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}")),
        QStringLiteral("🦊"), QDateTime(QDate(2001, 1, 1), QTime(0, 1, 0, 500), QTimeZone::utc()) };
    // Unpacked by hand instead of with decodeRecord, so that an error made alike in both
    // directions can't hide. The record holds no blank itself, so one found here would come from
    // the formatting.
    const QByteArray json = QByteArray::fromBase64(bots::encodeRecord(record).toLatin1());
    EXPECT_FALSE(json.contains(' '));
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    // Upper case without braces, whereas QUuid's own toString gives lower case and, by default,
    // braces.
    EXPECT_EQ(object.value(QStringLiteral("id")).toString(),
        QStringLiteral("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
    EXPECT_EQ(object.value(QStringLiteral("content")).toString(), QStringLiteral("🦊"));
    // Seconds since the start of 2001 in UTC: 00:01:00.500 on that day is 60.5.
    EXPECT_DOUBLE_EQ(object.value(QStringLiteral("timestamp")).toDouble(), 60.5);
    EXPECT_EQ(bots::decodeRecord(bots::encodeRecord(record)), record);

    // Another writer's form: lower-case id, keys in another order, an extra key.
    const QByteArray foreign
        = R"({"timestamp":-1.25,"extra":true,"content":"x","id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})";
    const auto decoded = bots::decodeRecord(QString::fromLatin1(foreign.toBase64()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, record.id);
    // A negative time lies before 2001: 1.25 s before midnight is 23:59:58.750 on the last day of
    // 2000.
    EXPECT_EQ(decoded->timestamp, QDateTime(QDate(2000, 12, 31), QTime(23, 59, 58, 750), QTimeZone::utc()));

    // In turn: no timestamp, an id that is no UUID, and a content that is not a string. Each
    // refuses the whole record.
    for (const QByteArray& bad :
        QList<QByteArray> { R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","content":"x"})",
            R"({"id":"nope","content":"x","timestamp":1})",
            R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","content":1,"timestamp":1})" })
        EXPECT_EQ(bots::decodeRecord(QString::fromLatin1(bad.toBase64())), std::nullopt) << bad.toStdString();
    EXPECT_EQ(bots::decodeRecord(QStringLiteral("not base64!")), std::nullopt);
    const QString valid = bots::encodeRecord(record);
    // QByteArray::fromBase64 skips foreign characters by default, so a line break inside valid
    // text is refused only if the decoding is strict.
    EXPECT_EQ(bots::decodeRecord(valid.left(8) + u'\n' + valid.mid(8)), std::nullopt);
}

TEST_F(RecordManagerTest, AddMovesToTheFrontAndKeepsTheLimit)
{
    RecordManager manager(3);
    for (const char* text : { "a", "b", "c" })
        manager.add(QString::fromUtf8(text));
    EXPECT_EQ(contents(manager), QStringList({ "c", "b", "a" }));
    // A copy taken before the list changes, to compare with the entry after its move.
    const Record oldB = manager.records().at(1);

    manager.add(QStringLiteral("b"));
    EXPECT_EQ(contents(manager), QStringList({ "b", "c", "a" }));
    EXPECT_EQ(manager.records().first(), oldB) << "same id and first-recorded time";

    // Adding the text that is already in front changes nothing.
    manager.add(QStringLiteral("b"));
    EXPECT_EQ(contents(manager), QStringList({ "b", "c", "a" }));

    // The list is full, so "d" in front pushes "a" off the end.
    manager.add(QStringLiteral("d"));
    EXPECT_EQ(contents(manager), QStringList({ "d", "b", "c" }));
    EXPECT_EQ(stored().size(), 3);
    EXPECT_EQ(bots::decodeRecord(stored().first())->content, QStringLiteral("d"));

    // Canonically equivalent texts are one entry; case still matters; the empty text is a text.
    manager.add(QStringLiteral("e\u0301"));
    manager.add(QStringLiteral("\u00e9"));
    EXPECT_EQ(manager.records().size(), 3);
    // The full list has three entries either way, so it is the front that shows no new one was
    // made: the form added first stays.
    EXPECT_EQ(contents(manager).first(), QStringLiteral("e\u0301"));
    manager.add(QStringLiteral("\u00c9"));
    manager.add(QString());
    // Two new entries push out "d" and "b", which leaves the accented letter last.
    EXPECT_EQ(contents(manager), QStringList({ "", "\u00c9", "e\u0301" }));

    // A second manager reads what the first has stored; whole records are compared, not just their
    // texts.
    RecordManager reloaded(3);
    EXPECT_EQ(reloaded.records(), manager.records());
}

TEST_F(RecordManagerTest, LoadingSkipsBadEntriesAndRefusesBadArrays)
{
    const QString a
        = bots::encodeRecord({ QUuid::createUuid(), QStringLiteral("a"), QDateTime::currentDateTimeUtc() });
    const QString b
        = bots::encodeRecord({ QUuid::createUuid(), QStringLiteral("b"), QDateTime::currentDateTimeUtc() });
    struct Case {
        const char* name;
        QVariant value;
        QStringList expected;
    };
    // A wrong type in the array refuses all of it, even the valid "a" beside it, while a string
    // that doesn't decode is skipped alone. Loading neither cuts the list to the limit of 2 nor
    // drops repeated texts.
    const Case cases[] = {
        { "absent", QVariant(), {} },
        { "not an array", QStringLiteral("a"), {} },
        { "a number among strings", QVariantList { a, 5 }, {} },
        { "invalid base64 among valid", QVariantList { a, QStringLiteral("%%%"), b }, { "a", "b" } },
        { "longer than the limit", QVariantList { a, b, a, b }, { "a", "b", "a", "b" } },
    };
    for (const auto& c : cases) {
        defaults().set(RecordManager::kKey, c.value);
        RecordManager manager(2);
        QStringList got;
        for (const Record& record : manager.records())
            got << record.content;
        EXPECT_EQ(got, c.expected) << c.name;
    }

    // A long loaded list loses one entry per addition in memory; storage gets maxCount.
    defaults().set(RecordManager::kKey, QVariantList { a, b, a, b });
    RecordManager manager(2);
    manager.add(QStringLiteral("c"));
    // "c" goes in and one entry leaves, so four stay four although the limit is 2.
    EXPECT_EQ(manager.records().size(), 4);
    EXPECT_EQ(stored().size(), 2);

    // With the key gone beforehand, finding it afterwards shows that an empty array was written,
    // not that nothing was.
    defaults().remove(RecordManager::kKey);
    RecordManager none(0);
    none.add(QStringLiteral("x"));
    EXPECT_TRUE(none.records().isEmpty());
    EXPECT_TRUE(defaults().hasStoredValue(RecordManager::kKey));
    EXPECT_TRUE(stored().isEmpty());
}
