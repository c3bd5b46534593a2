/*
 * Checks page navigation and the bringing up of the main window. The first fixture drives a
 * PathManager with targets, gives the event loop a turn between steps so that deferred reactions
 * can run, and reads the outcome from captured stdout, the path lists and a counter fed by the
 * "toMain" notification. The second works on the shared WindowBridge with windows from a test
 * factory, so its teardown has to empty the bridge again.
 */
#include "Velmora/MainWindow/Navigation.h"
#include "Velmora/MainWindow/WindowBridge.h"

#include "Platform/Foundation/NotificationCenter.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QMainWindow>

#include <gtest/gtest.h>

using namespace velmora;
using mainwindow::ChatMode;
using mainwindow::PathManager;
using mainwindow::Target;
using storage::GPTConversation;

namespace {

class NavigationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The container is shared, so it is reset before and after a test to keep bots from
        // carrying over. The home member is already constructed here and still alive in
        // TearDown().
        storage::resetSharedPersistenceForTesting();
        // The payload is ignored: tests count the posts and do not check which bot they carry.
        foundation::NotificationCenter::defaultCenter().addObserver(
            QStringLiteral("toMain"), &context, [this](const QVariantMap&) { ++toMainPosts; });
    }
    void TearDown() override { storage::resetSharedPersistenceForTesting(); }

    GPTConversation newBot()
    {
        auto bot = GPTConversation::insert(storage::sharedPersistentContainer().viewContext());
        bot.setUuid_(QUuid::createUuid());
        return bot;
    }

    // Matches the text anywhere, not only at the start of a line, and resumes one character after
    // a hit, so overlapping matches count too.
    static int count(const std::string& out, const std::string& line)
    {
        int n = 0;
        for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
            ++n;
        return n;
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    test::TempHome home;
    QObject context;
    int toMainPosts = 0;
};

TEST_F(NavigationTest, PushThenBackEmptiesBothListsWithoutGoingToMain)
{
    // Capturing starts before the constructor, so output from construction and from the first turn
    // both land in atStart.
    testing::internal::CaptureStdout();
    PathManager paths;
    QCoreApplication::processEvents();
    const std::string atStart = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(atStart, "top changed\n"), 1) << "the current value is delivered at construction";

    testing::internal::CaptureStdout();
    // A turn after each step lets both changes be seen: from nothing to editCommand, then back to
    // nothing, which makes the two lines counted below.
    paths.push(Target::editCommand(newBot()));
    QCoreApplication::processEvents();
    paths.back();
    QCoreApplication::processEvents();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(paths.path().isEmpty());
    EXPECT_TRUE(paths.pathStack().isEmpty());
    EXPECT_EQ(count(out, "top changed\n"), 2);
    EXPECT_EQ(toMainPosts, 0);
    EXPECT_FALSE(paths.top().has_value());
}

TEST_F(NavigationTest, ToMainLeavesOnlyTheMainPageOnTheStackAndPostsOnce)
{
    PathManager paths;
    const GPTConversation bot = newBot();
    QCoreApplication::processEvents();
    paths.push(Target::setting());
    QCoreApplication::processEvents();
    paths.push(Target::chat(bot, std::nullopt, ChatMode::Normal));
    QCoreApplication::processEvents();
    testing::internal::CaptureStdout();
    paths.toMain(bot);
    QCoreApplication::processEvents();
    const std::string out = testing::internal::GetCapturedStdout();

    // toMain() does not shorten path(): two pushes and the main page give 3 entries, while
    // pathStack() is cut down to one.
    EXPECT_EQ(paths.path().size(), 3);
    ASSERT_EQ(paths.pathStack().size(), 1);
    EXPECT_EQ(paths.top(), Target::main(bot));
    EXPECT_EQ(count(out, "new to Main\n"), 1);
    EXPECT_EQ(toMainPosts, 1);
}

TEST_F(NavigationTest, PushingTheMainPageAlsoAnnouncesIt)
{
    PathManager paths;
    QCoreApplication::processEvents(); // the look at the initial value
    // A plain push is used here, not toMain(), and the post is expected all the same.
    paths.push(Target::main());
    QCoreApplication::processEvents();
    EXPECT_EQ(toMainPosts, 1);
}

TEST_F(NavigationTest, BackOnAnEmptyPathOnlyLogs)
{
    PathManager paths;
    // Capturing starts after construction, so the exact comparison covers the output of back()
    // alone.
    testing::internal::CaptureStdout();
    paths.back();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "back\n");
}

TEST_F(NavigationTest, TargetsAreEqualByCaseAndPayload)
{
    const GPTConversation a = newBot();
    const GPTConversation b = newBot();
    struct Case {
        Target left, right;
        bool equal;
        const char* name;
    };
    // Each unequal row differs in one respect only, so a failure names the part that the
    // comparison missed.
    const Case cases[] = {
        { Target::chat(a, QStringLiteral("hi"), ChatMode::Normal),
            Target::chat(a, std::nullopt, ChatMode::Normal), false, "a first message or none" },
        { Target::chat(a, std::nullopt, ChatMode::Trial), Target::chat(a, std::nullopt, ChatMode::Trial),
            true, "same bot, mode and message" },
        { Target::chat(a, std::nullopt, ChatMode::Trial), Target::chat(a, std::nullopt, ChatMode::Normal),
            false, "another mode" },
        { Target::editCommand(a), Target::editCommand(b), false, "another bot" },
        { Target::main(), Target::main(GPTConversation()), true, "main without a bot" },
        { Target::setting(), Target::addCommand(), false, "another case" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.left == c.right, c.equal) << c.name;
        // Hashes are compared for equal pairs only, since unequal values may share a hash.
        if (c.equal)
            EXPECT_EQ(qHash(c.left), qHash(c.right)) << c.name;
    }
}

// ---- Window bridge --------------------------------------------------------------------------------

class WindowBridgeTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The bridge outlives the fixture. The action captures this fixture and mainWindow may
        // point to one of its windows, so both are cleared before the windows are deleted.
        auto& bridge = mainwindow::WindowBridge::shared();
        bridge.openMainWindow = nullptr;
        bridge.mainWindow = nullptr;
        bridge.openingMain = false;
        qDeleteAll(windows);
    }

    // The application's open action over a factory of tracked main windows that show themselves
    // only when the test lets the event loop run, like a window scene does.
    void installOpenAction()
    {
        // track() runs before the queued show, so the bridge already knows the window when it
        // appears. Until the next turn the window exists but is hidden.
        mainwindow::WindowBridge::shared().openMainWindow = mainwindow::makeOpenMainWindowAction([this] {
            auto* window = new QMainWindow;
            windows.push_back(window);
            mainwindow::WindowBridge::shared().track(window);
            QMetaObject::invokeMethod(window, &QWidget::show, Qt::QueuedConnection);
        });
    }

    // In order of creation, and closed windows stay in the list. They have no parent, so
    // TearDown() deletes them.
    std::vector<QMainWindow*> windows;
};

TEST_F(WindowBridgeTest, TwoQuickOpenRequestsOpenOneWindow)
{
    installOpenAction();
    auto& bridge = mainwindow::WindowBridge::shared();
    bridge.bringUpMainWindow();
    // No turn in between: the first window is not shown yet, so the pending request has to hold
    // back a second one.
    bridge.bringUpMainWindow();
    EXPECT_EQ(windows.size(), 1u);
    EXPECT_TRUE(bridge.openingMain);
    QCoreApplication::processEvents();
    EXPECT_EQ(bridge.mainWindow, windows.front()) << "the window registers itself when it shows";
    EXPECT_FALSE(bridge.openingMain);
}

TEST_F(WindowBridgeTest, ClosingTheWindowClearsItAndTheNextRequestOpensANewOne)
{
    installOpenAction();
    auto& bridge = mainwindow::WindowBridge::shared();
    bridge.bringUpMainWindow();
    QCoreApplication::processEvents();
    windows.front()->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(bridge.mainWindow, nullptr);
    bridge.bringUpMainWindow();
    QCoreApplication::processEvents();
    // The closed window still counts here, so 2 means that exactly one new window was made.
    EXPECT_EQ(windows.size(), 2u);
    EXPECT_EQ(bridge.mainWindow, windows.back());
}

TEST_F(WindowBridgeTest, AMinimizedMainWindowIsRestored)
{
    installOpenAction();
    auto& bridge = mainwindow::WindowBridge::shared();
    bridge.bringUpMainWindow();
    QCoreApplication::processEvents();
    windows.front()->showMinimized();
    bridge.bringUpMainWindow();
    EXPECT_FALSE(windows.front()->isMinimized());
    EXPECT_EQ(windows.size(), 1u);
}

TEST_F(WindowBridgeTest, WithoutAnOpenActionNothingHappens)
{
    // No action is installed, so the request has to end without trying to open anything.
    mainwindow::WindowBridge::shared().bringUpMainWindow();
    EXPECT_EQ(mainwindow::WindowBridge::shared().mainWindow, nullptr);
}

} // namespace
