/*
 * Checks the logic behind the pickers without opening a picker: the list rows, the model detail
 * texts, the panel's position, the session label and the provider icons. Most tests walk a table
 * of cases and print the case's name or input on failure, so a new rule usually needs just a new
 * table line. The small builders at the top make catalogue entries and custom instances, and the
 * rows are flattened to short texts so that a whole list compares at once. The icon test differs
 * in that it works on a cache shared by the whole process, whose folder it changes and has to put
 * back.
 */
#include "Velmora/Pickers/ModelDetailFormat.h"
#include "Velmora/Pickers/PanelPlacement.h"
#include "Velmora/Pickers/PickerRows.h"
#include "Velmora/Pickers/ProviderIcons.h"
#include "Velmora/Pickers/SessionPickerLabel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::pickers;
using modelaccess::CustomModelInstance;
using modelaccess::RemoteModelItem;

namespace {

// Derives the other fields from the id and provider: model("a1", "a") has the slug "a/a1" and the
// name "A1". Leaving out recommended keeps it absent, which the row tests treat as a case of its
// own beside false.
RemoteModelItem model(
    const QString& id, const QString& provider, std::optional<bool> recommended = std::nullopt)
{
    RemoteModelItem item;
    item.id = id;
    item.slug = provider + QLatin1Char('/') + id;
    item.name = id.toUpper();
    item.provider = provider;
    item.recommended = recommended;
    return item;
}

// Name and model id stay empty unless given, which lets the label test cover an instance that has
// no name.
CustomModelInstance instance(const QString& id, const QString& name = {}, const QString& modelId = {})
{
    CustomModelInstance result;
    result.id = id;
    result.name = name;
    result.modelId = modelId;
    return result;
}

// The rows as short texts: "H:key", "I:id", "R:id", "L", "E:text".
QStringList describe(const QList<PickerRow>& rows)
{
    QStringList out;
    for (const PickerRow& row : rows) {
        // There is no default branch: a row of a kind not listed here would add no text, so a new
        // kind needs its own case before the expected lists can show it.
        switch (row.kind) {
        case PickerRow::Kind::Header:
            out << QStringLiteral("H:") + row.text;
            break;
        case PickerRow::Kind::Instance:
            out << QStringLiteral("I:") + row.instance.id;
            break;
        case PickerRow::Kind::Remote:
            out << QStringLiteral("R:") + row.item.id;
            break;
        case PickerRow::Kind::Loading:
            out << QStringLiteral("L");
            break;
        case PickerRow::Kind::Error:
            out << QStringLiteral("E:") + row.text;
            break;
        }
    }
    return out;
}

} // namespace

// The rows come in a fixed order: custom instances, recommended models of all listed providers,
// then the remaining models. A section without entries gets no header either.
TEST(PickerRowsTest, SectionsFollowTheCatalogueAndTheStore)
{
    using Map = QMap<QString, QList<RemoteModelItem>>;
    struct Case {
        const char* name;
        QList<CustomModelInstance> instances;
        QStringList providers;
        Map models;
        bool fetching;
        std::optional<QString> error;
        QStringList expected;
    };
    // The map sorts its keys a, b, while one case lists the providers as b, a. Its expected rows
    // start with b2 and then a1, so the order must come from the provider list and not from the
    // map. An absent flag (b1) and a false one (b3) both land in the second section.
    const Map mixed { { "a", { model("a1", "a", true), model("a2", "a") } },
        { "b", { model("b1", "b"), model("b2", "b", true), model("b3", "b", false) } } };
    // Loading and error rows appear only while no provider is loaded. A listed provider without
    // models ("ghost") adds nothing, and a provider found only in the map ("hidden") is left out
    // even though its model is recommended.
    const std::vector<Case> cases {
        { "loading row only", {}, {}, {}, true, std::nullopt, { "L" } },
        { "error after the loading row", {}, {}, {}, true, QStringLiteral("offline"), { "L", "E:offline" } },
        { "error hidden once providers are loaded", {}, { "a" }, { { "a", { model("a1", "a") } } }, false,
            QStringLiteral("offline"), { "H:全部模型", "R:a1" } },
        { "instances with an idle empty catalogue", { instance("i1"), instance("i2") }, {}, {}, false,
            std::nullopt, { "H:customize", "I:i1", "I:i2" } },
        { "providers in the order b, a", {}, { "b", "a" }, mixed, false, std::nullopt,
            { "H:推荐", "R:b2", "R:a1", "H:全部模型", "R:b1", "R:b3", "R:a2" } },
        { "provider only in providers, provider only in the map", {}, { "ghost", "a" },
            { { "a", { model("a1", "a") } }, { "hidden", { model("h1", "hidden", true) } } }, false,
            std::nullopt, { "H:全部模型", "R:a1" } },
        { "all recommended", {}, { "a" }, { { "a", { model("a1", "a", true), model("a2", "a", true) } } },
            false, std::nullopt, { "H:推荐", "R:a1", "R:a2" } },
        { "none recommended (absent and false)", {}, { "a" },
            { { "a", { model("a1", "a"), model("a2", "a", false) } } }, false, std::nullopt,
            { "H:全部模型", "R:a1", "R:a2" } },
        { "instances, then loading over a loaded catalogue shows no loading row", { instance("i1") }, { "a" },
            { { "a", { model("a1", "a", true) } } }, true, std::nullopt,
            { "H:customize", "I:i1", "H:推荐", "R:a1" } },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            describe(buildPickerRows(c.instances, c.providers, c.models, c.fetching, c.error)), c.expected)
            << c.name;
    }
}

TEST(ModelDetailFormatTest, TokensWordsPagesAndBars)
{
    // Values are cut, not rounded: 999999 gives 999K and 1048576 gives 1M. The units change
    // exactly at 1000 and 1000000, and anything lower, negatives included, is printed as it is.
    const std::vector<std::pair<qint64, const char*>> tokens { { 1048576, "1M tokens" },
        { 1000000, "1M tokens" }, { 999999, "999K tokens" }, { 128000, "128K tokens" }, { 1000, "1K tokens" },
        { 999, "999 tokens" }, { 0, "0 tokens" }, { -5, "-5 tokens" } };
    for (const auto& [n, text] : tokens)
        EXPECT_EQ(formatTokens(n), QString::fromUtf8(text)) << n;

    // A token counts as three quarters of a word, and 500 tokens make a page: 8000 tokens are 6000
    // words and 16 pages. The page count never drops below 1, as 200 and 0 show. Large page counts
    // are shortened with a small k, while words use K and M.
    const std::vector<std::pair<qint64, const char*>> words { { 8000, "6K words | 16 pages" },
        { 200, "150 words | 1 pages" }, { 1000, "750 words | 2 pages" }, { 500, "375 words | 1 pages" },
        { 0, "0 words | 1 pages" }, { 2000000000, "1500M words | 4000k pages" } };
    for (const auto& [n, text] : words)
        EXPECT_EQ(formatWordsAndPages(n), QString::fromUtf8(text)) << n;

    // The score is clamped to the range 0 to 5.
    EXPECT_EQ(filledScoreBars(3), 3);
    EXPECT_EQ(filledScoreBars(7), 5);
    EXPECT_EQ(filledScoreBars(-2), 0);

    // Each word gets its capital, not just the first one.
    EXPECT_EQ(capitalizedProvider(QStringLiteral("openai")), QStringLiteral("Openai"));
    EXPECT_EQ(capitalizedProvider(QStringLiteral("meta llama")), QStringLiteral("Meta Llama"));
}

TEST(ModelDetailFormatTest, CapabilityLinesSayWhatEachFlagMeans)
{
    RemoteModelItem item;
    EXPECT_TRUE(capabilityLines(item).isEmpty());
    item.supportsImage = true;
    item.supportsReasoning = true;
    EXPECT_EQ(capabilityLines(item), (QStringList { "Vision", "Reasoning" }));
    // The lines keep a fixed order whatever order the flags were set in: "Web Search" comes before
    // "Vision" although the image flag was set earlier.
    item.supportsWeb = item.supportsTools = item.thinking = true;
    EXPECT_EQ(capabilityLines(item),
        (QStringList { "Web Search", "Vision", "AI Extensions", "Thinking", "Reasoning" }));
}

// The panel opens on the side of the anchor with more room, 8 pixels away from it, and is then
// pushed back inside the visible area with a margin of 8.
TEST(PanelPlacementTest, SidesAndClampsInScreenCoordinates)
{
    const QRect screen(0, 0, 1920, 1080);
    const QSize size = kPickerPanelSize;
    struct Case {
        const char* name;
        QRect anchor;
        QRect visible;
        QPoint expected;
    };
    // The left and top margins win when both edges cannot be kept. In the 330 wide area the right
    // edge would ask for x = 330 - 328 = 2, so x becomes 8. In the 450 high area the bottom would
    // ask for y = 450 - 448 = 2, so y becomes 8 as well. The empty rectangle ends at the same
    // margins, counted from 0, 0.
    const std::vector<Case> cases {
        // 100 px above the bottom of the area: more room above, so the panel's bottom is 8 over the top.
        { "near the bottom opens above", QRect(200, 1080 - 100 - 30, 120, 30), screen,
            QPoint(200, 1080 - 100 - 30 - 8 - 440) },
        { "near the top opens below", QRect(200, 20, 120, 30), screen, QPoint(200, 20 + 30 + 8) },
        // Room above = 500 - 8, room below = 1080 - 580 - 8: equal, so above wins.
        { "a tie goes above", QRect(50, 500, 100, 80), screen, QPoint(50, 500 - 8 - 440) },
        { "the right edge keeps 8", QRect(1800, 900, 100, 30), screen, QPoint(1920 - 328, 900 - 8 - 440) },
        { "a narrow area puts the left edge at 8", QRect(100, 500, 50, 30), QRect(0, 0, 330, 1080),
            QPoint(8, 530 + 8) },
        { "a low area puts the top edge at 8", QRect(100, 100, 50, 30), QRect(0, 0, 1920, 450),
            QPoint(100, 8) },
        { "an offset screen", QRect(2100, 1000, 60, 30), QRect(1920, 0, 1280, 1024),
            QPoint(2100, 1000 - 8 - 440) },
        { "no screen at all", QRect(100, 100, 50, 30), QRect(), QPoint(8, 8) },
    };
    for (const Case& c : cases) {
        const QRect frame = pickerPanelFrame(c.anchor, c.visible);
        EXPECT_EQ(frame.topLeft(), c.expected) << c.name;
        // The size stays the same even where the area is too small for the panel.
        EXPECT_EQ(frame.size(), size) << c.name;
    }
    // Takes no visible area, so nothing limits the result: y is 900 + 30 + 8 = 938, and the bottom
    // edge would lie at 1378, beyond a 1080 pixel screen.
    EXPECT_EQ(reanchoredPanelFrame(QRect(40, 900, 100, 30)), QRect(40, 938, 320, 440))
        << "below, not clamped";
}

TEST(SessionPickerLabelTest, NamesTheBotsModel)
{
    QMap<QString, QList<RemoteModelItem>> catalogue;
    RemoteModelItem claude = model("c", "anthropic");
    // The slug is set apart from the id "c" because the account case asks for "claude-x": a lookup
    // by id would not find this entry.
    claude.slug = QStringLiteral("claude-x");
    claude.name = QStringLiteral("Claude X");
    RemoteModelItem mini = model("m", "openai");
    mini.slug = QStringLiteral("velmora-1-mini");
    mini.name = QStringLiteral("Velmora Mini");
    catalogue.insert("anthropic", { claude });
    const QList<CustomModelInstance> instances { instance("I1", "Local", "llama3"),
        instance("I2", "", "qwen2") };
    const std::optional<QString> none;
    struct Case {
        const char* name;
        std::optional<QString> source, instanceId, modelId;
        QMap<QString, QList<RemoteModelItem>> catalogue;
        QString selectedModel, selectedProvider;
        QString expected;
    };
    // The source decides the path. An account model is looked up by slug and shown with its
    // provider in front; if it is not listed, its raw id is shown with the selected provider. An
    // instance shows its name, or its model id when the name is empty. Everything else, such as a
    // missing instance, an empty model id or an unknown source, falls back to the selected model,
    // or to "velmora-1-mini" when none is selected. No prefix appears for openai or for an empty
    // provider.
    const std::vector<Case> cases {
        { "defaults", none, none, none, {}, {}, {}, "velmora-1-mini" },
        { "defaults named by the catalogue", none, none, none, { { "openai", { mini } } }, {}, {},
            "Velmora Mini" },
        { "account under another provider", "account", none, "claude-x", catalogue, {}, {},
            "anthropic:Claude X" },
        { "account not listed, selected provider", "account", none, "gpt-x", catalogue, {}, "deepseek",
            "deepseek:gpt-x" },
        { "account not listed, openai", "account", none, "gpt-x", catalogue, {}, {}, "gpt-x" },
        { "instance by name", "instance", "I1", none, {}, {}, {}, "Local" },
        { "instance without name", "instance", "I2", none, {}, {}, {}, "qwen2" },
        { "missing instance falls back to the default", "instance", "gone", none, {}, "m-1", "mistral",
            "mistral:m-1" },
        { "account without model id", "account", none, "", {}, {}, {}, "velmora-1-mini" },
        { "unknown source", "whatever", none, "x", {}, {}, {}, "velmora-1-mini" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sessionPickerLabel(c.source, c.instanceId, c.modelId, instances, c.catalogue,
                      c.selectedModel, c.selectedProvider),
            c.expected)
            << c.name;
    }
}

TEST(ProviderIconsTest, LookupKeysNamesAndFiles)
{
    EXPECT_EQ(productKey(QStringLiteral("  VelMora \n")), QStringLiteral("velmora"));
    EXPECT_NE(productKey(QStringLiteral("Velmora Pro")), QStringLiteral("velmora"));
    EXPECT_EQ(iconLookupKey(QStringLiteral("Velmora Pro")), QStringLiteral("velmorapro"));

    struct Case {
        const char* provider;
        const char* key;
        bool hasIcon;
    };
    // The lookup key drops spaces and lowers the case but keeps other characters, so a tab stays
    // in the key and finds no icon.
    const std::vector<Case> cases {
        { " Open AI ", "openai", true },
        { "LLaMA", "llama", true },
        { "Meta", "meta", true },
        { "alibaba", "alibaba", true },
        { "QWEN", "qwen", true },
        { "x-ai", "x-ai", true },
        { "open\tai", "open\tai", false },
        { "../x", "../x", false },
        { ".hidden", ".hidden", false },
        { "unknownvendor", "unknownvendor", false },
    };
    SVGIconCache& cache = SVGIconCache::shared();
    for (const Case& c : cases) {
        const QString provider = QString::fromUtf8(c.provider);
        EXPECT_EQ(iconLookupKey(provider), QString::fromUtf8(c.key)) << c.provider;
        EXPECT_EQ(cache.hasIcon(provider), c.hasIcon) << c.provider;
    }
    // Several providers can share one file: the key stays "llama" while the file name becomes
    // "meta".
    EXPECT_EQ(normalizedIconName("llama"), "meta");
    EXPECT_EQ(normalizedIconName("alibaba"), "qwen");
    EXPECT_EQ(cache.renderer("Qwen"), cache.renderer("qwen")) << "one entry per lookup key";
    EXPECT_NE(cache.renderer("alibaba"), nullptr);

    EXPECT_FALSE(isSafeIconName(QStringLiteral("../x")));
    EXPECT_FALSE(isSafeIconName(QStringLiteral("a/b")));
    EXPECT_FALSE(isSafeIconName(QStringLiteral("Upper")));
    EXPECT_TRUE(isSafeIconName(QStringLiteral("a.b_c-1")));

    // A file outside the icon folder is never reached through a provider's text.
    QTemporaryDir dir;
    // The SVG is placed beside the icon folder, exactly where "../x" would lead. Since that file
    // exists, the miss below shows that the name was refused and not merely that nothing was
    // there.
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/icons"));
    QFile outside(dir.path() + "/x.svg");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write(
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>)");
    // Closing writes out the buffered bytes, so the copy made below is complete.
    outside.close();
    cache.setFolder(dir.path() + "/icons");
    EXPECT_FALSE(cache.hasIcon(QStringLiteral("../x")));
    QFile::copy(dir.path() + "/x.svg", dir.path() + "/icons/x.svg");
    EXPECT_TRUE(cache.hasIcon(QStringLiteral("X")))
        << "found once the file is there: misses are not remembered";
    // The cache outlives this test, so the built-in folder has to return; the pixmap check below
    // needs it too. The assertions that can leave the test early all stand before the folder is
    // changed.
    cache.setFolder(QStringLiteral(":/velmora/icons/providers"));

    // The size is given in logical pixels: 18 at a ratio of 2.0 makes 36 device pixels a side.
    const QPixmap pixmap = cache.pixmap(QStringLiteral("openai"), 18, 2.0);
    EXPECT_EQ(pixmap.size(), QSize(36, 36));
    EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
}
