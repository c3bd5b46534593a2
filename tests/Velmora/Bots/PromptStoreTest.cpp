/*
 * Checks how prompt catalogues are chosen by language, decoded, listed and searched. The fixture
 * writes JSON files into a temporary directory and the tests build a store on it, always after the
 * file and the preferred language are in place. The store's search delay runs on a fake clock, so
 * a test moves time by hand and can look at the moment just before and just after a delay ends.
 * The last test leaves the temporary directory aside and reads the catalogues that ship with the
 * program.
 */
#include "Velmora/Bots/PromptStore.h"

#include "Platform/Desktop/FakeScheduler.h"
#include "Platform/Foundation/Localizer.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace velmora;
using bots::PromptStore;
using bots::PromptTemplate;

namespace {

// The odd entries each serve a check: "Proof" stands in two categories, "spelling" is in one
// prompt but elsewhere only in a description, "Cut  it" has two blanks, and the descriptions are a
// text, a null and left out. The unknown key "extra" must not spoil the decoding.
const QByteArray kCatalogue = R"([
 {"title": "Writing", "prompts": [
   {"title": "Proof", "desc": "Fixes words", "prompt": "Correct the SPELLING of my text."},
   {"title": "Email Helper", "desc": null, "prompt": "Draft a reply."},
   {"title": "Shorter", "prompt": "Cut  it down.", "extra": 3}
 ]},
 {"title": "Empty", "prompts": []},
 {"title": "Code", "prompts": [
   {"title": "Proof", "desc": "Duplicate title", "prompt": "Review code."},
   {"title": "Tests", "desc": "mentions spelling only here", "prompt": "Write tests."}
 ]}
])";

class PromptStoreTest : public ::testing::Test {
protected:
    // Pins the language so that the store reads prompts.json on a machine of any locale; the tests
    // that write only this file rely on it.
    void SetUp() override
    {
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    }
    // The localizer is shared by the whole process, so a language set by a test would otherwise
    // still hold in the next one.
    void TearDown() override { foundation::Localizer::shared().setPreferredLanguagesForTesting({}); }

    void write(const QString& name, const QByteArray& json)
    {
        // Opening with WriteOnly truncates, so a second write under the same name replaces the
        // first. The file closes at the end of the function, before a store reads it.
        QFile file(dir.filePath(name + QStringLiteral(".json")));
        // A failed ASSERT in a helper leaves only the helper: the calling test is marked as failed
        // but goes on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
    }

    static QStringList titles(const QList<PromptTemplate>& prompts)
    {
        QStringList result;
        for (const auto& prompt : prompts)
            result << prompt.title;
        return result;
    }

    QTemporaryDir dir;
    // The stores get a pointer to this clock. As a fixture member it outlives the stores, which
    // are local to the test bodies.
    desktop::FakeScheduler clock;
};

} // namespace

TEST_F(PromptStoreTest, ChoosesTheCatalogueByLanguage)
{
    struct Case {
        const char* language;
        const char* expected;
    };
    // Case does not matter, and "zh" counts with or without subtags. Whatever else comes, a
    // three-letter code or an empty one included, falls back to "prompts".
    const Case cases[]
        = { { "zh-Hans", "prompts_zh" }, { "ZH-hant-TW", "prompts_zh" }, { "zh", "prompts_zh" },
              { "en-US", "prompts" }, { "ja", "prompts" }, { "gsw", "prompts" }, { "", "prompts" } };
    for (const auto& c : cases)
        EXPECT_EQ(
            PromptStore::resourceNameFor(QString::fromLatin1(c.language)), QString::fromLatin1(c.expected))
            << c.language;

    // The two files differ in their category title, so the title tells which one a store has read.
    write(QStringLiteral("prompts"), R"([{"title":"en","prompts":[]}])");
    write(QStringLiteral("prompts_zh"), R"([{"title":"zh","prompts":[]}])");
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("zh-CN") });
    EXPECT_EQ(PromptStore(&clock, dir.path()).prompts().first().title, QStringLiteral("zh"));
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("ja-JP") });
    EXPECT_EQ(PromptStore(&clock, dir.path()).prompts().first().title, QStringLiteral("en"));
}

TEST_F(PromptStoreTest, DecodingIsAllOrNothing)
{
    struct Case {
        const char* name;
        QByteArray json;
        int categories;
    };
    // One bad template or category empties the whole catalogue, not just its own place in it. The
    // valid one counts 3 because the category without templates is kept.
    const Case cases[] = {
        { "valid", kCatalogue, 3 },
        { "template without prompt", R"([{"title":"a","prompts":[{"title":"t"}]}])", 0 },
        { "desc a number", R"([{"title":"a","prompts":[{"title":"t","desc":1,"prompt":"p"}]}])", 0 },
        { "category without prompts", R"([{"title":"a"}])", 0 },
        { "not JSON", "[", 0 },
    };
    for (const auto& c : cases) {
        write(QStringLiteral("prompts"), c.json);
        PromptStore store(&clock, dir.path());
        EXPECT_EQ(store.prompts().size(), c.categories) << c.name;
        if (c.categories == 0)
            EXPECT_TRUE(store.filteredPrompts().isEmpty()) << c.name;
    }
    // Decoded directly, since a store that shows no categories can't tell a refused catalogue from
    // an empty one.
    const auto catalogue = bots::decodePromptCatalogue(kCatalogue);
    ASSERT_TRUE(catalogue);
    EXPECT_EQ(catalogue->at(0).prompts.at(0).desc, QStringLiteral("Fixes words"));
    EXPECT_EQ(catalogue->at(0).prompts.at(1).desc, std::nullopt);
    EXPECT_EQ(catalogue->at(0).prompts.at(2).desc, std::nullopt);

    // A folder that doesn't exist gives an empty store, and a search on it still runs its course
    // once the delay has passed.
    PromptStore missing(&clock, dir.filePath(QStringLiteral("nowhere")));
    EXPECT_TRUE(missing.prompts().isEmpty());
    missing.setSearchText(QStringLiteral("x"));
    clock.advance(1s);
    EXPECT_TRUE(missing.filteredPrompts().isEmpty());
}

TEST_F(PromptStoreTest, SearchIsDebouncedAndDropsRepeatedTitles)
{
    write(QStringLiteral("prompts"), kCatalogue);
    PromptStore store(&clock, dir.path());
    // The selection's first value filters at once: one "Proof" only.
    EXPECT_EQ(titles(store.filteredPrompts()), QStringList({ "Proof", "Email Helper", "Shorter", "Tests" }));

    QSignalSpy changes(&store, &PromptStore::filteredPromptsChanged);
    // Lets whatever construction has scheduled run out, so that the count below starts from zero.
    clock.advance(300ms);
    changes.clear();
    // Each new text restarts the 300 ms wait. The texts come at 0, 100 and 200 ms, so nothing may
    // happen at 499 ms and the filter runs at 500 ms.
    store.setSearchText(QStringLiteral("s"));
    clock.advance(100ms);
    store.setSearchText(QStringLiteral("sp"));
    clock.advance(100ms);
    store.setSearchText(QStringLiteral("SPE"));
    clock.advance(299ms);
    EXPECT_EQ(changes.size(), 0);
    clock.advance(1ms);
    // The reset of the selection filters once, then the search stands.
    EXPECT_EQ(changes.size(), 2);
    EXPECT_EQ(titles(store.filteredPrompts()), QStringList({ "Proof" }))
        << "a description match does not count";

    struct Case {
        QString search;
        QStringList expected;
    };
    // Titles and prompts are both searched without regard to case, and blanks are searched for as
    // they are, not trimmed. "review" finds the second "Proof", which the full list drops as a
    // repeat, so matching comes before repeats are dropped.
    const Case cases[] = {
        { QStringLiteral("EMAIL"), { "Email Helper" } },
        { QStringLiteral("reply"), { "Email Helper" } },
        { QStringLiteral("  "), { "Shorter" } },
        { QStringLiteral("review"), { "Proof" } },
        { QString(), { "Proof", "Email Helper", "Shorter", "Tests" } },
    };
    for (const auto& c : cases) {
        store.setSearchText(c.search);
        clock.advance(300ms);
        EXPECT_EQ(titles(store.filteredPrompts()), c.expected) << c.search.toStdString();
    }
    // A selection acts without the clock moving. Here 3 picks "Code", which is at index 2 of the
    // catalogue, and its "Proof" shows because the other one is not in this category.
    store.setSelected(3);
    EXPECT_EQ(titles(store.filteredPrompts()), QStringList({ "Proof", "Tests" }));
}

TEST_F(PromptStoreTest, ShippedCataloguesDecode)
{
    for (const char* name : { "prompts", "prompts_zh" }) {
        QString error;
        const auto catalogue
            = PromptStore::loadPrompts(PromptStore::kResourceFolder, QString::fromLatin1(name), &error);
        // Stops before the catalogue is dereferenced, and prints the loader's reason.
        ASSERT_TRUE(catalogue) << name << ": " << error.toStdString();
        EXPECT_GE(catalogue->size(), 6) << name;
        int templates = 0;
        for (const auto& category : *catalogue) {
            templates += category.prompts.size();
            for (const auto& prompt : category.prompts)
                EXPECT_FALSE(prompt.prompt.isEmpty()) << prompt.title.toStdString();
        }
        // A lower bound, like the one on categories: catalogues may grow without a change here,
        // but a large loss shows.
        EXPECT_GE(templates, 30) << name;
    }
}
