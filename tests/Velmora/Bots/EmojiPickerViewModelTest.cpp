/*
 * Drives EmojiPickerViewModel without widgets: filtering, selecting, the recent list and the
 * popover flag. SetUp writes a catalogue of 17 entries and builds a manager that has not loaded it
 * yet; a test calls load() at the moment it wants the list to arrive, before or after making its
 * model. Recent picks outlive the model that made them, so a second model in the same test starts
 * with them.
 */
#include "Velmora/Bots/EmojiPickerViewModel.h"
#include "Velmora/Bots/EmojiManager.h"
#include "Velmora/Bots/RecordManager.h"
#include "tests/support/TempHome.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velmora;
using bots::Emoji;
using bots::EmojiCategory;
using bots::EmojiManager;
using bots::EmojiPickerViewModel;

namespace {

class EmojiPickerViewModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString path = dir.filePath(QStringLiteral("emoji.json"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray json = "[";
        const char* rows[][4] = {
            { "grinning face", "Smileys & Emotion", "grin", "😀" },
            { "fox", "Animals & Nature", "Animal", "🦊" },
            { "dog face", "Animals & Nature", "pet", "🐶" },
            { "airplane", "Travel & Places", "two  blanks", "✈️" },
            { "İstanbul sign", "Symbols", "tr", "🔣" },
        };
        for (const auto& row : rows) {
            // Each entry ends in a comma, and so do the flags below; the last comma is chopped off
            // after both loops, since JSON allows none before the closing bracket and one decoding
            // error would empty the list.
            json += QStringLiteral(R"({"description":"%1","category":"%2","aliases":["%3"],"emoji":"%4"},)")
                        .arg(QString::fromUtf8(row[0]), QString::fromUtf8(row[1]), QString::fromUtf8(row[2]),
                            QString::fromUtf8(row[3]))
                        .toUtf8();
        }
        // F0 to F11 are plain text standing in the emoji field. They give twelve distinct picks,
        // enough to push older ones out of the recent list.
        for (int i = 0; i < 12; ++i)
            json += QStringLiteral(
                R"({"description":"flag%1","category":"Flags","aliases":[],"emoji":"F%1"},)")
                        .arg(i)
                        .toUtf8();
        json.chop(1);
        json += "]";
        file.write(json);
        file.close();
        manager = std::make_unique<EmojiManager>(path);
    }

    void load()
    {
        QSignalSpy loaded(manager.get(), &EmojiManager::loaded);
        manager->loadEmojis();
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(loaded.wait(10000));
    }

    static QStringList texts(const QList<Emoji>& emojis)
    {
        QStringList result;
        for (const Emoji& emoji : emojis)
            result << emoji.emoji;
        return result;
    }

    test::TempHome home;
    QTemporaryDir dir;
    std::unique_ptr<EmojiManager> manager;
};

} // namespace

TEST_F(EmojiPickerViewModelTest, FiltersBySearchTextAndCategory)
{
    // Made before the list is loaded, so the test sees the model refilter by itself when the
    // manager delivers.
    EmojiPickerViewModel model(manager.get());
    EXPECT_TRUE(model.filteredEmojis().isEmpty()) << "catalogue not delivered yet";
    QSignalSpy filtered(&model, &EmojiPickerViewModel::filteredEmojisChanged);
    load();
    EXPECT_EQ(filtered.size(), 1) << "the list arriving refilters";
    // With no search text and no category everything passes: 5 rows and 12 flags.
    EXPECT_EQ(model.filteredEmojis().size(), 17);

    struct Case {
        QString search;
        std::optional<EmojiCategory> category;
        QStringList expected;
    };
    // The search ignores case and looks in descriptions and aliases, not in the emoji or the
    // category name: "animal" finds the fox by its alias, "Animals" finds nothing. Blanks are not
    // trimmed: one blank matches the four entries that contain one, two blanks only the airplane's
    // alias. Text and category must both match, so "face" within animals leaves 🐶 without 😀.
    const Case cases[] = {
        { QStringLiteral("FOX"), std::nullopt, { "🦊" } },
        { QStringLiteral("animal"), std::nullopt, { "🦊" } },
        { QStringLiteral("🦊"), std::nullopt, {} },
        { QStringLiteral(" "), std::nullopt, { "😀", "🐶", "✈️", "🔣" } },
        { QStringLiteral("  "), std::nullopt, { "✈️" } },
        { QStringLiteral("Animals"), std::nullopt, {} },
        { QString(), EmojiCategory::animalsAndNature, { "🦊", "🐶" } },
        { QStringLiteral("face"), EmojiCategory::animalsAndNature, { "🐶" } },
    };
    for (const auto& c : cases) {
        // One model serves all cases, so both filters are set each time; otherwise the previous
        // case would leak in.
        model.setSearchText(c.search);
        model.setSelectedCategory(c.category);
        EXPECT_EQ(texts(model.filteredEmojis()), c.expected) << c.search.toStdString();
    }
}

TEST_F(EmojiPickerViewModelTest, PicksSelectAndRecordRecentEmoji)
{
    load();
    EmojiPickerViewModel model(manager.get());
    QSignalSpy selected(&model, &EmojiPickerViewModel::selectedEmojiChanged);
    const Emoji fox = *manager->emoji(QStringLiteral("🦊"));
    const Emoji dog = *manager->emoji(QStringLiteral("🐶"));

    model.pick(fox);
    model.pick(dog);
    // Picking the fox again moves it to the front instead of listing it twice.
    model.pick(fox);
    EXPECT_EQ(model.selectedEmoji(), fox);
    EXPECT_EQ(model.recentEmojis(), QStringList({ "🦊", "🐶" }));

    // Only the emoji's text is passed; the model finds the full entry in the catalogue and selects
    // that.
    model.pickRecent(QStringLiteral("🐶"));
    EXPECT_EQ(model.selectedEmoji(), dog);
    EXPECT_EQ(model.recentEmojis(), QStringList({ "🐶", "🦊" }));

    model.clear();
    EXPECT_EQ(model.selectedEmoji(), std::nullopt);
    EXPECT_EQ(model.recentEmojis(), QStringList({ "🐶", "🦊" }));

    model.shuffle();
    ASSERT_TRUE(model.selectedEmoji());
    EXPECT_EQ(model.recentEmojis().first(), model.selectedEmoji()->emoji);
    // Three picks, one recent pick, one clear and one shuffle make six. The shuffle is sure to
    // change the selection because clear has just emptied it.
    EXPECT_EQ(selected.size(), 6);

    // 🐶 and 🦊 are already listed, so twelve more make at least 14 distinct picks; the list stays
    // at 12 and drops the oldest.
    for (int i = 0; i < 12; ++i)
        model.pick(*manager->emoji(QStringLiteral("F%1").arg(i)));
    EXPECT_EQ(model.recentEmojis().size(), 12);
    EXPECT_EQ(model.recentEmojis().first(), QStringLiteral("F11"));

    // A new picker reads what the last one stored.
    EmojiPickerViewModel again(manager.get());
    EXPECT_EQ(again.recentEmojis(), model.recentEmojis());
}

TEST_F(EmojiPickerViewModelTest, EmptyCatalogueMakesShuffleAndRecentPicksDoNothing)
{
    {
        // Leaves 🦊 in the stored recent list and then goes out of scope, so the next model starts
        // with a recent emoji its own catalogue lacks.
        EmojiPickerViewModel seeding(manager.get());
        load();
        seeding.pick(*manager->emoji(QStringLiteral("🦊")));
    }
    // Never loaded, so its list stays empty.
    EmojiManager empty(dir.filePath(QStringLiteral("absent.json")));
    EmojiPickerViewModel model(&empty);
    QSignalSpy selected(&model, &EmojiPickerViewModel::selectedEmojiChanged);
    model.shuffle();
    // The text is among the recent ones but has no entry to select, so neither the selection nor
    // the stored order changes.
    model.pickRecent(QStringLiteral("🦊"));
    EXPECT_EQ(selected.size(), 0);
    EXPECT_EQ(model.selectedEmoji(), std::nullopt);
    EXPECT_EQ(model.recentEmojis(), QStringList({ "🦊" }));
}

TEST_F(EmojiPickerViewModelTest, IsShowingPopoverIsThePresentersFlagAlone)
{
    load();
    EmojiPickerViewModel model(manager.get());
    QSignalSpy changed(&model, &EmojiPickerViewModel::isShowingPopoverChanged);
    EXPECT_FALSE(model.isShowingPopover());
    model.setIsShowingPopover(true);
    model.setIsShowingPopover(true);
    EXPECT_TRUE(model.isShowingPopover());
    EXPECT_EQ(changed.size(), 1) << "setting the same value says nothing";

    // The picker's own actions leave it alone.
    model.pick(*manager->emoji(QStringLiteral("🦊")));
    model.shuffle();
    model.clear();
    model.setSearchText(QStringLiteral("fox"));
    model.setSelectedCategory(EmojiCategory::flags);
    EXPECT_TRUE(model.isShowingPopover());
    EXPECT_EQ(changed.size(), 1);
    // setProperty returns true only for a declared property, so this also shows that the flag can
    // be written by name through the meta-object.
    EXPECT_TRUE(model.setProperty("isShowingPopover", false));
    EXPECT_FALSE(model.isShowingPopover());
}
