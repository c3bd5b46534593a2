/*
 * Checks that an empty search bar takes its prompt from the preferred language set before it is
 * built, and that the bar's text and its inner line edit follow each other, with no textChanged
 * for a text that is already shown.
 */
#include "Platform/Widgets/SearchBar.h"
#include "Platform/Foundation/Localizer.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

using velmora::foundation::Localizer;
using velmora::widgets::SearchBar;

TEST(SearchBarTest, EmptyTextShowsTheLocalizedPrompt)
{
    const struct {
        const char* language;
        const char* prompt;
    } cases[] = { { "en", "Search" }, { "zh-Hans", "搜索" } };
    for (const auto& c : cases) {
        Localizer::shared().setPreferredLanguagesForTesting({ QString::fromUtf8(c.language) });
        SearchBar bar;
        EXPECT_TRUE(bar.text().isEmpty()) << c.language;
        EXPECT_EQ(bar.lineEdit()->placeholderText(), QString::fromUtf8(c.prompt)) << c.language;
    }
    // The localizer is shared by the whole process, so the override must not reach tests that run
    // later.
    Localizer::shared().setPreferredLanguagesForTesting({});
}

TEST(SearchBarTest, TypingAndSettingTheTextStayInStep)
{
    SearchBar bar;
    bar.show();
    // The field can hold the focus only once its window is the active one.
    bar.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&bar));
    QSignalSpy changed(&bar, &SearchBar::textChanged);
    bar.setFocus();
    QTest::keyClicks(bar.lineEdit(), QStringLiteral("gpt"));
    EXPECT_EQ(bar.text(), QStringLiteral("gpt"));
    // One signal for each key: “g”, “gp”, “gpt”.
    ASSERT_EQ(changed.count(), 3);
    EXPECT_EQ(changed.last().first().toString(), QStringLiteral("gpt"));
    EXPECT_TRUE(bar.lineEdit()->hasFocus());

    // Writing back what the field shows keeps the cursor and says nothing.
    bar.lineEdit()->setCursorPosition(1);
    bar.setText(QStringLiteral("gpt"));
    EXPECT_EQ(bar.lineEdit()->cursorPosition(), 1);
    EXPECT_EQ(changed.count(), 3);

    // An empty text differs from the shown “gpt”, so this write does send the signal, the fourth.
    bar.setText(QString());
    EXPECT_EQ(changed.count(), 4);
    EXPECT_TRUE(bar.lineEdit()->text().isEmpty());
}
