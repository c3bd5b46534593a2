/*
 * Builds the account tab's widgets over the fixture's account client and an updater with scripted
 * releases, clicks them, and compares what they show with what was stored. Much of the state sits
 * in process-wide objects: the token store, the user defaults, the notification center and the
 * shortcut hook. So a test puts these into a known state first, then builds the view, which reads
 * them as it is made. Token changes made directly by the tests run off the main thread, and
 * results that come from workers or the network are awaited before they are checked.
 */
#include "Packages/Tollwick/Tollwick.h"
#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Velmora/QuickCommand/KeyMonitor.h"
#include "Velmora/Settings/AccountSettingsModel.h"
#include "Velmora/Settings/AccountSettingsView.h"
#include "Velmora/Settings/AppShortcuts.h"
#include "Velmora/Settings/ProvidersSettingsView.h"
#include "Velmora/Settings/TollwickLink.h"
#include "Velmora/Storage/LaunchAtLogin.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "tests/Velmora/Settings/ScriptedReleases.h"
#include "tests/Velmora/Settings/SettingsFixture.h"
#include "tests/fakes/FakeAccountServer.h"
#include "tests/support/PlantedPipe.h"
#include "tests/support/SmallFileSystem.h"

#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Worker.h"
#include "tests/support/OffMainThread.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>

using namespace velmora;
using namespace velmora::settings;
using betterauth::TokenAuth;
using foundation::Modifier;
using foundation::ModifierFlags;

namespace {

// GoogleTest makes a new fixture object for every test, so each one gets its own updater and its
// own release provider.
class AccountSettingsTest : public test::SettingsFixture {
protected:
    AccountSettingsTest()
    {
        auto provider = std::make_unique<test::ScriptedReleases>();
        // The raw pointer is taken before the move, which leaves `provider` null. The updater owns
        // the object from then on.
        releases = provider.get();
        updater = std::make_unique<tollwick::Tollwick>(QStringLiteral("Velmora"),
            QStringLiteral("VelmoraApp"), QStringLiteral("Velmora-linux-x86_64"), std::chrono::seconds(86400),
            nullptr, std::move(provider));
    }

    static betterauth::User user(const QString& name, const QString& email, std::optional<QString> image = {})
    {
        betterauth::User made;
        made.id = QStringLiteral("u1");
        made.name = name;
        made.email = email;
        made.image = std::move(image);
        return made;
    }
    // The id differs from the one in user(), so a session and a token user are different accounts
    // even when a test gives both the same name and email.
    static betterauth::Session session(
        const QString& name, const QString& email, std::optional<QString> image = {})
    {
        betterauth::Session made;
        made.user.id = QStringLiteral("u2");
        made.user.name = name;
        made.user.email = email;
        made.user.image = std::move(image);
        return made;
    }

    // Not owned: it points at the provider inside `updater`, and is used to script releases and
    // count fetches.
    test::ScriptedReleases* releases = nullptr;
    std::unique_ptr<tollwick::Tollwick> updater;
};

} // namespace

// The session decides the button, while the name and email fall back to the token user. With Tom's
// token and no session the tab shows Tom and still offers the sign-in; with Sue's session and
// Tom's token it shows Sue and the sign-out.
TEST_F(AccountSettingsTest, TheShownUser)
{
    struct Case {
        const char* what;
        std::optional<betterauth::Session> session;
        std::optional<betterauth::User> tokenUser;
        const char* headline;
        const char* caption; // nullptr: no caption row
        const char* button;
        const char* image;
    };
    const Case cases[] = {
        { "nobody", {}, {}, "未登录", "account_sign_in_invitation", "登录", "" },
        { "a token user without a session keeps the sign-in button", {}, user("Tom", "tom@example.com"),
            "Tom", "tom@example.com", "登录", "" },
        { "the session user wins", session("Sue", "sue@example.com"), user("Tom", "tom@example.com"), "Sue",
            "sue@example.com", "退出登录", "" },
        { "an empty name shows the email twice", session("", "sue@example.com"), {}, "sue@example.com",
            "sue@example.com", "退出登录", "" },
        { "an empty email shows no caption", session("Sue", ""), {}, "Sue", nullptr, "退出登录", "" },
        { "the token user's image when the session has none", session("Sue", "s@example.com"),
            user("Tom", "t@example.com", QStringLiteral("https://127.0.0.1:9/t.png")), "Sue", "s@example.com",
            "退出登录", "https://127.0.0.1:9/t.png" },
    };
    // The token store outlives a case, so it is cleared first. Otherwise Tom's token from the
    // third case would still be there in the fourth, which has no token user.
    for (const Case& c : cases) {
        ::velmora::test::offMainThread([&] { TokenAuth::shared().clear(); });
        if (c.tokenUser)
            ::velmora::test::offMainThread(
                [&] { TokenAuth::shared().save(QStringLiteral("tok"), *c.tokenUser); });
        // Set in every case, with an empty optional too, and before the view is built, since the
        // checks below read the view at once, without waiting.
        client->session().setSession(c.session);
        AccountSettingsView view(*client, *updater);
        EXPECT_EQ(view.headline()->text(), foundation::L(QString::fromUtf8(c.headline))) << c.what;
        // The view is not shown here, so isVisible() would be false for any child. isVisibleTo()
        // tells whether the caption would appear if the view were shown.
        EXPECT_EQ(view.caption()->isVisibleTo(&view), c.caption != nullptr) << c.what;
        if (c.caption)
            EXPECT_EQ(view.caption()->text(), foundation::L(QString::fromUtf8(c.caption))) << c.what;
        EXPECT_EQ(view.accountButton()->text(), foundation::L(QString::fromUtf8(c.button))) << c.what;
        EXPECT_EQ(view.model().imageURL(), QString::fromUtf8(c.image)) << c.what;
    }
}

TEST_F(AccountSettingsTest, AvatarsComeOnlyOverHttpsOrFromThisComputer)
{
    // The two img.example.com rows differ in the scheme alone, and the http rows in the host, so
    // both parts must count. "not a url" parses to a QUrl without a scheme and is refused.
    const struct {
        const char* url;
        bool allowed;
    } cases[] = { { "https://img.example.com/a.png", true }, { "http://127.0.0.1:8000/a.png", true },
        { "http://localhost/a.png", true }, { "http://img.example.com/a.png", false },
        { "file:///etc/passwd", false }, { "data:image/png;base64,AAAA", false }, { "not a url", false } };
    for (const auto& c : cases)
        EXPECT_EQ(AccountSettingsView::avatarURLAllowed(QUrl(QString::fromUtf8(c.url))), c.allowed) << c.url;
}

// When the stored setting and the autostart entry disagree, the entry wins: building the view sets
// the switch from it and rewrites the setting to match.
TEST_F(AccountSettingsTest, AppearingBringsLaunchAtLoginInLineWithTheEntryAndChecksForUpdates)
{
    // Stored on, entry missing: the switch turns off.
    storage::Defaults::launchAtLogin().set(true);
    ASSERT_FALSE(storage::isLaunchAgentInstalled());
    {
        AccountSettingsView view(*client, *updater);
        EXPECT_FALSE(view.launchAtLogin()->isChecked());
        EXPECT_FALSE(storage::Defaults::launchAtLogin().get());
    }
    // Stored off, entry present (made by hand): the switch turns on.
    QDir().mkpath(QFileInfo(storage::launchAgentEntryPath()).path());
    QFile entry(storage::launchAgentEntryPath());
    // QFile::open() creates a file but not its folder, so the folder has to be made first.
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Velmora\nExec=velmora\n");
    // Closing writes out the buffered text, so the entry is complete on disk before the next view
    // looks at it.
    entry.close();
    {
        AccountSettingsView view(*client, *updater);
        EXPECT_TRUE(view.launchAtLogin()->isChecked());
        EXPECT_TRUE(storage::Defaults::launchAtLogin().get());
        // Switching it off removes the entry, on the files worker.
        view.launchAtLogin()->click();
        EXPECT_TRUE(waitFor([] { return !storage::isLaunchAgentInstalled(); }));
        EXPECT_FALSE(storage::Defaults::launchAtLogin().get());
    }
    EXPECT_TRUE(waitFor([&] { return releases->fetches == 2; })) << "each appearance starts a check";
}

TEST_F(AccountSettingsTest, SignOutClearsTheTokenAndPostsEvenWhenTheServerFails)
{
    test::FakeAccountServer server;
    auto serverClient = std::make_unique<betterauth::BetterAuthClient>(server.baseURL());
    ::velmora::test::offMainThread(
        [&] { TokenAuth::shared().save(QStringLiteral("tok"), user("Tom", "tom@example.com")); });
    serverClient->session().setSession(session("Tom", "tom@example.com"));
    server.setFault("/sign-out", test::FakeAccountServer::Fault::withStatus(500, ""));

    AccountSettingsView view(*serverClient, *updater);
    int posted = 0;
    foundation::NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("BetterAuthSignedOut"), &view, [&](const QVariantMap&) { ++posted; });
    // The spy records from its creation on, so it comes before the click. wait() needs a signal
    // that arrives after it is called, so the sign-out has to finish from the event loop and not
    // inside click().
    QSignalSpy finished(&view.model(), &AccountSettingsModel::signOutFinished);
    // The same button signs in or out by state, so this makes sure that the click below starts a
    // sign-out.
    ASSERT_EQ(view.accountButton()->text(), foundation::L(QStringLiteral("退出登录")));
    view.accountButton()->click();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(posted, 1);
    EXPECT_FALSE(TokenAuth::shared().currentToken());
    EXPECT_FALSE(view.model().tokenUser()) << "read again after the sign-out";
    EXPECT_EQ(view.headline()->text(), foundation::L(QStringLiteral("未登录")));
    EXPECT_EQ(view.accountButton()->text(), foundation::L(QStringLiteral("登录")));
    // The refused request was sent once and not repeated.
    EXPECT_EQ(server.requests("/sign-out").size(), 1);
}

TEST_F(AccountSettingsTest, WakeUpPickerDrivesTheDoubleTapMonitor)
{
    desktop::FakeDesktop desktop;
    quickcommand::KeyMonitorManager manager(&desktop.clock(), &desktop.fakeModifierMonitor());
    manager.arm();
    // The hook is process-wide and refers to the local `manager`, so it is cleared at the end of
    // the test, before the manager goes.
    AppShortcuts::changeHook() = [&] { manager.applyShortcutOption(); };

    AppShortcuts picker;
    ASSERT_EQ(picker.count(), 4) << "no Fn row";
    EXPECT_EQ(picker.currentData().toString(), QStringLiteral("option")) << "absent key";
    EXPECT_TRUE(manager.enabled);

    struct Case {
        const char* id;
        bool enabled;
        ModifierFlags modifier;
    };
    // The order matters, since "custom" turns the double tap off and leaves the modifier of the
    // row before it. The first one keeps Alt from the default "option"; the second, after
    // "control", keeps Control.
    const Case cases[] = { { "custom", false, Modifier::Alt }, { "control", true, Modifier::Control },
        { "custom", false, Modifier::Control }, { "command", true, Modifier::Super },
        { "option", true, Modifier::Alt } };
    for (const Case& c : cases) {
        const int row = picker.findData(QString::fromUtf8(c.id));
        ASSERT_GE(row, 0) << c.id;
        picker.setCurrentIndex(row);
        // Qt emits activated() for a user's choice and not for setCurrentIndex(), so it is emitted
        // by hand to stand for the pick.
        Q_EMIT picker.activated(row);
        EXPECT_EQ(foundation::UserDefaults::standard().string(QStringLiteral("appShortcutOption")),
            QString::fromUtf8(c.id));
        EXPECT_EQ(manager.enabled, c.enabled) << c.id;
        EXPECT_EQ(manager.keyMonitor().modifier, c.modifier) << c.id;
    }

    // Values written by other means reach the monitor too: one with a row, and one without a row,
    // which shows no row and turns the double tap off.
    foundation::UserDefaults::standard().set(QStringLiteral("appShortcutOption"), QStringLiteral("control"));
    // Checked right after set(), with no wait, so the picker and the monitor have to follow the
    // stored value within that call.
    EXPECT_EQ(picker.currentData().toString(), QStringLiteral("control"));
    EXPECT_TRUE(manager.enabled);
    EXPECT_EQ(manager.keyMonitor().modifier, ModifierFlags(Modifier::Control));
    foundation::UserDefaults::standard().set(QStringLiteral("appShortcutOption"), QStringLiteral("function"));
    EXPECT_EQ(picker.currentIndex(), -1);
    EXPECT_FALSE(manager.enabled);
    AppShortcuts::changeHook() = nullptr;
}

TEST_F(AccountSettingsTest, TheUpdateRowsDotFollowsTheUpdater)
{
    int opened = 0;
    TollwickLink row(*updater, [&] { ++opened; });
    row.show();
    EXPECT_FALSE(row.showsDot());
    tollwick::Release release;
    release.tag_name = tollwick::SemanticVersion::parseLenient(QStringLiteral("999.0.0"));
    // The asset is named like the fixture's third updater argument, but in lower case and with the
    // tag's version added; the dot is expected all the same.
    release.assets.append({ QStringLiteral("velmora-linux-x86_64-999.0.0.tar.xz"),
        QUrl(QStringLiteral("http://127.0.0.1:9/a.tar.xz")), tollwick::ContentType::tar });
    releases->releases = { release };
    updater->check(nullptr, nullptr);
    // The check finishes later, so the test waits for the state to leave `none` before it looks at
    // the dot.
    EXPECT_TRUE(waitFor([&] { return updater->state().kind != tollwick::UpdateState::Kind::none; }));
    EXPECT_TRUE(row.showsDot());
    EXPECT_EQ(releases->fetches, 1) << "the row itself starts no check";
    row.click();
    EXPECT_EQ(opened, 1);
    TollwickLink bare(*updater);
    bare.click(); // nothing to run
}

// The one thing checked is the update row's dot. The picture is for a person to look at, and is
// saved when VELMORA_SCREENSHOT_DIR names a folder.
TEST_F(AccountSettingsTest, TheTabDraws)
{
    ::velmora::test::offMainThread(
        [&] { TokenAuth::shared().save(QStringLiteral("tok"), user("Tom Reader", "tom@example.com")); });
    tollwick::Release release;
    release.tag_name = tollwick::SemanticVersion::parseLenient(QStringLiteral("999.0.0"));
    release.assets.append({ QStringLiteral("velmora-linux-x86_64-999.0.0.tar.xz"),
        QUrl(QStringLiteral("http://127.0.0.1:9/a.tar.xz")), tollwick::ContentType::tar });
    // Scripted before the view exists, because the view starts the update check itself when it
    // appears.
    releases->releases = { release };
    QWidget window;
    window.resize(920, 580);
    auto* layout = new QVBoxLayout(&window);
    // Adding the view to the window's layout makes the window its parent, so it is deleted with
    // the window at the end of the test body, before the fixture's client and updater.
    auto* view = new AccountSettingsView(*client, *updater);
    layout->addWidget(view);
    window.show();
    EXPECT_TRUE(waitFor([&] { return view->updateRow()->showsDot(); }));
    // Lets waiting layout and paint events run before the window is grabbed.
    QCoreApplication::processEvents();
    const QPixmap picture = window.grab();
    const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        picture.save(dir + QStringLiteral("/account.png"));
}

TEST_F(AccountSettingsTest, WhatAFullDiskKeptFromBeingSavedIsSaidUnderTheSwitches)
{
    struct Case {
        const char* what;
        QString fullFolder;
        const char* said;
    };
    // In the first case neither the entry nor the settings can be written, and the switch's own
    // message has to be the one that stays. In the second the entry can still be written, so the
    // settings' message is expected.
    const Case cases[] = {
        // The autostart entry and the settings both live in the configuration folder.
        { "the whole configuration folder", home.configHome(), "launch_at_login_disk_full" },
        { "the settings alone", foundation::Paths::configDir(), "settings_save_disk_full" },
    };
    for (const Case& c : cases) {
        // A save still running from the case before could put the entry back after it is removed
        // below. Entry and setting are then both off, so the view starts unchecked and the first
        // click turns the switch on.
        foundation::waitForWorkersForTesting(); // the switch's last save done
        storage::uninstallLaunchAgent();
        storage::Defaults::launchAtLogin().set(false);
        // Writes the pending change before the small file system takes the folder's place.
        foundation::UserDefaults::standard().flush();
        test::SmallFileSystem disk(c.fullFolder);
        // GTEST_SKIP() returns from the whole test, so no later case runs either.
        if (!disk.isMounted())
            GTEST_SKIP() << disk.skipReason().toStdString();
        AccountSettingsView view(*client, *updater);
        EXPECT_FALSE(view.saveProblem()->isVisibleTo(&view)) << c.what;

        // Filled after the view is built and seen without a note, so that the note can be put down
        // to the click.
        disk.fill();
        view.launchAtLogin()->click();
        foundation::UserDefaults::standard().flush();
        // The settings' own failure may be said first; the switch's comes when its save is done.
        EXPECT_TRUE(waitFor([&] {
            return view.saveProblem()->isVisibleTo(&view)
                && view.saveProblem()->text() == foundation::L(QString::fromLatin1(c.said));
        })) << c.what;
        // Repeats the comparison so that a timeout above also prints the text that was shown.
        EXPECT_EQ(view.saveProblem()->text(), foundation::L(QString::fromLatin1(c.said))) << c.what;
        // The switch keeps the user's choice though it could not be saved.
        EXPECT_TRUE(view.launchAtLogin()->isChecked()) << c.what;

        // Space again: turning the switch on once more saves it all, and the note goes.
        disk.free();
        view.launchAtLogin()->click();
        view.launchAtLogin()->click();
        foundation::UserDefaults::standard().flush();
        EXPECT_TRUE(waitFor([&] { return !view.saveProblem()->isVisibleTo(&view); }))
            << c.what << ": " << view.saveProblem()->text().toStdString();
        EXPECT_TRUE(waitFor([] { return storage::isLaunchAgentInstalled(); })) << c.what;
        QFile stored(foundation::UserDefaults::standard().filePath());
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly)) << c.what;
        // Matches the file's exact text, including the one space after the colon, so a change to
        // how the JSON is laid out shows up here.
        EXPECT_TRUE(stored.readAll().contains("\"launchAtLogin\": true")) << c.what;
    }
}

// A pipe where the settings file belongs: the start goes on without it, and the tab says why nothing
// the user changes is kept, as long as the run lasts.
TEST_F(AccountSettingsTest, ASettingsFileThatWasNotReadIsSaidUnderTheSwitches)
{
    const QString file = foundation::UserDefaults::standard().filePath();
    // The path is read before the reset, and the pipe is planted before the defaults are used
    // again, so that their next start meets the pipe and not the old file.
    foundation::UserDefaults::resetStandardForTesting();
    ASSERT_TRUE(!QFile::exists(file) || QFile::remove(file));
    test::PlantedPipe pipe(file);
    ASSERT_TRUE(pipe.isMade());
    QWidget window;
    window.resize(920, 580);
    auto* layout = new QVBoxLayout(&window);
    auto& view = *new AccountSettingsView(*client, *updater);
    layout->addWidget(&view);
    window.show();
    // Opening a pipe for reading normally blocks until something opens it for writing, so a plain
    // open of the settings file would hang the start.
    EXPECT_FALSE(pipe.unblockedAReader()) << "the start waited on the pipe";
    ASSERT_TRUE(view.saveProblem()->isVisibleTo(&view));
    if (const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !dir.isEmpty())
        window.grab().save(dir + QStringLiteral("/account-settings-not-read.png"));
    EXPECT_EQ(view.saveProblem()->text(),
        foundation::LF(QStringLiteral("settings_file_not_regular_format"), { pipe.path() }));

    view.launchAtLogin()->click();
    foundation::UserDefaults::standard().flush();
    EXPECT_TRUE(view.launchAtLogin()->isChecked());
    EXPECT_TRUE(view.saveProblem()->isVisibleTo(&view)) << "a change does not clear it";
    // Saving must not put a regular file in the pipe's place.
    EXPECT_TRUE(pipe.isStillAPipe());
    // The entry is removed after the worker is done, or the late save could create it again.
    foundation::waitForWorkersForTesting(); // the switch's save done
    storage::uninstallLaunchAgent();
    foundation::UserDefaults::resetStandardForTesting();
}

// A screen reader hears a control by what it is for, from the label beside it, and then what it
// holds: not "Double-tap Alt" or the model's name alone.
TEST_F(AccountSettingsTest, ControlsThatShowAValueAreNamedByTheirLabel)
{
    loadCatalogue();
    AccountSettingsView account(*client, *updater);
    ProvidersSettingsView providers(*store, *manager, *client);
    // The button gets its text some time after the catalogue is loaded. The table below copies
    // that text, so it has to be there first.
    ASSERT_TRUE(waitFor([&] { return !providers.defaultButton()->text().isEmpty(); }));
    struct Case {
        QWidget* control;
        QString name;
        QString holds;
    };
    const Case cases[] = {
        { account.shortcuts(), foundation::L(QStringLiteral("global_wakeup_hotkey")),
            account.shortcuts()->currentText() },
        { providers.defaultButton(), foundation::L(QStringLiteral("默认模型")),
            providers.defaultButton()->text() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // Every string contains the empty one, so an empty `holds` would let the last check in
        // this loop pass without testing anything.
        ASSERT_FALSE(c.holds.isEmpty());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.control);
        ASSERT_TRUE(accessible);
        EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), c.name.toStdString());
        // Where a control reports what it holds depends on its kind, so the two texts are joined
        // and either may carry it.
        const QString value
            = accessible->text(QAccessible::Value) + accessible->text(QAccessible::Description);
        EXPECT_TRUE(value.contains(c.holds)) << value.toStdString();
    }
    // Giving the picker a name must not change what kind of control a screen reader announces.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(account.shortcuts())->role(), QAccessible::ComboBox);
}
