/*
 * Checks how EmojiManager decodes a JSON catalogue, looks entries up and draws random ones, and
 * whether the shipped catalogue can be drawn in the colour font. The fixture tests give a manager
 * a path in a temporary directory and wait for its loaded signal, because loadEmojis returns
 * before the list is there and the event loop has to run to deliver it. The other two tests take
 * the shared manager and the resource catalogue instead.
 */
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/Bots/EmojiManager.h"
#include "Velmora/Bots/EmojiPickerViewModel.h"
#include "Velmora/Bots/RecordManager.h"
#include "tests/support/TempHome.h"

#include <QFile>
#include <QFont>
#include <QRawFont>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace velmora;
using bots::Emoji;
using bots::EmojiCategory;
using bots::EmojiManager;

namespace {

// A manager over `path`, with its list delivered.
std::unique_ptr<EmojiManager> loadedManager(const QString& path)
{
    auto manager = std::make_unique<EmojiManager>(path);
    // The spy is connected before loadEmojis, so the signal counts however early it comes. A
    // timeout is an EXPECT, since a function returning a value cannot use ASSERT; the caller then
    // still gets a manager, and the test is marked failed.
    QSignalSpy loaded(manager.get(), &EmojiManager::loaded);
    manager->loadEmojis();
    EXPECT_TRUE(loaded.wait(10000)) << path.toStdString();
    return manager;
}

class EmojiFixture : public ::testing::Test {
protected:
    QString write(const QByteArray& json)
    {
        // The counter goes up first, so the calls of one test write emoji_1.json, emoji_2.json and
        // so on. The QFile closes at the end of the scope, which puts the bytes on disk before the
        // caller uses the path.
        const QString path = dir.filePath(QStringLiteral("emoji_%1.json").arg(++count));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
        return path;
    }

    QTemporaryDir dir;
    int count = 0;
};

// Later checks lean on the oddities here: two entries share one emoji, one has an unknown key, and
// the airplane carries a variation selector.
const QByteArray kThree = R"([
 {"description": "grinning face", "category": "Smileys & Emotion", "aliases": ["grin", "笑脸"], "emoji": "😀"},
 {"description": "fox", "category": "Animals & Nature", "aliases": [], "emoji": "🦊", "extra": 1},
 {"description": "second fox", "category": "Animals & Nature", "aliases": ["Two  blanks"], "emoji": "🦊"},
 {"description": "airplane", "category": "Travel & Places", "aliases": ["flight"], "emoji": "✈️"}
])";

} // namespace

TEST_F(EmojiFixture, DecodingIsAllOrNothing)
{
    struct Case {
        const char* name;
        QByteArray json;
        int count;
    };
    // One bad entry empties the whole list: the 🚩 entry is valid, yet the count is 0 because 🏁
    // beside it lacks its aliases.
    const Case cases[] = {
        { "valid, duplicates and empty aliases kept", kThree, 4 },
        { "empty array", "[]", 0 },
        { "category in small letters",
            R"([{"description":"a","category":"smileys & emotion","aliases":[],"emoji":"😀"}])", 0 },
        { "one good, one missing aliases",
            R"([{"description":"a","category":"Flags","aliases":[],"emoji":"🚩"},
                {"description":"b","category":"Flags","emoji":"🏁"}])",
            0 },
        { "aliases not an array", R"([{"description":"a","category":"Flags","aliases":"x","emoji":"🚩"}])",
            0 },
        { "emoji a number", R"([{"description":"a","category":"Flags","aliases":[],"emoji":1}])", 0 },
        { "not JSON", "[{", 0 },
        { "an object", R"({"emoji":"🚩"})", 0 },
    };
    for (const auto& c : cases) {
        auto manager = loadedManager(write(c.json));
        EXPECT_EQ(manager->emojis().size(), c.count) << c.name;
        // A failed decode counts as loaded too, so an empty list alone does not tell failure from
        // an empty catalogue.
        EXPECT_TRUE(manager->isLoaded()) << c.name;
    }
}

TEST_F(EmojiFixture, LookupAndRandomEntries)
{
    auto manager = std::make_unique<EmojiManager>(write(kThree));
    manager->loadEmojis();
    // Nothing before the main thread takes the list.
    EXPECT_TRUE(manager->emojis().isEmpty());
    EXPECT_EQ(manager->randomEmoji(), std::nullopt);
    // Connecting after loadEmojis is still in time here, as the event loop has not run since that
    // call.
    QSignalSpy loaded(manager.get(), &EmojiManager::loaded);
    ASSERT_TRUE(loaded.wait(10000));

    ASSERT_EQ(manager->emojis().size(), 4);
    EXPECT_EQ(manager->emojis().at(0).category, EmojiCategory::smileysAndEmotion);
    EXPECT_EQ(
        manager->emojis().at(0).aliases, QStringList({ QStringLiteral("grin"), QStringLiteral("笑脸") }));
    // Of two entries with the same emoji the first in the catalogue wins, not "second fox".
    EXPECT_EQ(manager->emoji(QStringLiteral("🦊"))->description, QStringLiteral("fox"));
    EXPECT_EQ(manager->emoji(QString()), std::nullopt);
    EXPECT_EQ(manager->emoji(QStringLiteral("✈")), std::nullopt) << "without the variation selector";

    const QList<Emoji> before = manager->emojis();
    // Descriptions are collected because two entries share an emoji. With even draws, the chance
    // that 200 of them miss a given one of four entries is 0.75^200, about 1 in 10^25.
    QSet<QString> drawn;
    for (int i = 0; i < 200; ++i)
        drawn.insert(manager->randomEmoji()->description);
    EXPECT_EQ(drawn.size(), 4);
    EXPECT_EQ(manager->emojis(), before);

    // Encoding writes the four known keys in this order and drops the "extra" key of the source.
    EXPECT_EQ(QString::fromUtf8(bots::encodeEmoji(manager->emojis().at(1))),
        QStringLiteral(R"({"description":"fox","category":"Animals & Nature","aliases":[],"emoji":"🦊"})"));
}

TEST_F(EmojiFixture, AMissingCatalogueIsEmptyNotFatal)
{
    auto manager = loadedManager(dir.filePath(QStringLiteral("absent.json")));
    EXPECT_TRUE(manager->emojis().isEmpty());
    EXPECT_EQ(manager->randomEmoji(), std::nullopt);
}

TEST(EmojiCatalogueTest, SharedManagerIsMadeOnceFromAnyThread)
{
    QList<EmojiManager*> seen;
    std::mutex mutex;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(QThread::create([&] {
            // Called outside the lock, so the four threads can race to create the manager; the
            // mutex guards the list alone.
            EmojiManager* manager = &EmojiManager::shared();
            std::lock_guard lock(mutex);
            seen << manager;
        }));
        threads.back()->start();
    }
    for (auto& thread : threads)
        thread->wait();
    ASSERT_EQ(seen.size(), 4);
    for (EmojiManager* manager : seen)
        EXPECT_EQ(manager, seen.first());
    // Whichever thread came first, the manager must belong to the main one: the workers end right
    // after their lambda and run no event loop.
    EXPECT_EQ(seen.first()->thread(), QCoreApplication::instance()->thread());
}

TEST(EmojiCatalogueTest, ShippedCatalogueCoversEveryCategoryInTheColourFont)
{
    auto manager = loadedManager(EmojiManager::kResourcePath);
    const auto& emojis = manager->emojis();
    ASSERT_GT(emojis.size(), 1800);
    QSet<EmojiCategory> categories;
    for (const Emoji& emoji : emojis)
        categories.insert(emoji.category);
    EXPECT_EQ(categories.size(), 9);
    EXPECT_TRUE(manager->emoji(QStringLiteral("🦊")));
    for (const EmojiCategory category : bots::kAllEmojiCategories)
        EXPECT_TRUE(manager->emoji(bots::representativeEmoji(category))) << rawValue(category).toStdString();

    QFont font(QStringLiteral("Noto Color Emoji"));
    // Qt substitutes another family when the font is not installed, so the name is checked before
    // any glyph is looked up.
    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid());
    ASSERT_EQ(raw.familyName(), QStringLiteral("Noto Color Emoji")) << "fonts-noto-color-emoji is missing";
    int missing = 0;
    for (const Emoji& emoji : emojis) {
        // Whole code points are compared, not UTF-16 units: ✈️ gives U+2708, which is looked up,
        // and U+FE0F, which is skipped.
        for (const char32_t code : emoji.emoji.toUcs4()) {
            // Joiners, variation selectors and the tag letters of subdivision flags shape no glyph
            // of their own.
            if (code == 0x200D || code == 0xFE0F || (code >= 0xE0020 && code <= 0xE007F))
                continue;
            if (!raw.supportsCharacter(char32_t(code))) {
                // The first nine gaps are reported one by one; the count runs on for the final
                // check.
                if (++missing < 10)
                    ADD_FAILURE() << emoji.description.toStdString() << " U+" << std::hex << quint32(code);
            }
        }
    }
    EXPECT_EQ(missing, 0);
}
