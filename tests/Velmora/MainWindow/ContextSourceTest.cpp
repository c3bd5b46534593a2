/*
 * Checks how a leading source marker is split from a context snippet, which source name is then
 * shown, and which icon a desktop entry yields. The marker and name cases work on strings alone.
 * The icon case first writes a desktop entry under a temporary data directory, because the lookup
 * reads it from there.
 */
#include "Velmora/MainWindow/ContextSource.h"

#include "tests/support/TempHome.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace velmora::mainwindow;

TEST(ContextSourceTest, TheSourceMarkerIsSplitOff)
{
    struct Case {
        QString snippet;
        ContextSource expected;
    };
    // A marker counts at the very start and once closed. The first closing bracket ends it, so
    // "【来源： Kate 】x】y" gives " Kate " and "x】y": the name keeps its spaces. Text after a marker is
    // trimmed, while a snippet without one keeps its spaces.
    const Case cases[] = {
        { QStringLiteral("  plain text  "), { std::nullopt, QStringLiteral("  plain text  ") } },
        { QStringLiteral("【来源：Kate】  the text \n"),
            { QStringLiteral("Kate"), QStringLiteral("the text") } },
        { QStringLiteral("【来源：】"), { std::nullopt, QString() } },
        { QStringLiteral("【来源：no closing bracket"),
            { std::nullopt, QStringLiteral("【来源：no closing bracket") } },
        { QStringLiteral("【来源： Kate 】x】y"), { QStringLiteral(" Kate "), QStringLiteral("x】y") } },
        { QStringLiteral("text 【来源：Kate】"), { std::nullopt, QStringLiteral("text 【来源：Kate】") } },
    };
    for (const auto& c : cases) {
        const auto got = splitContextSource(c.snippet);
        EXPECT_EQ(got.name, c.expected.name) << c.snippet.toStdString();
        EXPECT_EQ(got.text, c.expected.text) << c.snippet.toStdString();
    }
}

TEST(ContextSourceTest, TheChatsSourceNameWinsEvenWhenEmpty)
{
    const QString snippet = QStringLiteral("【来源：Kate】text");
    EXPECT_EQ(shownSourceName(std::nullopt, snippet), QStringLiteral("Kate"));
    EXPECT_EQ(shownSourceName(QStringLiteral("Firefox"), snippet), QStringLiteral("Firefox"));
    // A present but empty name still overrides the marker; std::nullopt is what falls back to the
    // snippet.
    EXPECT_EQ(shownSourceName(QString(), snippet), QString());
    EXPECT_EQ(shownSourceName(std::nullopt, QStringLiteral("text")), QString());
}

TEST(ContextSourceTest, TheIconComesFromTheApplicationsDesktopEntry)
{
    velmora::test::TempHome home;
    QDir().mkpath(home.dataHome() + QStringLiteral("/applications"));
    QFile entry(home.dataHome() + QStringLiteral("/applications/org.example.Editor.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    // The second group has its own Icon key, which must not replace the one under [Desktop Entry].
    entry.write("[Desktop Entry]\nType=Application\nName=Editor\nIcon=accessories-text-editor\n"
                "[Desktop Action new]\nIcon=other\n");
    entry.close();
    EXPECT_EQ(desktopEntryIconName(QStringLiteral("org.example.Editor")),
        QStringLiteral("accessories-text-editor"));
    EXPECT_EQ(desktopEntryIconName(QStringLiteral("missing")), QString());
    // As a path this would lead back to the file just written, so an empty result shows that the
    // lookup refuses it.
    EXPECT_EQ(desktopEntryIconName(QStringLiteral("../applications/org.example.Editor")), QString());
    // Without a themed icon or an entry: the fallback symbol, never an empty icon.
    EXPECT_FALSE(sourceAppIcon(std::nullopt).isNull());
    EXPECT_FALSE(sourceAppIcon(QStringLiteral("missing")).isNull());
}
