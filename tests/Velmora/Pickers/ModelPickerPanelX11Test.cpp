/*
 * Runs the floating model picker and its detail card on a real X desktop, with a fake service
 * server behind them. Each test shows the shared panel bridge at a button of one window, then
 * clicks, moves or deactivates something and waits for the panel to follow. Window state arrives
 * through the event loop, so nearly all checks poll with a time limit instead of reading once. The
 * bridges are process-wide, so what one test leaves shown would meet the next. The define has to
 * precede the QTest include: it sends simulated widget clicks through the window system's input
 * path rather than straight to the widget.
 */
#define QTEST_QPA_MOUSE_HANDLING
#include "Velmora/Pickers/ModelPickerPanelBridge.h"

#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/ModelAccess/BackendEnvironment.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Pickers/ModelDetailPanelBridge.h"
#include "Velmora/Pickers/ModelPickerPopover.h"
#include "Velmora/Pickers/PanelPlacement.h"
#include "Velmora/Pickers/PickerListView.h"
#include "Velmora/Pickers/SessionModelPickerButton.h"
#include "tests/fakes/FakeServiceServer.h"
#include "tests/support/TempHome.h"
#include "tests/x11/X11TestSession.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <QVBoxLayout>
#include <QWindow>
#include <memory>
#include <qpa/qwindowsysteminterface.h>

#include <gtest/gtest.h>

// Activation, tool windows and clicks in other clients are the window system's: these run on a real
// X server with a window manager.
using namespace velmora;
using namespace velmora::pickers;

namespace {

// One top-level window with two buttons, over a fake server and an in-memory keychain. The window
// owns both buttons, so the raw pointers are only valid while it lives. Members go in reverse
// order: the window first, then the server, then the temporary home.
class ModelPickerPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip ends SetUp here, but googletest still calls TearDown, so TearDown must not touch
        // home, server or the buttons, which are still null then.
        if (const QString why = test::x11Unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        home = std::make_unique<test::TempHome>();
        server = std::make_unique<test::FakeServiceServer>();
        // The server picks its own address, so the override can only be written once the server
        // exists, and it has to be there before a picker first asks for the catalogue.
        foundation::UserDefaults::standard().set(
            QString::fromLatin1(modelaccess::BackendEnvironment::kBaseURLOverrideKey),
            server->baseURL().toString());
        // The keychain is swapped before the shared store is reset, so that a store made
        // afterwards meets the in-memory one.
        security::Keychain::setSharedForTesting(std::make_shared<security::InMemoryKeychain>());
        modelaccess::ProviderStore::resetSharedForTesting();

        // The width matters: the panel covers the left part of the window, and the outside click
        // needs a strip more than 30 px wide to its right.
        window.setGeometry(200, 300, 420, 300);
        auto* layout = new QVBoxLayout(&window);
        other = new QPushButton(QStringLiteral("Other"), &window);
        anchor = new QPushButton(QStringLiteral("Model"), &window);
        layout->addWidget(other);
        // The stretch takes the spare height, which puts Other at the top edge and Model, the
        // anchor, at the bottom.
        layout->addStretch();
        layout->addWidget(anchor);
        // The window manager activates a new window; asking for it as well makes it take the focus away
        // and give it back, which may land after the panel has taken it.
        window.show();
        // Later tests look at who has the activation, so the window must hold it before a test
        // body runs. A fatal failure here keeps the body from running.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20000));
    }
    void TearDown() override
    {
        // The bridge outlives the fixture, while its panel is a child of this fixture's window; it
        // is hidden before that window goes.
        ModelPickerPanelBridge::shared().hide();
        // A catalogue load still under way would talk to the fake server, which is destroyed right
        // after this.
        EXPECT_TRUE(QTest::qWaitFor(
            [] { return !modelaccess::ModelSelectionManager::shared().isFetching(); }, 20000));
        security::Keychain::setSharedForTesting(nullptr);
    }

    ModelPickerPanelBridge::ModelPickerConfig config() { return { true, PickerConfig::defaultModel() }; }
    // Computed anew on every call, in screen coordinates, so a polling check sees the anchor where
    // it is now, also after the window has moved.
    QRect anchorRect() const { return QRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size()); }
    bool panelShown() const { return ModelPickerPanelBridge::shared().isVisible(); }

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<test::FakeServiceServer> server;
    QWidget window;
    QPushButton* anchor = nullptr;
    QPushButton* other = nullptr;
};

} // namespace

// Follows one panel from placement to the click that closes it: first the frame, then a click
// inside, repeated shows, and a click elsewhere in the window.
TEST_F(ModelPickerPanelTest, PlacedBesideTheAnchorAndKeptByAClickInside)
{
    ModelPickerPanelBridge& bridge = ModelPickerPanelBridge::shared();
    bridge.show(anchor, config());
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelShown(); }, 20000));
    QWidget* panel = bridge.panel();
    // The expected frame comes from the same placement function, fed with the anchor's screen
    // rectangle and the screen area free of docks and bars. It is polled for below because the
    // window manager applies a geometry in its own time.
    const QRect expected = pickerPanelFrame(anchorRect(), window.screen()->availableGeometry());
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->geometry() == expected; }, 20000))
        << "panel " << panel->geometry().x() << "," << panel->geometry().y() << " expected " << expected.x()
        << "," << expected.y();
    EXPECT_EQ(panel->size(), kPickerPanelSize);
    // As a child of the window the panel is transient for it, and the window manager keeps it
    // above that window only. A stay-on-top hint would put it above other programs too.
    EXPECT_EQ(panel->parentWidget(), &window) << "kept above its own window";
    EXPECT_FALSE(panel->windowFlags() & Qt::WindowStaysOnTopHint);

    // A click inside keeps it.
    ModelPickerPopover* picker = bridge.picker();
    // The picker is fetched again after a show when needed, since each show replaces it.
    ASSERT_NE(picker, nullptr);
    QTest::mouseClick(picker->listView()->viewport(), Qt::LeftButton, {}, QPoint(150, 400));
    QApplication::processEvents();
    EXPECT_TRUE(panelShown());

    // Showing again replaces the picker and leaves one click filter.
    bridge.show(anchor, config());
    bridge.show(anchor, config());
    // Three shows so far, one filter: each show has to take the former filter away, or a single
    // click would be handled several times.
    EXPECT_EQ(bridge.clickFilterCount(), 1);
    EXPECT_TRUE(panelShown());

    // A click elsewhere in its window (right of the panel, which covers the window's left part) hides it.
    const QPoint outside
        = window.mapFromGlobal(QPoint(panel->geometry().right() + 30, window.mapToGlobal(QPoint(0, 20)).y()));
    // The point lies 30 px right of the panel and 20 px below the window's top, worked out on the
    // screen and mapped back. Outside the window's rectangle the click would test nothing.
    ASSERT_TRUE(window.rect().contains(outside));
    QTest::mouseClick(&window, Qt::LeftButton, {}, outside);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panelShown(); }, 20000));
    // Hiding takes the filter with it, so clicks are no longer watched while no panel is up.
    EXPECT_EQ(bridge.clickFilterCount(), 0);
    bridge.hide(); // hiding twice is harmless
    EXPECT_FALSE(panelShown());
}

// The window manager may take the activation from the panel and hand it back at once, and on a busy
// machine Qt reports that as a loss before the return: a loss that passes keeps the panel, a lasting
// one closes it.
TEST_F(ModelPickerPanelTest, OnlyALastingLossOfTheActivationHidesIt)
{
    using Delivery = QWindowSystemInterface::SynchronousDelivery;
    ModelPickerPanelBridge& bridge = ModelPickerPanelBridge::shared();
    bridge.show(anchor, config());
    // Being shown is not enough here: the panel must hold the activation, or there would be no
    // loss to report below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelShown() && bridge.panel()->isActiveWindow(); }, 20000));
    QWindow* panelWindow = bridge.panel()->windowHandle();
    // A null window means that no window of this program is active. Delivered synchronously, the
    // change is through Qt when the call returns, so the next line can check it without an event
    // loop.
    QWindowSystemInterface::handleWindowActivated<Delivery>(nullptr);
    ASSERT_FALSE(bridge.panel()->isActiveWindow());
    QWindowSystemInterface::handleWindowActivated<Delivery>(panelWindow);
    // Real time: twice as long as the bridge gives the activation to come back.
    QTest::qWait(int(2 * ModelPickerPanelBridge::kActivationSettle.count()));
    // Had the loss alone started the closing, it would have happened within this wait.
    EXPECT_TRUE(panelShown());

    // The same loss, this time with no return after it, so the settling time runs out and the
    // panel closes.
    QWindowSystemInterface::handleWindowActivated<Delivery>(nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panelShown(); }, 20000));
}

// When the parent moves, the panel is placed by a second rule, reanchoredPanelFrame, and not by
// the one used for the first show.
TEST_F(ModelPickerPanelTest, AMovedParentTakesThePanelBelowTheAnchor)
{
    ModelPickerPanelBridge& bridge = ModelPickerPanelBridge::shared();
    bridge.show(anchor, config());
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelShown(); }, 20000));
    // 40 px right and 60 px up. The expected frame is recomputed on each poll, because the
    // anchor's own position also changes only when the window manager has carried out the move.
    window.move(window.pos() + QPoint(40, -60));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return bridge.panel()->geometry() == reanchoredPanelFrame(anchorRect()); }, 20000))
        << "panel " << bridge.panel()->geometry().y() << " anchor bottom " << anchorRect().bottom();
}

// A show for an anchor whose window is not up yet is kept and carried out later. The first half
// ends the wait by showing the window, the second by destroying the anchor.
TEST_F(ModelPickerPanelTest, AShowWaitsForTheAnchorsWindow)
{
    ModelPickerPanelBridge& bridge = ModelPickerPanelBridge::shared();
    // Without a parent, so nothing else deletes it: the test does so at its end, which takes
    // laterAnchor along.
    auto* later = new QWidget;
    later->setGeometry(500, 200, 300, 120);
    auto* laterAnchor = new QPushButton(QStringLiteral("Later"), later);
    bridge.show(laterAnchor, config());
    EXPECT_TRUE(bridge.isWaitingForWindow());
    EXPECT_FALSE(panelShown());
    later->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return panelShown(); }, 20000));
    EXPECT_FALSE(bridge.isWaitingForWindow());
    bridge.hide();

    // The anchor's end drops the wait, and what the picks would have used with it, also while its
    // window lives on; a second show for the same anchor waits once.
    auto* hidden = new QWidget;
    // This window is never shown, so the wait can end only through the anchor's deletion.
    auto* hiddenAnchor = new QPushButton(hidden);
    // A counter used for its reference count: each stored copy of the callback holds one
    // reference, which tells how many configurations are still alive.
    const auto held = std::make_shared<int>(0);
    for (int shows = 0; shows < 2; ++shows) {
        auto waiting = config();
        waiting.picker.onPickInstance = [held](const modelaccess::CustomModelInstance&) { ++*held; };
        bridge.show(hiddenAnchor, waiting);
    }
    EXPECT_TRUE(bridge.isWaitingForWindow());
    // One reference is the test's own, the other the waiting configuration's. Had the second show
    // been queued beside the first, there would be three.
    EXPECT_EQ(held.use_count(), 2);
    // The anchor goes while its window stays, so watching only the window would miss it.
    delete hiddenAnchor;
    EXPECT_FALSE(bridge.isWaitingForWindow());
    EXPECT_EQ(held.use_count(), 1) << "the waiting picks are let go with their anchor";
    delete hidden;
    EXPECT_FALSE(bridge.isWaitingForWindow());
    delete later;
}

// Clicks into a different program never pass through this program's event filters, so this closing
// has to come from the desktop.
TEST_F(ModelPickerPanelTest, AClickInAnotherClientHidesIt)
{
    test::FixtureApp app;
    QString error;
    ASSERT_TRUE(app.start(false, &error)) << error.toStdString();
    // The other program's window may have taken the activation when it started, so it is asked
    // back before the panel is shown.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20000));

    ModelPickerPanelBridge& bridge = ModelPickerPanelBridge::shared();
    bridge.show(anchor, config());
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelShown() && bridge.panel()->isActiveWindow(); }, 20000));
    // xdotool makes the X server produce the click, 5 px into the other program's window; QTest
    // could only reach this process. The call blocks until xdotool has finished.
    QProcess::execute(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(app.window()),
            QStringLiteral("5"), QStringLiteral("5"), QStringLiteral("click"), QStringLiteral("1") });
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panelShown(); }, 20000));
}

// The same button has two forms. Until its anchor is resolved, which takes a turn of the event
// loop, a click opens a popover; after that it opens the floating panel.
TEST_F(ModelPickerPanelTest, TheButtonsFirstClickTakesThePopoverForm)
{
    storage::GPTConversation none;
    SessionModelPickerButton button(none, [](storage::GPTConversation) {});
    button.show();
    EXPECT_FALSE(button.anchorResolved());
    EXPECT_EQ(button.pickerLabel(), QStringLiteral("velmora-1-mini")) << "no source, default settings";
    if (const QByteArray dir = qgetenv("VELMORA_SCREENSHOTS"); !dir.isEmpty())
        button.grab().save(QString::fromLocal8Bit(dir) + "/session-button.png");
    button.click(); // before the next turn: the popover form
    ASSERT_NE(button.popover(), nullptr);
    EXPECT_TRUE(button.popover()->isPresented());
    auto* form = qobject_cast<ModelPickerPopover*>(button.popover()->contentWidget());
    ASSERT_NE(form, nullptr);
    // The popover form has no hover cards, whereas the panel form checked at the end has them.
    EXPECT_FALSE(form->viewModel()->showHoverDetail());
    button.popover()->setPresented(false);

    // Waiting runs the event loop, which is what lets the anchor resolve.
    ASSERT_TRUE(QTest::qWaitFor([&] { return button.anchorResolved(); }, 20000));
    button.click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return panelShown(); }, 20000));
    EXPECT_TRUE(ModelPickerPanelBridge::shared().picker()->viewModel()->showHoverDetail());
}

TEST_F(ModelPickerPanelTest, HoverShowsTheDetailCardBesideTheRow)
{
    ModelPickerPanelBridge& bridge = ModelPickerPanelBridge::shared();
    bridge.show(anchor, config());
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelShown(); }, 20000));
    ModelPickerPopover* picker = bridge.picker();
    ModelPickerViewModel* model = picker->viewModel();
    // The account models come from a load that runs while the panel is already up, so the list may
    // start without a single remote row.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const PickerRow& row : model->rows()) {
                if (row.kind == PickerRow::Kind::Remote)
                    return true;
            }
            return false;
        },
        20000));
    // This loop has no bound of its own; the wait above guarantees that a remote row exists.
    int remote = 0;
    while (model->rows()[remote].kind != PickerRow::Kind::Remote)
        ++remote;
    // visualRect answers in viewport coordinates, hence the mouse move is sent to the viewport and
    // not to the list.
    const QRect rowRect = picker->listView()->visualRect(model->index(remote));
    QTest::mouseMove(picker->listView()->viewport(), rowRect.center());
    // The card's panel may not exist until a card is first needed, so the pointer is tested before
    // its visibility.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return picker->cardPopover()->panel() && picker->cardPopover()->panel()->isVisible(); },
        20000));
    QWidget* card = picker->cardPopover()->panel();
    EXPECT_GE(card->geometry().left(), bridge.panel()->geometry().right()) << "trailing side";
    EXPECT_FALSE(card->isActiveWindow()) << "the card never takes the keyboard";
    if (const QByteArray dir = qgetenv("VELMORA_SCREENSHOTS"); !dir.isEmpty()) {
        bridge.panel()->grab().save(QString::fromLocal8Bit(dir) + "/panel.png");
        card->grab().save(QString::fromLocal8Bit(dir) + "/panel-card.png");
    }

    // Escape in the list closes the card.
    QTest::keyClick(picker->listView(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !card->isVisible(); }, 20000));
    // The first Escape goes to the card alone; the picker behind it stays.
    EXPECT_TRUE(panelShown());
}

TEST_F(ModelPickerPanelTest, TheDetailPanelNeverTakesTheActivation)
{
    ModelDetailPanelBridge& detail = ModelDetailPanelBridge::shared();
    auto* panel = new ModelTooltipPanel(&window);
    detail.setPanel(panel);
    auto* host = new QLabel(QStringLiteral("GPT-4o"));
    detail.setHost(host);
    // 8 px to the right of the window, so the two do not overlap and a click on the panel cannot
    // land in the window.
    panel->setGeometry(window.geometry().right() + 8, window.geometry().top(), 200, 80);
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    EXPECT_TRUE(window.isActiveWindow()) << "showing it leaves the activation where it was";

    // A real click on it (through the window manager) reaches it and still leaves the keyboard alone.
    int releases = 0;
    // Counts releases, which arrive once per click, and returns false so that the label still gets
    // every event. It is declared after the counter it points to and so is destroyed before it; Qt
    // drops a destroyed filter from the objects it watches.
    struct Filter : QObject {
        int* count;
        explicit Filter(int* c)
            : count(c)
        {
        }
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::MouseButtonRelease)
                ++*count;
            return false;
        }
    } filter(&releases);
    host->installEventFilter(&filter);
    const QPoint target = panel->mapToGlobal(QPoint(20, 20));
    QProcess::execute(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QString::number(target.x()), QString::number(target.y()),
            QStringLiteral("click"), QStringLiteral("1") });
    // Proves that the click arrived. Without it, the activation checks below would also pass for a
    // click that hit nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return releases > 0; }, 10000));
    // Waits for something that must not happen, so a passing run spends the full two seconds here;
    // a late activation by the window manager would be caught.
    EXPECT_FALSE(QTest::qWaitFor([&] { return panel->isActiveWindow(); }, 2000));
    EXPECT_TRUE(window.isActiveWindow());

    // The bridge's hide takes it off the screen and off its window.
    detail.hide();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }));
    EXPECT_EQ(panel->parentWidget(), nullptr);
    EXPECT_TRUE(window.isActiveWindow());
    detail.setPanel(nullptr);
}
