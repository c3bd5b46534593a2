/*
 * Feeds XML to the models manager and checks the categories, models and providers it makes of it.
 * Small documents are written to temporary files and read through a helper that also captures what
 * is printed while loading. A table of odd documents pins down how the reader treats misplaced,
 * unreadable or broken content. The last two tests need no such files: one names paths that do not
 * exist, the other holds the shipped catalogue to rules that a careless edit of its data would
 * break.
 */
#include "Velmora/ModelAccess/LLMModelsManager.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velmora::modelaccess;

namespace {

// A manager that read `models` as its models resource and `providers` (when given) as its
// providers resource.
struct Loaded {
    // Deletes both files when the object goes. Declared first, so the manager is gone before its
    // files are.
    QTemporaryDir dir;
    std::unique_ptr<LLMModelsManager> manager;
    std::string printed;

    // The default providers document is well formed but empty, so a test that gives none gets no
    // provider names from that file.
    Loaded(const QByteArray& models, const QByteArray& providers = "<providers/>")
    {
        const QString modelsPath = dir.filePath(QStringLiteral("models.xml"));
        const QString providersPath = dir.filePath(QStringLiteral("providers.xml"));
        for (const auto& [path, bytes] :
            { std::pair { modelsPath, models }, std::pair { providersPath, providers } }) {
            // The file object ends with each round, which flushes and closes the file. The manager
            // below would otherwise read a file whose bytes are still buffered.
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        ::testing::internal::CaptureStdout();
        // All reading happens in the constructor, so the capture needs to enclose nothing else.
        manager = std::make_unique<LLMModelsManager>(modelsPath, providersPath);
        printed = ::testing::internal::GetCapturedStdout();
    }
    // Refers into the manager, so it is valid only as long as this object lives.
    const QList<ModelCategory>& categories() const { return manager->modelCategories(); }
};

// Holds two different context lengths, 1000 for the model and 128000 in the top-provider group, to
// show which one wins. The flag is in capitals to show that case does not matter there.
const char* const kFullModel = R"(<model>
  <name>gpt-x</name>
  <description>A model</description>
  <context_length>1000</context_length>
  <architecture><modality>text->text</modality><tokenizer>GPT</tokenizer><instruct_type>none</instruct_type></architecture>
  <pricing><prompt>0.0000025</prompt><completion>0.00001</completion><image>0</image><request>0</request></pricing>
  <top_provider><context_length>128000</context_length><max_completion_tokens>16384</max_completion_tokens><is_moderated>TRUE</is_moderated></top_provider>
</model>)";

} // namespace

TEST(LLMModelsManager, ReadsCategoriesModelsAndTheirGroups)
{
    const Loaded loaded(QByteArray("<models><category name=\"OpenAI\" provider=\"openai\">") + kFullModel
        + "</category></models>");
    ASSERT_EQ(loaded.categories().size(), 1);
    const ModelCategory& category = loaded.categories().first();
    EXPECT_EQ(category.name, QStringLiteral("OpenAI"));
    EXPECT_EQ(category.provider, QStringLiteral("openai"));
    ASSERT_EQ(category.models.size(), 1);
    const Model& model = category.models.first();
    EXPECT_EQ(model.name, QStringLiteral("gpt-x"));
    // The id is the name, so two models of one name could not be told apart.
    EXPECT_EQ(model.id(), QStringLiteral("gpt-x"));
    EXPECT_EQ(model.description, QStringLiteral("A model"));
    // The top-provider group's context_length is the model's too, whatever came before it.
    EXPECT_EQ(model.contextLength, 128000);
    EXPECT_EQ(model.architecture,
        (Architecture { QStringLiteral("text->text"), QStringLiteral("GPT"), QStringLiteral("none") }));
    EXPECT_EQ(model.pricing, (Pricing { 0.0000025, 0.00001, 0, 0 }));
    EXPECT_EQ(model.topProvider, (TopProvider { 128000, 16384, true }));
    // A load that succeeds prints nothing.
    EXPECT_EQ(loaded.printed, "");
}

TEST(LLMModelsManager, ElementsActOnWhateverRecordIsOpen)
{
    struct Case {
        const char* name;
        const char* xml;
        std::function<void(const Loaded&)> check;
    };
    const Case cases[] = {
        { "category without provider drops its models",
            R"(<models><category name="X"><model><name>a</name></model></category></models>)",
            [](const Loaded& l) { EXPECT_TRUE(l.categories().isEmpty()); } },
        { "model outside any category is dropped",
            R"(<models><model><name>a</name></model><category name="C" provider="p"></category></models>)",
            [](const Loaded& l) {
                // A failed ASSERT leaves only this lambda, not the test, so the remaining cases
                // still run.
                ASSERT_EQ(l.categories().size(), 1);
                EXPECT_TRUE(l.categories().first().models.isEmpty());
            } },
        { "numbers that do not read",
            R"(<models><category name="C" provider="p"><model><name>a</name><context_length>5</context_length>
            <context_length>12k</context_length><pricing><prompt>cheap</prompt><completion>1e-6</completion></pricing>
            <top_provider><max_completion_tokens>lots</max_completion_tokens><is_moderated>yes</is_moderated></top_provider>
            </model></category></models>)",
            [](const Loaded& l) {
                // The first length reads as 5; "12k" is not a number and leaves that 5 standing
                // instead of setting 0. "cheap" and "lots" leave their fields at 0, while "1e-6"
                // is read as 0.000001. The flag is true only for "true" in whatever case, so "yes"
                // is false.
                const Model& m = l.categories().first().models.first();
                EXPECT_EQ(m.contextLength, 5);
                EXPECT_EQ(m.pricing, (Pricing { 0, 0.000001, 0, 0 }));
                EXPECT_EQ(m.topProvider, (TopProvider { 0, 0, false }));
            } },
        { "text after an end tag still counts for that element",
            R"(<models><category name="C" provider="p"><model><name>first</name>second<description>d</description></model></category></models>)",
            [](const Loaded& l) {
                // The end tag does not close the element for text: until the next start tag, what
                // follows still goes to the name, so "second" replaces "first".
                EXPECT_EQ(l.categories().first().models.first().name, QStringLiteral("second"));
            } },
        { "a value in pieces keeps its last piece",
            R"(<models><category name="C" provider="p"><model><name>one<![CDATA[two]]></name></model></category></models>)",
            [](const Loaded& l) {
                // Plain text and the CDATA section arrive as separate pieces, and each overwrites
                // the one before instead of being joined to "onetwo".
                EXPECT_EQ(l.categories().first().models.first().name, QStringLiteral("two"));
            } },
        { "provider elements count wherever they stand",
            R"(<models><provider>x</provider><category name="C" provider="p"></category></models>)",
            [](const Loaded& l) {
                // x stands in the models document and y in the providers document. Both end up in
                // one list, with the models document read first.
                EXPECT_EQ(l.manager->providers(), (QStringList { QStringLiteral("x"), QStringLiteral("y") }));
            } },
        { "malformed XML keeps what was complete before the fault",
            R"(<models><category name="A" provider="a"><model><name>m</name></model></category><category name="B" provider="b"><model><name>n</model></category></models>)",
            [](const Loaded& l) {
                // B breaks at the `</model>` that comes while its name is still open. B's end is
                // never reached, so the whole category is dropped, while A was already complete.
                ASSERT_EQ(l.categories().size(), 1);
                EXPECT_EQ(l.categories().first().name, QStringLiteral("A"));
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets the provider y, though only the case about provider elements looks at it.
        const Loaded loaded(c.xml, "<providers><provider>y</provider></providers>");
        c.check(loaded);
    }
}

TEST(LLMModelsManager, MissingResourcesPrintTheirLinesAndLeaveTheListsEmpty)
{
    ::testing::internal::CaptureStdout();
    const LLMModelsManager manager(
        QStringLiteral("/nonexistent/models.xml"), QStringLiteral("/nonexistent/providers.xml"));
    // Each missing file prints its own line, the models file first, and the second is still tried
    // after the first has failed. The text is compared to the letter.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "无法加载XML文件\n无法加载providers.xml文件\n");
    EXPECT_TRUE(manager.modelCategories().isEmpty());
    EXPECT_TRUE(manager.providers().isEmpty());
}

TEST(LLMModelsManager, ShippedCatalogueIsComplete)
{
    const LLMModelsManager& shipped = LLMModelsManager::shared();
    ASSERT_GE(shipped.modelCategories().size(), 5);
    // Filled across all categories, so a name may not come back under another provider either.
    QSet<QString> names;
    QStringList categoryProviders;
    for (const ModelCategory& category : shipped.modelCategories()) {
        SCOPED_TRACE(category.name.toStdString());
        categoryProviders.append(category.provider);
        EXPECT_FALSE(category.models.isEmpty());
        for (const Model& model : category.models) {
            SCOPED_TRACE(model.name.toStdString());
            EXPECT_FALSE(model.name.isEmpty());
            EXPECT_FALSE(names.contains(model.name)) << "names are the models' identity";
            names.insert(model.name);
            EXPECT_GT(model.description.size(), 20);
            EXPECT_GE(model.contextLength, 8192);
            ASSERT_TRUE(model.architecture);
            // The input side is free, but each model has to answer in text alone.
            EXPECT_TRUE(model.architecture->modality.endsWith(QStringLiteral("->text")));
            ASSERT_TRUE(model.topProvider);
            // The group's length overwrites the model's when it is read, so these two differ only
            // if the data gives the model another length after the group.
            EXPECT_EQ(model.topProvider->contextLength, model.contextLength);
            // Prices may be missing, but where they are given the answer may not cost less than
            // the prompt.
            if (model.pricing) {
                EXPECT_GT(model.pricing->prompt, 0);
                EXPECT_GE(model.pricing->completion, model.pricing->prompt);
                // Catches a price entered per million tokens: 10 per million has to be written as
                // 0.00001, and a plain 10 fails here.
                EXPECT_LT(model.pricing->completion, 0.001) << "prices are per token";
            }
        }
    }
    // Compares order and repetition too: the providers file must name one provider per category,
    // in the categories' order.
    EXPECT_EQ(shipped.providers(), categoryProviders);
}
