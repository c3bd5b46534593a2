/*
 * Pins down how one MenuBarItem drives a menu: its typing and update state decide the entries, and
 * its callbacks carry out an entry that is triggered. The first three tests use the item alone;
 * the last builds a real QMenu from it and watches the menu and the window's actions follow as the
 * state is set. Lists are compared as strings, with "|" for a separator.
 */
#include "Velmora/App/MenuBarItem.h"
#include "Velmora/App/MenuBarMenu.h"

#include "Platform/Foundation/Localizer.h"

#include <QMainWindow>
#include <QMenu>

#include <gtest/gtest.h>

using namespace velmora;
using app::MenuBarItem;

namespace {

// Folds each entry's flags into its key, so that one string comparison covers them all: a
// separator before and a dot on check_for_updates give "|check_for_updates•".
QStringList keysOf(const std::vector<MenuBarItem::Item>& items)
{
    QStringList keys;
    for (const auto& item : items)
        keys << (item.separatorBefore ? QStringLiteral("|") : QString()) + item.textKey
                + (item.dot ? QStringLiteral("•") : QString());
    return keys;
}

// In a QMenu a separator is an action of its own, so "|" is an element of the list here, not a
// prefix as in keysOf.
QStringList actionNames(const QMenu& menu)
{
    QStringList names;
    for (QAction* action : menu.actions())
        names << (action->isSeparator() ? QStringLiteral("|") : action->objectName());
    return names;
}

} // namespace

TEST(MenuBarItemTest, EntriesFollowTypingAndTheUpdateState)
{
    struct Case {
        bool typing, update;
        MenuBarItem::Placement placement;
        QStringList keys;
    };
    const auto tray = MenuBarItem::Placement::Tray;
    const Case cases[] = {
        { false, false, tray,
            { "open_velmora", "|website", "twitter", "feedback", "|check_for_updates", "|quit" } },
        { true, false, tray,
            { "stop", "open_velmora", "|website", "twitter", "feedback", "|check_for_updates", "|quit" } },
        { false, true, tray,
            { "open_velmora", "|website", "twitter", "feedback", "|check_for_updates•", "|quit" } },
        { false, false, MenuBarItem::Placement::Window,
            { "open_velmora", "|website", "twitter", "feedback", "|check_for_updates", "|settings_menu",
                "|quit" } },
    };
    for (const auto& c : cases) {
        MenuBarItem item;
        item.setTyping(c.typing);
        item.setUpdateAvailable(c.update);
        EXPECT_EQ(keysOf(item.entries(c.placement)), c.keys) << c.typing << c.update;
        // The icon depends on typing alone: the case with an update keeps "menubar".
        EXPECT_EQ(item.iconName(), c.typing ? QStringLiteral("typing") : QStringLiteral("menubar"));
    }
}

TEST(MenuBarItemTest, TheTypingLabelCyclesItsDotsAndKeepsThemBetweenRuns)
{
    MenuBarItem item;
    item.setTyping(true);
    QStringList seen;
    // The cycle has four steps, the empty one included, so the fifth advance wraps round to a
    // single dot.
    for (int i = 0; i < 5; ++i) {
        item.advanceDots();
        seen << item.dots();
    }
    EXPECT_EQ(seen, (QStringList { ".", "..", "...", "", "." }));
    EXPECT_EQ(item.toolTip(), foundation::L(QStringLiteral("typing")) + QStringLiteral(".\U0001F58C\uFE0F"));
    item.setTyping(false);
    EXPECT_EQ(item.toolTip(), QStringLiteral("Velmora"));
    // The first run ended on one dot, so one more advance gives two; a count started anew would
    // give one.
    item.setTyping(true);
    item.advanceDots();
    EXPECT_EQ(item.dots(), QStringLiteral(".."));
}

TEST(MenuBarItemTest, EntriesDoWhatTheySay)
{
    MenuBarItem item;
    QList<QUrl> opened;
    QStringList settings;
    int stops = 0, opens = 0, quits = 0;
    item.openURL = [&](const QUrl& url) { opened << url; };
    item.openSettings = [&](const QString& section) { settings << section; };
    item.stopTyping = [&] { ++stops; };
    item.openMainWindow = [&] { ++opens; };
    item.quit = [&] { ++quits; };
    using E = MenuBarItem::Entry;
    for (E entry : { E::Stop, E::OpenVelmora, E::Website, E::Twitter, E::Feedback, E::CheckForUpdates,
             E::Settings, E::Quit })
        item.trigger(entry);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(quits, 1);
    // Stops the test on a wrong count, since the lines below index into the list.
    ASSERT_EQ(opened.size(), 3);
    EXPECT_EQ(opened[0], MenuBarItem::websiteURL());
    EXPECT_EQ(opened[1].scheme(), QStringLiteral("https"));
    EXPECT_EQ(opened[2].scheme(), QStringLiteral("mailto"));
    // Two entries share openSettings: checking for updates names the section "update", and the
    // settings entry names none.
    EXPECT_EQ(settings, (QStringList { QStringLiteral("update"), QString() }));
}

TEST(MenuBarItemTest, TheWindowMenuIsBuiltFromTheSameListAndItsShortcutsActInTheWindow)
{
    MenuBarItem item;
    QMainWindow window;
    QMenu menu;
    new app::MenuBarMenu(item, MenuBarItem::Placement::Window, &menu, &window);
    EXPECT_EQ(actionNames(menu),
        (QStringList { "open_velmora", "|", "website", "twitter", "feedback", "|", "check_for_updates", "|",
            "settings_menu", "|", "quit" }));
    QStringList hosted;
    for (QAction* action : window.actions())
        hosted << action->shortcut().toString(QKeySequence::PortableText);
    // Only actions with a shortcut are put on the window. The portable text keeps the comparison
    // independent of the platform's and the language's key names.
    EXPECT_EQ(hosted, (QStringList { "Ctrl+,", "Ctrl+Q" }));

    int quits = 0;
    // Set after the menu was built, so the action has to look the callback up when it is
    // triggered.
    item.quit = [&] { ++quits; };
    menu.actions().last()->trigger();
    EXPECT_EQ(quits, 1);

    // A rebuilt menu (typing, a downloaded update) hands the window its shortcuts anew, and only
    // once: two actions on one key sequence make Qt act on neither.
    for (const bool available : { true, false, true }) {
        // Each pass really changes the state, which starts without an update.
        item.setUpdateAvailable(available);
        QStringList rehosted;
        for (QAction* action : window.actions())
            rehosted << action->shortcut().toString(QKeySequence::PortableText);
        EXPECT_EQ(rehosted, (QStringList { "Ctrl+,", "Ctrl+Q" })) << "update available: " << available;
    }
    item.setUpdateAvailable(false);

    item.setTyping(true);
    EXPECT_EQ(actionNames(menu).first(), QStringLiteral("stop"));
    // The dots change three times a second; an open menu is not rebuilt for them.
    QAction* first = menu.actions().first();
    item.advanceDots();
    // Compares the action object itself, since a rebuilt menu would begin with an equally named
    // "stop".
    EXPECT_EQ(menu.actions().first(), first);
}
