// The whole main window as a user meets it, on a real X server with a window manager
// (run-under-x11.sh): the chat screen with its sessions, a failed exchange and its banner, the
// message list and the input bar, driven with the keyboard of the X server.

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/AnchoredPopover.h"
#include "Platform/Widgets/UnboundComposer.h"
#include "Velmora/App/MessageListHooks.h"
#include "Velmora/Bots/BotEditorDialogs.h"
#include "Velmora/Bots/BotTemplatePicker.h"
#include "Velmora/MainWindow/BotListModel.h"
#include "Velmora/MainWindow/BotStore.h"
#include "Velmora/MainWindow/ChatBanners.h"
#include "Velmora/MainWindow/ChatDetailView.h"
#include "Velmora/MainWindow/ChatScreenInput.h"
#include "Velmora/MainWindow/ContextCard.h"
#include "Velmora/MainWindow/InputBar.h"
#include "Velmora/MainWindow/MainSplitView.h"
#include "Velmora/MainWindow/MainWindow.h"
#include "Velmora/MainWindow/QuickActionsModel.h"
#include "Velmora/MainWindow/QuickActionsOverlay.h"
#include "Velmora/MainWindow/SessionList.h"
#include "Velmora/MainWindow/SessionsStrip.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/Sidebar.h"
#include "Velmora/Pickers/ModelPickerViewModel.h"
#include "Velmora/Pickers/PickerListView.h"
#include "tests/Velmora/Chat/ChatFixture.h"
#include "tests/support/BesideAnchor.h"
#include "tests/support/FocusWalk.h"
#include "tests/x11/AtspiFocusEvents.h"
#include "tests/x11/CornerPlacement.h"
#include "tests/x11/X11TestSession.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QDBusMessage>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

// Xlib's macros clash with GoogleTest's names, so X11 comes last.
#include "tests/x11/XTestKeyboard.h"

#include <X11/Xatom.h>

using namespace velmora;
using mainwindow::MainWindow;

namespace {

constexpr int kWaitMs = 20000;

QString describe(const QWidget* widget)
{
    if (!widget)
        return QStringLiteral("<gone>");
    return widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                          : widget->objectName();
}

class ChatWindowX11Test : public test::ChatFixture {
protected:
    void SetUp() override
    {
        if (const QString why = test::x11Unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ChatFixture::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        app::installMessageListHooks();
        // A caret that does not blink: the pictures of a focused text field do not depend on the moment.
        QApplication::setCursorFlashTime(0);
    }
    // A bot with `count` sessions, newest first, each titled `title` with its place, stored.
    storage::GPTConversation makeBotWithSessions(
        const QString& name, int count, const QString& title = QStringLiteral("Session %1"))
    {
        const auto bot = makeBot(name);
        for (int i = 0; i < count; ++i) {
            auto session = storage::GPTSession::create(title.arg(i), bot, view());
            session.setUpdatedAt_(
                store::Timestamp::fromDateTime(QDateTime::currentDateTimeUtc().addSecs(-60 * i)));
        }
        EXPECT_TRUE(view().save());
        return bot;
    }
    // A bot with more session chips (16, with long titles) than the window shows.
    void makeBotWithManySessions()
    {
        makeBotWithSessions(
            QStringLiteral("Many sessions"), 16, QStringLiteral("A session with a long title %1"));
    }

    void TearDown() override
    {
        if (!test::x11Unavailable().isEmpty())
            return;
        window.reset();
        mainwindow::ShellHooks::shared().makeMessageArea = nullptr;
        ChatFixture::TearDown();
    }

    void openWindow()
    {
        window = std::make_unique<MainWindow>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kWaitMs));
        ASSERT_TRUE(waitUntil([&] { return screen() && !screen()->chat().isLoading(); }));
    }
    mainwindow::ChatDetailView* screen() const { return window->splitView()->chatScreen(); }
    // Sends "Hello" from the chat on screen and waits until its exchange is stored in the session it
    // made, the chat on that session.
    void sendOneExchange(const storage::GPTConversation& bot)
    {
        auto& chat = screen()->chat();
        chat.setInput(QStringLiteral("Hello"));
        chat.send();
        ASSERT_TRUE(waitUntil([&] { return answersOf(bot).size() == 1 && !chat.isSending(); }));
        ASSERT_TRUE(waitUntil([&] { return !chat.pendingNewSession() && chat.selectedSessionID(); }));
    }
    widgets::UnboundComposer* composer() const { return screen()->input()->inputBar()->composer(); }

    // The chat of a bot whose instance's key the server refuses: an older session, the exchange that
    // failed (why in its row in the list, the banner with the button to the instance's settings), and a
    // context for the next message.
    void openFailedChat()
    {
        const auto bot = makeBot(
            QStringLiteral("Refused bot"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
        chat.setScript(test::FakeChatCompletionsServer::json(
            401, R"({"error":{"message":"Incorrect API key provided.","code":"invalid_api_key"}})"));
        storage::GPTSession::create(QStringLiteral("Older"), bot, view());
        ASSERT_TRUE(view().save());
        openWindow();
        auto& chat = screen()->chat();
        chat.setInput(QStringLiteral("Hello?"));
        chat.send();
        ASSERT_TRUE(waitUntil([&] { return !chat.isSending() && chat.errorText(); }));
        chat.setContext(QStringLiteral("A word from another window"), QStringLiteral("Kate"), std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return screen()->errorBanner()->isVisible(); }));
    }

    // `reader` listens as a screen reader does, and has heard the window's focus.
    void listenAsAScreenReader(test::AtspiFocusEvents& reader)
    {
        const QString why = reader.start();
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        ASSERT_TRUE(reader.waitUntilHeard(composer()));
    }

    // Presses `sym` with the modifiers held, and returns once Qt has handled the keys.
    void press(KeySym sym, std::initializer_list<KeySym> modifiers = {})
    {
        ASSERT_TRUE(keyboard.pressIn(window->windowHandle(), sym, modifiers))
            << "the server never gave the window the keyboard, or Qt never handled the keys";
    }

    using Stop = test::FocusStop;
    // Tabs (Shift+Tabs when not `forward`) from `start` until the focus is back there; the stops in
    // the order visited, `start` first.
    std::vector<Stop> walk(QWidget* start, bool forward)
    {
        std::vector<Stop> stops;
        start->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(QTest::qWaitFor([&] { return start->hasFocus(); }, kWaitMs));
        for (int presses = 0; presses < 60; ++presses) {
            QWidget* focused = QApplication::focusWidget();
            if (!focused)
                break;
            Stop stop;
            stop.widget = focused;
            if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(focused))
                stop.name = accessible->text(QAccessible::Name);
            const QRect area = QRect(focused->mapTo(window.get(), QPoint(0, 0)), focused->size())
                                   .adjusted(-4, -4, 4, 4)
                                   .intersected(window->rect());
            stop.focused = window->grab(area).toImage();
            if (forward)
                press(XK_Tab);
            else
                press(XK_Tab, { XK_Shift_L });
            if (::testing::Test::HasFatalFailure())
                break;
            stop.unfocused = window->grab(area).toImage();
            stops.push_back(stop);
            if (QApplication::focusWidget() == start)
                break;
        }
        return stops;
    }

    static QStringList describeAll(const std::vector<Stop>& stops)
    {
        QStringList out;
        for (const Stop& stop : stops)
            out << describe(stop.widget);
        return out;
    }

    void screenshot(const QString& name)
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            window->screen()->grabWindow(0).save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }

    test::XTestKeyboard keyboard;
    std::unique_ptr<MainWindow> window;
};

} // namespace

// Tab reaches every control of the chat screen (the session chips, the context card's and the
// banner's buttons, the message list, the input bar) in the order they read, and Shift+Tab visits
// the same stops in the opposite order.
TEST_F(ChatWindowX11Test, TabAndShiftTabVisitTheSameStopsInOppositeOrder)
{
    openFailedChat();
    ASSERT_FALSE(HasFatalFailure());
    const auto forward = walk(composer(), true);
    const auto backward = walk(composer(), false);
    QList<QWidget*> there, back;
    for (const Stop& stop : forward)
        there << stop.widget;
    for (const Stop& stop : backward)
        back << stop.widget;
    ASSERT_GE(there.size(), 2);
    QList<QWidget*> reversed { there.front() };
    for (qsizetype i = there.size() - 1; i > 0; --i)
        reversed << there[i];
    EXPECT_EQ(back, reversed) << "Tab: " << describeAll(forward).join(QStringLiteral(", ")).toStdString()
                              << "\nShift+Tab: "
                              << describeAll(backward).join(QStringLiteral(", ")).toStdString();

    // The chat screen's controls, top to bottom, all of them on the way.
    const auto* strip = screen()->sessionsStrip();
    ASSERT_FALSE(strip->chips().isEmpty());
    const QList<QWidget*> reading { strip->chips().constLast(), screen()->contextCard()->copyButton(),
        screen()->contextCard()->collapseButton(), screen()->errorBanner()->primaryButton(),
        screen()->errorBanner()->closeButton(), screen()->messageArea(), composer(),
        screen()->input()->inputBar()->sendButton(), screen()->input()->inputBar()->modelButton() };
    qsizetype last = -1;
    for (QWidget* control : reading) {
        const qsizetype at = there.indexOf(control);
        EXPECT_GE(at, 0) << describe(control).toStdString() << " is a Tab stop";
        if (control == composer())
            last = -1; // the walk began there
        EXPECT_GT(at, last) << describe(control).toStdString() << " comes in reading order";
        last = std::max(last, at);
    }
    screenshot(QStringLiteral("chat-window-failed-exchange"));
}

// Every Tab stop of the window says what it is and shows that it has the focus: with a failed
// exchange in view, and in the empty session that Ctrl+N begins after it.
TEST_F(ChatWindowX11Test, EveryStopHasANameAndAVisibleFocus)
{
    openFailedChat();
    ASSERT_FALSE(HasFatalFailure());
    const auto check = [&](const char* scene) {
        SCOPED_TRACE(scene);
        // Both ways, so a stop that only one of them reaches is looked at too.
        auto stops = walk(composer(), true);
        EXPECT_GE(stops.size(), 8u);
        for (Stop& stop : walk(composer(), false))
            stops.push_back(std::move(stop));
        for (const Stop& stop : stops) {
            const std::string what = describe(stop.widget).toStdString();
            EXPECT_FALSE(stop.name.trimmed().isEmpty()) << what << " has an accessible name";
            EXPECT_GE(test::changedPixels(stop.focused, stop.unfocused), test::kVisibleFocusPixels)
                << what << " shows its focus";
        }
    };
    check("a failed exchange");
    press(XK_n, { XK_Control_L });
    ASSERT_TRUE(waitUntil([&] { return screen()->chat().pendingNewSession(); }));
    check("an empty new session");
    screenshot(QStringLiteral("chat-window-new-session"));
}

// The banner of an exchange that failed belongs to that exchange: a new, empty session does not
// start under it, however the user asks for one.
TEST_F(ChatWindowX11Test, ANewSessionStartsWithoutTheLastExchangesError)
{
    struct Case {
        const char* how;
        std::function<void()> newSession;
    };
    const Case cases[] = {
        { "Ctrl+N", [this] { press(XK_n, { XK_Control_L }); } },
        { "the toolbar's button",
            [this] {
                auto* button = qobject_cast<QToolButton*>(
                    window->toolBar()->widgetForAction(window->splitView()->newSessionAction()));
                ASSERT_TRUE(button);
                button->click();
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        openFailedChat();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(screen()->chat().error().contains(QStringLiteral("refused")))
            << screen()->chat().error().toStdString();
        c.newSession();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitUntil([&] { return screen()->chat().pendingNewSession(); }));
        EXPECT_FALSE(screen()->errorBanner()->isVisible()) << "the error stayed over the new session";
        EXPECT_FALSE(screen()->chat().errorText().has_value());
        screenshot(QStringLiteral("chat-window-new-session-after-failure"));
        window.reset();
    }
}

// Session chips beyond the window's right edge come into view with the mouse wheel, turned (as most
// mice have it) or swiped sideways (a touchpad, a tilting wheel), and the wheel turned back returns.
TEST_F(ChatWindowX11Test, TheWheelScrollsTheSessionChipsIntoView)
{
    makeBotWithManySessions();
    ASSERT_FALSE(HasFatalFailure());
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    auto* strip = screen()->sessionsStrip();
    const auto lastInView = [&] {
        const QWidget* last = strip->chips().constLast();
        const QRect shown(strip->mapToGlobal(QPoint(0, 0)), strip->size());
        return shown.contains(QRect(last->mapToGlobal(QPoint(0, 0)), last->size()));
    };
    // Chips made by the last refresh are squeezed into the strip until their layout has run.
    ASSERT_TRUE(waitUntil([&] { return strip->chips().size() == 16 && !lastInView(); }))
        << "the strip is wider than the window";
    Display* display = keyboard.display();
    // The X server counts in device pixels (QT_SCALE_FACTOR=2 doubles them).
    const QPoint over = strip->chips().constFirst()->mapToGlobal(strip->chips().constFirst()->rect().center())
        * window->devicePixelRatio();
    // X11 reports the wheel as buttons: 4 and 5 turned up and down, 6 and 7 to the left and right.
    const auto turn = [&](unsigned button, int times) {
        XTestFakeMotionEvent(display, -1, over.x(), over.y(), CurrentTime);
        for (int i = 0; i < times; ++i) {
            XTestFakeButtonEvent(display, button, True, CurrentTime);
            XTestFakeButtonEvent(display, button, False, CurrentTime);
        }
        XSync(display, False);
        ASSERT_TRUE(test::waitForQtToCatchUp(display, window->windowHandle()));
    };
    struct Case {
        const char* how;
        unsigned towardsEnd, back;
    };
    const Case cases[] = { { "the wheel turned", 5, 4 }, { "a sideways swipe", 7, 6 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        turn(c.towardsEnd, 60);
        EXPECT_TRUE(lastInView()) << "the last chip came into view";
        screenshot(QStringLiteral("chat-window-chips-scrolled"));
        turn(c.back, 60);
        EXPECT_FALSE(lastInView());
        EXPECT_GE(strip->chips().constFirst()->mapTo(strip, QPoint(0, 0)).x(), 0) << "back at the start";
    }
}

namespace {

// Counts the mouse presses and releases the window system delivers to the program's widgets.
class ClicksDelivered final : public QObject {
public:
    ClicksDelivered() { qApp->installEventFilter(this); }
    ~ClicksDelivered() override { qApp->removeEventFilter(this); }
    int presses = 0;
    int releases = 0;
    // The X server's time of the last press.
    quint64 pressTime = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A press a widget leaves alone goes on to its parents and is counted again: enough to tell
        // none from some.
        if (watched->isWidgetType() && event->spontaneous()) {
            if (event->type() == QEvent::MouseButtonPress) {
                ++presses;
                pressTime = static_cast<QMouseEvent*>(event)->timestamp();
            } else if (event->type() == QEvent::MouseButtonRelease)
                ++releases;
        }
        return QObject::eventFilter(watched, event);
    }
};

// A click of the X server's first button at `local` in `widget` (its centre when not given), handled by
// Qt before it returns. The window manager may hold a click on a window back for a while (it settles
// the focus first), so the click counts as handled once Qt has delivered its release.
void clickWithTheMouse(Display* display, QWidget* widget, std::optional<QPoint> local = std::nullopt)
{
    ClicksDelivered delivered;
    const QPoint at
        = widget->mapToGlobal(local.value_or(widget->rect().center())) * widget->devicePixelRatio();
    XTestFakeMotionEvent(display, -1, at.x(), at.y(), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    EXPECT_TRUE(QTest::qWaitFor([&] { return delivered.releases > 0; }, kWaitMs))
        << "the click never reached the program";
    test::waitForQtToCatchUp(display, widget->window()->windowHandle());
}

} // namespace

// A session chip that once had the focus is left for the composer with a click; the exchange that
// follows makes the chips anew (its store, the session's new place), and what the user types next still
// goes into the composer. A keyboard user on a chip stays on that same chip through the same rebuild.
TEST_F(ChatWindowX11Test, TheChipsMadeAnewAfterASendLeaveTheFocusWhereTheUserPutIt)
{
    const auto bot = makeBotWithSessions(QStringLiteral("Chips and typing"), 3);
    ASSERT_FALSE(HasFailure());
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    auto* strip = screen()->sessionsStrip();
    ASSERT_TRUE(waitUntil([&] { return strip->chips().size() == 3; }));
    int rebuilds = 0;
    int rebuildsAfterTheStore = 0;
    QObject::connect(strip, &mainwindow::SessionsStrip::chipsChanged, strip, [&] {
        ++rebuilds;
        if (!answersOf(bot).empty())
            ++rebuildsAfterTheStore;
    });
    Display* display = keyboard.display();

    clickWithTheMouse(display, strip->chips().at(1));
    ASSERT_TRUE(
        waitUntil([&] { return screen()->chat().isSelectedSession(screen()->sessions().sessions()[1]); }));
    clickWithTheMouse(display, composer());
    ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }))
        << describe(QApplication::focusWidget()).toStdString();

    answerWith({ QStringLiteral("Sure.") });
    press(XK_h);
    press(XK_i);
    press(XK_Return, { XK_Control_L });
    ASSERT_TRUE(waitUntil([&] { return answersOf(bot).size() == 1 && !screen()->chat().isSending(); }));
    // The store's save makes the chips anew a turn later.
    ASSERT_TRUE(waitUntil([&] { return rebuildsAfterTheStore > 0; }));
    ASSERT_TRUE(waitUntil([&] { return composer()->toPlainText().isEmpty(); }));
    press(XK_o);
    press(XK_k);
    EXPECT_EQ(composer()->toPlainText(), QStringLiteral("ok"))
        << "the focus went to " << describe(QApplication::focusWidget()).toStdString();
    EXPECT_TRUE(composer()->hasFocus()) << describe(QApplication::focusWidget()).toStdString();

    // The keyboard on the last chip: a rebuild keeps it on that chip, not on the first.
    QWidget* last = strip->chips().constLast();
    const storage::GPTSession lastSession = screen()->sessions().sessions().back();
    last->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return last->hasFocus(); }));
    const int again = rebuilds;
    screen()->sessions().refresh();
    ASSERT_TRUE(waitUntil([&] { return rebuilds > again; }));
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(strip->chips().contains(focused)) << describe(focused).toStdString();
    EXPECT_EQ(strip->chips().indexOf(focused), strip->chips().size() - 1);
    EXPECT_EQ(screen()->sessions().sessions().back(), lastSession);
}

// Ctrl+N with the chips scrolled sideways past the start: the pending chip is the one current chip
// (for the eye and for a screen reader) and it comes into view.
TEST_F(ChatWindowX11Test, CtrlNMakesThePendingChipTheOneCurrentChipInView)
{
    makeBotWithManySessions();
    ASSERT_FALSE(HasFatalFailure());
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    auto* strip = screen()->sessionsStrip();
    ASSERT_TRUE(waitUntil([&] { return strip->chips().size() == 16; }));
    const auto inView = [&](QWidget* chip) {
        const QRect shown(strip->mapToGlobal(QPoint(0, 0)), strip->size());
        return shown.contains(QRect(chip->mapToGlobal(QPoint(0, 0)), chip->size()));
    };
    // The row scrolled to its end and the last session chosen there: the chips made anew for the
    // choice leave it in view, and a rebuild for anything else leaves the row where it was.
    auto* bar = strip->findChild<QScrollArea*>()->horizontalScrollBar();
    bar->setValue(bar->maximum());
    ASSERT_GT(bar->value(), 0);
    qobject_cast<QAbstractButton*>(strip->chips().constLast())->click();
    ASSERT_TRUE(waitUntil(
        [&] { return screen()->chat().isSelectedSession(screen()->sessions().sessions().back()); }));
    EXPECT_TRUE(waitUntil([&] { return inView(strip->chips().constLast()); }))
        << "scrolled to " << bar->value();
    const int scrolled = bar->value();
    int rebuilds = 0;
    QObject::connect(strip, &mainwindow::SessionsStrip::chipsChanged, strip, [&] { ++rebuilds; });
    screen()->sessions().refresh();
    ASSERT_TRUE(waitUntil([&] { return rebuilds > 0; }));
    ASSERT_TRUE(test::waitForQtToCatchUp(keyboard.display(), window->windowHandle()));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(bar->value(), scrolled);
    composer()->setFocus();

    press(XK_n, { XK_Control_L });
    ASSERT_TRUE(
        waitUntil([&] { return screen()->chat().pendingNewSession() && strip->chips().size() == 17; }));
    const auto checked = [&] {
        QStringList out;
        for (QWidget* chip : strip->chips()) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(chip);
            if (accessible && accessible->state().checked)
                out << chip->objectName() + QLatin1Char(' ') + accessible->text(QAccessible::Name);
        }
        return out;
    };
    EXPECT_EQ(checked(),
        QStringList { QStringLiteral("pendingSessionChip ")
            + foundation::L(QStringLiteral("new_session_not_started")) })
        << checked().join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(waitUntil([&] { return inView(strip->chips().constFirst()); }))
        << "scrolled to " << bar->value();
    screenshot(QStringLiteral("chat-window-ctrl-n-scrolled"));
}

// The window as it opens, before any key: the bot list holds the focus without a ring, and an empty
// chat shows no scroll bar beside nothing to scroll.
TEST_F(ChatWindowX11Test, TheOpeningWindowShowsNoRingAndAnEmptyChatNoScrollBar)
{
    makeBot(QStringLiteral("First bot"));
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    auto* list = window->splitView()->sidebar()->list();
    ASSERT_TRUE(waitUntil([&] { return list->currentIndex().isValid(); }));
    const QRect row = list->visualRect(list->currentIndex());
    // The ring is a dark line along the row's edges, where the row is otherwise its fill alone: count
    // the dark pixels of the bands at its two ends.
    const auto ringed = [&] {
        list->viewport()->repaint();
        const QImage image = list->viewport()->grab(row).toImage();
        const int band = std::max(2, int(4 * image.devicePixelRatio()));
        int dark = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < band; ++x) {
                for (int at : { x, image.width() - 1 - x }) {
                    if (image.pixelColor(at, y).lightness() < 100)
                        ++dark;
                }
            }
        }
        return dark > image.height() / 2;
    };
    ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }))
        << describe(QApplication::focusWidget()).toStdString();
    EXPECT_FALSE(ringed()) << "the first bot was ringed before any key";
    ASSERT_TRUE(test::waitForQtToCatchUp(keyboard.display(), window->windowHandle()));
    screenshot(QStringLiteral("chat-window-empty-at-start"));
    // A click away and back does not ring it either; the keyboard's way back does.
    clickWithTheMouse(keyboard.display(), composer());
    ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));
    clickWithTheMouse(keyboard.display(), list->viewport(), row.center());
    ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }));
    EXPECT_FALSE(ringed()) << "ringed after a click";
    composer()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));
    list->setFocus(Qt::BacktabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }));
    EXPECT_TRUE(ringed()) << "no ring for the keyboard's focus";
    composer()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));

    auto* messages = screen()->messageArea()->findChild<QAbstractItemView*>();
    if (!messages)
        messages = qobject_cast<QAbstractItemView*>(screen()->messageArea());
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->model()->rowCount(), 0);
    EXPECT_FALSE(messages->verticalScrollBar()->isVisible());
}

// A session chip holds the keyboard when an answer ends, however the keys came there: the chips made
// anew for the stored exchange (the session moves to the front of the row) keep that very chip, the
// focus does not move a step, and nothing else claims it, so a screen reader hears nothing (not the
// answer, not the strip, not the chip again). Shift+Tab from the composer while the answer streams
// passes the message list, which makes the streaming answer its current bubble on the way; the
// stored answer that takes its place is not announced either.
TEST_F(ChatWindowX11Test, AnAnswerEndingWhileTheKeysAreOnAChipMovesNoFocus)
{
    const auto bot = makeBotWithSessions(QStringLiteral("Chips and a screen reader"), 3);
    ASSERT_FALSE(HasFailure());
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    auto* strip = screen()->sessionsStrip();
    ASSERT_TRUE(waitUntil([&] { return strip->chips().size() == 3; }));
    test::AtspiFocusEvents heard;
    const QString why = heard.start();
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    std::size_t answersBefore = 0;
    int rebuildsAfterTheStore = 0;
    QObject::connect(strip, &mainwindow::SessionsStrip::chipsChanged, strip, [&] {
        if (answersOf(bot).size() > answersBefore)
            ++rebuildsAfterTheStore;
    });
    auto& chat = screen()->chat();
    QWidget* messages = screen()->messageArea();
    // Tabs (Shift+Tabs) until the keys are on a chip; false when they never come there. `passing`, when
    // given, must have the keys on the way. With a screen reader listening, Qt lets it see each key
    // before the window does: every press is waited for until it moved the keys.
    const auto tabToAChip = [&](bool forward, QWidget* passing) {
        bool passed = passing == nullptr;
        for (int presses = 0; presses < 20; ++presses) {
            QWidget* before = QApplication::focusWidget();
            if (forward)
                press(XK_Tab);
            else
                press(XK_Tab, { XK_Shift_L });
            if (HasFatalFailure() || !waitUntil([&] { return QApplication::focusWidget() != before; }))
                return false;
            passed = passed || (passing && passing->hasFocus());
            if (strip->chips().contains(QApplication::focusWidget()))
                return passed;
        }
        return false;
    };

    struct Case {
        const char* how;
        // The keys go to the chip while the answer streams, else before the question is sent.
        bool whileStreaming;
        std::function<void()> keysOnAChip;
    };
    const Case cases[] = {
        { "the second session chosen, the keys given to its chip", false,
            [&] {
                qobject_cast<QAbstractButton*>(strip->chips().at(1))->click();
                ASSERT_TRUE(
                    waitUntil([&] { return chat.isSelectedSession(screen()->sessions().sessions()[1]); }));
                QWidget* chip = strip->chips().at(1);
                ASSERT_TRUE(heard.waitUntilHeard(chip))
                    << heard.described().join(QStringLiteral(", ")).toStdString();
            } },
        { "Shift+Tab from the composer, through the messages", true,
            [&] {
                composer()->setFocus(Qt::TabFocusReason);
                ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));
                ASSERT_TRUE(tabToAChip(false, messages))
                    << "the keys went to " << describe(QApplication::focusWidget()).toStdString();
            } },
        { "Tab from the bot list", true,
            [&] {
                auto* list = window->splitView()->sidebar()->list();
                list->setFocus(Qt::TabFocusReason);
                ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }));
                ASSERT_TRUE(tabToAChip(true, nullptr))
                    << "the keys went to " << describe(QApplication::focusWidget()).toStdString();
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        QPointer<QWidget> chip;
        bool chosen = false;
        const auto keysOnAChip = [&] {
            c.keysOnAChip();
            ASSERT_FALSE(HasFatalFailure());
            chip = QApplication::focusWidget();
            ASSERT_TRUE(strip->chips().contains(chip.data())) << describe(chip).toStdString();
            // The chosen session's chip (checked) leads the row once its exchange is stored.
            chosen = QAccessible::queryAccessibleInterface(chip)->state().checked;
            // Every event of the way there has arrived once the chip's own has.
            ASSERT_TRUE(heard.waitForFocusOn(chip));
            heard.clear();
        };
        if (!c.whileStreaming)
            keysOnAChip();
        ASSERT_FALSE(HasFatalFailure());

        answersBefore = answersOf(bot).size();
        rebuildsAfterTheStore = 0;
        // The answer's first piece, and its end once the keys are where the case puts them.
        auto held = test::FakeChatCompletionsServer::eventStream({ QStringLiteral("A whole answer, ") });
        held.steps.removeLast();
        held.ending = test::FakeChatCompletionsServer::Ending::Stall;
        this->chat.setScript(held);
        chat.setInput(QStringLiteral("Tell me"));
        chat.send();
        ASSERT_TRUE(waitUntil([&] {
            const auto* shown = chat.messages();
            return !shown->isEmpty() && shown->at(shown->count() - 1).isStreaming
                && shown->at(shown->count() - 1).text.startsWith(QStringLiteral("A whole answer"));
        }));
        if (c.whileStreaming)
            keysOnAChip();
        ASSERT_FALSE(HasFatalFailure());
        this->chat.finishStalled(
            test::FakeChatCompletionsServer::chunk(QStringLiteral("long enough to be read aloud."))
            + "data: [DONE]\n\n");
        ASSERT_TRUE(
            waitUntil([&] { return answersOf(bot).size() == answersBefore + 1 && !chat.isSending(); }));
        ASSERT_TRUE(waitUntil([&] { return rebuildsAfterTheStore > 0; }));
        ASSERT_TRUE(test::waitForQtToCatchUp(keyboard.display(), window->windowHandle()));
        QCoreApplication::sendPostedEvents();

        QWidget* focused = QApplication::focusWidget();
        EXPECT_EQ(focused, chip.data()) << describe(focused).toStdString();
        EXPECT_TRUE(strip->chips().contains(focused));
        if (chosen)
            EXPECT_EQ(strip->chips().indexOf(focused), 0) << "the session's chip leads the row now";
        ASSERT_TRUE(heard.drainWith(screen()->input()->inputBar()->modelButton()));
        EXPECT_TRUE(heard.events().isEmpty())
            << "heard: " << heard.described().join(QStringLiteral(", ")).toStdString();
        heard.clear();
    }
}

// Closing the quick actions palette gives the keys back to the composer they were in when it opened,
// however it closes: what the user types next goes into the composer (a space never presses the
// toolbar's "New session"), and a screen reader hears the composer, nothing else.
TEST_F(ChatWindowX11Test, ClosingThePaletteGivesTheKeysBackToTheComposer)
{
    const auto bot = makeBot(QStringLiteral("Palette and keys"));
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    sendOneExchange(bot);
    ASSERT_FALSE(HasFatalFailure());
    auto& chat = screen()->chat();
    test::AtspiFocusEvents heard;
    const QString why = heard.start();
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    ASSERT_TRUE(heard.waitUntilHeard(composer()));

    struct Case {
        const char* how;
        std::function<void()> close;
    };
    const Case cases[] = {
        { "Escape", [this] { press(XK_Escape); } },
        { "Copy last reply, found by a search",
            [this] {
                for (KeySym letter : { XK_c, XK_o, XK_p, XK_y })
                    press(letter);
                press(XK_Return);
            } },
        { "Regenerate response, the first entry", [this] { press(XK_Return); } },
        { "Ctrl+R", [this] { press(XK_r, { XK_Control_L }); } },
    };
    auto* overlay = screen()->input()->paletteOverlay();
    auto& palette = screen()->input()->palette();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_TRUE(waitUntil([&] { return !chat.isSending(); }));
        composer()->clear();
        clickWithTheMouse(keyboard.display(), composer());
        ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));
        press(XK_k, { XK_Control_L });
        ASSERT_TRUE(waitUntil([&] { return palette.isPresented() && overlay->searchField()->hasFocus(); }))
            << "open " << palette.isPresented() << ", the keys in "
            << describe(QApplication::focusWidget()).toStdString();
        ASSERT_TRUE(heard.waitForFocusOn(overlay->searchField()));
        heard.clear();

        c.close();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitUntil([&] { return !palette.isPresented(); }));
        // At once, while the palette fades out, as a user types on.
        press(XK_a);
        press(XK_space);
        press(XK_b);
        EXPECT_TRUE(waitUntil([&] { return composer()->toPlainText() == QStringLiteral("a b"); }));
        EXPECT_EQ(composer()->toPlainText(), QStringLiteral("a b"))
            << "the keys went to " << describe(QApplication::focusWidget()).toStdString();
        EXPECT_FALSE(chat.pendingNewSession()) << "the space started a new session";
        EXPECT_TRUE(composer()->hasFocus()) << describe(QApplication::focusWidget()).toStdString();
        // Once faded out, the palette hands on nothing either.
        ASSERT_TRUE(waitUntil([&] { return !overlay->isVisible(); }));
        EXPECT_TRUE(composer()->hasFocus()) << describe(QApplication::focusWidget()).toStdString();

        ASSERT_TRUE(heard.drainWith(screen()->input()->inputBar()->modelButton()));
        const QString composerPath = test::AtspiFocusEvents::pathOf(composer());
        EXPECT_FALSE(heard.events().isEmpty()) << "the composer's focus was not heard";
        for (const auto& event : heard.events())
            EXPECT_EQ(event.path.toStdString(), composerPath.toStdString())
                << "heard: " << heard.described().join(QStringLiteral(", ")).toStdString();
        if (chat.pendingNewSession())
            return; // the rest would start from a new session
    }
}

// The window manager holds a click on a window until it has settled the focus (openbox does), and on a
// busy machine it lets it go after the key the user pressed next. Ctrl+K right after a click on the
// composer opens the palette, and the click, arriving once the palette is open with the time it was
// made, does not close it; a click made on the open palette's backdrop still does.
TEST_F(ChatWindowX11Test, AClickHeldBackUntilAfterCtrlKLeavesThePaletteOpen)
{
    makeBot(QStringLiteral("Late click"));
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    Display* display = keyboard.display();
    auto& palette = screen()->input()->palette();
    auto* overlay = screen()->input()->paletteOverlay();
    ClicksDelivered made;
    // A click on a window that has not settled the focus yet may reach it without its press (the window
    // manager takes that one): clicked again until a press, and its time, is in.
    for (int tries = 0; tries < 5 && made.presses == 0; ++tries)
        clickWithTheMouse(display, composer());
    ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));
    ASSERT_GT(made.presses, 0) << "no press of five clicks reached the window, " << made.releases
                               << " releases";

    press(XK_k, { XK_Control_L });
    ASSERT_TRUE(waitUntil([&] { return palette.isPresented() && overlay->searchField()->hasFocus(); }));

    // The click reaches the window now, with the time it was made.
    ClicksDelivered late;
    const QPoint at
        = composer()->mapTo(window.get(), composer()->rect().center()) * window->devicePixelRatio();
    const QPoint onScreen = composer()->mapToGlobal(composer()->rect().center()) * window->devicePixelRatio();
    for (const bool down : { true, false }) {
        XEvent event {};
        event.xbutton.type = down ? ButtonPress : ButtonRelease;
        event.xbutton.display = display;
        event.xbutton.window = Window(window->winId());
        event.xbutton.root = DefaultRootWindow(display);
        event.xbutton.time = Time(made.pressTime);
        event.xbutton.x = at.x();
        event.xbutton.y = at.y();
        event.xbutton.x_root = onScreen.x();
        event.xbutton.y_root = onScreen.y();
        event.xbutton.state = down ? 0 : Button1Mask;
        event.xbutton.button = Button1;
        event.xbutton.same_screen = True;
        XSendEvent(display, Window(window->winId()), False, 0, &event);
    }
    XSync(display, False);
    ASSERT_TRUE(waitUntil([&] { return late.releases > 0; })) << "the click never reached the window";
    ASSERT_TRUE(test::waitForQtToCatchUp(display, window->windowHandle()));
    EXPECT_TRUE(palette.isPresented()) << "the click made before Ctrl+K closed the palette";
    EXPECT_TRUE(overlay->searchField()->hasFocus()) << describe(QApplication::focusWidget()).toStdString();

    clickWithTheMouse(display, composer());
    EXPECT_TRUE(waitUntil([&] { return !palette.isPresented(); })) << "a click on the backdrop left it open";
}

namespace {

// The X server's clock now: the time of a property change made to read it.
Time serverTimeNow(Display* display)
{
    const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, probe, PropertyChangeMask);
    XChangeProperty(display, probe, XInternAtom(display, "VELMORA_TEST_CLOCK", False), XA_STRING, 8,
        PropModeAppend, nullptr, 0);
    // The server answers a change with its notice at once.
    XEvent event {};
    XWindowEvent(display, probe, PropertyChangeMask, &event);
    XDestroyWindow(display, probe);
    return event.xproperty.time;
}

} // namespace

// Another program may send the window a key of its own making (XSendEvent, as automation tools do),
// with whatever time its sender writes: 0, or one far ahead of the server's clock. That time is not the
// server's, so the palette opened after it still takes a real click on its backdrop as one made while
// it was open, and closes.
TEST_F(ChatWindowX11Test, AKeySentByAnotherProgramLeavesRealClicksInTheirPlace)
{
    makeBot(QStringLiteral("Sent key"));
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    Display* display = keyboard.display();
    auto& palette = screen()->input()->palette();
    auto* overlay = screen()->input()->paletteOverlay();
    clickWithTheMouse(display, composer());
    ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));
    const auto serverTime = quint32(serverTimeNow(display));

    struct Case {
        const char* what;
        quint32 time;
    };
    const Case cases[] = {
        { "time 0", 0 },
        // A day ahead: well within the half of the clock's range that reads as later.
        { "a time a day ahead of the server's", serverTime + 24u * 3600u * 1000u },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool down : { true, false }) {
            XEvent event {};
            event.xkey.type = down ? KeyPress : KeyRelease;
            event.xkey.display = display;
            event.xkey.window = Window(window->winId());
            event.xkey.root = DefaultRootWindow(display);
            event.xkey.time = Time(c.time);
            event.xkey.keycode = XKeysymToKeycode(display, XK_Shift_L);
            event.xkey.same_screen = True;
            XSendEvent(display, Window(window->winId()), False, 0, &event);
        }
        XSync(display, False);
        ASSERT_TRUE(test::waitForQtToCatchUp(display, window->windowHandle()));

        press(XK_k, { XK_Control_L });
        ASSERT_TRUE(waitUntil([&] { return palette.isPresented() && overlay->searchField()->hasFocus(); }));
        clickWithTheMouse(display, composer());
        EXPECT_TRUE(waitUntil([&] { return !palette.isPresented(); }))
            << "the real click on the backdrop was taken for one made before the palette opened";
        ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));
    }
}

// The palette's "new chat with another bot" from the composer: the other bot's chat comes with the keys
// in its own composer, reached in one step (a screen reader hears that composer and nothing between).
TEST_F(ChatWindowX11Test, AnotherBotsChatFromThePaletteTakesTheKeysInItsComposer)
{
    const auto first = makeBot(QStringLiteral("First bot"));
    makeBot(QStringLiteral("Second bot"));
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(screen()->bot(), first) << "the newest bot shows first";
    test::AtspiFocusEvents heard;
    const QString why = heard.start();
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    clickWithTheMouse(keyboard.display(), composer());
    ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));
    ASSERT_TRUE(heard.waitUntilHeard(composer()));
    press(XK_k, { XK_Control_L });
    auto* overlay = screen()->input()->paletteOverlay();
    ASSERT_TRUE(waitUntil([&] { return overlay->searchField()->hasFocus(); }));
    ASSERT_TRUE(heard.waitForFocusOn(overlay->searchField()));
    heard.clear();

    // "new" finds the one entry; the right arrow opens its list of bots, Return takes the first.
    for (KeySym letter : { XK_n, XK_e, XK_w })
        press(letter);
    press(XK_Right);
    press(XK_Return);
    ASSERT_TRUE(waitUntil([&] { return screen() && screen()->bot() == first; }));
    press(XK_o);
    press(XK_k);
    EXPECT_TRUE(waitUntil([&] { return composer()->toPlainText() == QStringLiteral("ok"); }))
        << "the keys went to " << describe(QApplication::focusWidget()).toStdString();
    ASSERT_TRUE(heard.drainWith(screen()->input()->inputBar()->modelButton()));
    const QString composerPath = test::AtspiFocusEvents::pathOf(composer());
    EXPECT_FALSE(heard.events().isEmpty()) << "the composer's focus was not heard";
    for (const auto& event : heard.events())
        EXPECT_EQ(event.path, composerPath)
            << "heard: " << heard.described().join(QStringLiteral(", ")).toStdString();
}

// The buttons beside the composer answer a click without taking the keys, as a toolbar's do: after a
// click on one, and the palette or the picker it opened closed again however it closes, what the user
// types goes on into the composer, and a space never presses the button again. The keyboard's user who
// tabbed to a button keeps the keys on it.
TEST_F(ChatWindowX11Test, AClickOnAButtonBesideTheComposerLeavesItTheKeys)
{
    const auto bot = makeBot(QStringLiteral("Buttons and keys"));
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    // An exchange for the palette's actions to act on.
    sendOneExchange(bot);
    ASSERT_FALSE(HasFatalFailure());
    auto& chat = screen()->chat();
    auto* bar = screen()->input()->inputBar();
    auto& palette = screen()->input()->palette();
    widgets::AnchoredPopover* picker = bar->modelPopover();
    Display* display = keyboard.display();

    struct Case {
        const char* how;
        QAbstractButton* button;
        // What follows the click, until the keys are back in the window.
        std::function<void()> then;
    };
    const Case cases[] = {
        { "Actions, the palette closed with Escape", bar->actionsButton(),
            [&] {
                ASSERT_TRUE(waitUntil([&] { return palette.isPresented(); }));
                press(XK_Escape);
                ASSERT_TRUE(waitUntil([&] { return !palette.isPresented(); }));
            } },
        { "Actions, the palette's first entry (Regenerate response)", bar->actionsButton(),
            [&] {
                ASSERT_TRUE(waitUntil([&] { return palette.isPresented(); }));
                press(XK_Return);
                ASSERT_TRUE(waitUntil([&] { return !palette.isPresented(); }));
                ASSERT_TRUE(waitUntil([&] { return !chat.isSending(); }));
            } },
        { "Send, with nothing to send", bar->sendButton(), [] {} },
        { "the model button, its picker closed with Escape", bar->modelButton(),
            [&] {
                ASSERT_TRUE(waitUntil([&] { return picker->isPresented(); }));
                press(XK_Escape);
                ASSERT_TRUE(waitUntil([&] { return !picker->isPresented(); }));
            } },
    };
    auto* overlay = screen()->input()->paletteOverlay();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The last palette faded out: its backdrop takes no click meant for the window.
        ASSERT_TRUE(waitUntil([&] { return !overlay->isVisible(); }));
        composer()->clear();
        clickWithTheMouse(display, composer());
        ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));
        clickWithTheMouse(display, c.button);
        c.then();
        ASSERT_FALSE(HasFatalFailure());
        press(XK_a);
        press(XK_space);
        press(XK_b);
        EXPECT_TRUE(waitUntil([&] { return composer()->toPlainText() == QStringLiteral("a b"); }))
            << "the composer holds \"" << composer()->toPlainText().toStdString() << "\", the keys went to "
            << describe(QApplication::focusWidget()).toStdString();
        EXPECT_FALSE(palette.isPresented()) << "the space opened the palette again";
        EXPECT_FALSE(picker->isPresented()) << "the space opened the picker again";
        if (palette.isPresented()) {
            press(XK_Escape);
            ASSERT_TRUE(waitUntil([&] { return !palette.isPresented(); }));
        }
        if (picker->isPresented()) {
            press(XK_Escape);
            ASSERT_TRUE(waitUntil([&] { return !picker->isPresented(); }));
        }
    }

    // Tab from the composer to Actions (past Send), Space opens the palette, Escape closes it: the keys
    // are back on the button, and Space opens it again.
    composer()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));
    for (int presses = 0; presses < 4 && !bar->actionsButton()->hasFocus(); ++presses) {
        QWidget* before = QApplication::focusWidget();
        press(XK_Tab);
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() != before; }));
    }
    ASSERT_TRUE(bar->actionsButton()->hasFocus()) << describe(QApplication::focusWidget()).toStdString();
    for (int round = 0; round < 2; ++round) {
        press(XK_space);
        ASSERT_TRUE(waitUntil([&] { return palette.isPresented(); }));
        press(XK_Escape);
        ASSERT_TRUE(waitUntil([&] { return !palette.isPresented(); }));
        EXPECT_TRUE(bar->actionsButton()->hasFocus()) << describe(QApplication::focusWidget()).toStdString();
    }
}

// Whatever chooses a bot in the list, the mouse, the keys or a screen reader (the row's Toggle action,
// the list's row selection), the chat follows alike: the screen shows that bot, the list shows it
// chosen and current, and what is sent then is stored under it. A screen reader's deselection of the
// chosen row changes nothing: a bot is always chosen.
TEST_F(ChatWindowX11Test, WhateverChoosesABotTheChatFollows)
{
    for (const char* name : { "First bot", "Second bot", "Third bot" })
        makeBot(QString::fromLatin1(name));
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    auto* sidebar = window->splitView()->sidebar();
    auto* list = sidebar->list();
    const auto& botStore = *window->splitView()->store();
    test::AtspiFocusEvents reader;
    const QString why = reader.start();
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    ASSERT_TRUE(reader.waitUntilHeard(list));
    QAccessibleInterface* accessibleList = QAccessible::queryAccessibleInterface(list);
    ASSERT_TRUE(accessibleList && accessibleList->tableInterface());
    const auto chosenRows = [&] {
        QList<int> rows;
        for (const QModelIndex& index : list->selectionModel()->selectedRows())
            rows << index.row();
        return rows;
    };

    struct Case {
        const char* how;
        std::function<void(int row, int from)> choose;
    };
    const Case cases[] = {
        { "a click on its row",
            [&](int row, int) {
                clickWithTheMouse(keyboard.display(), list->viewport(),
                    list->visualRect(list->model()->index(row, 0)).center());
            } },
        { "an arrow key in the list",
            [&](int row, int from) {
                list->setFocus(Qt::TabFocusReason);
                ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }));
                press(row > from ? XK_Down : XK_Up);
            } },
        { "the row's Toggle action",
            [&](int row, int) {
                const QString failed = reader.doAction(accessibleList->child(row), QStringLiteral("Toggle"));
                EXPECT_TRUE(failed.isEmpty()) << failed.toStdString();
            } },
        { "the list's row selection",
            [&](int row, int) {
                const QDBusMessage reply = reader.call(accessibleList, QStringLiteral("org.a11y.atspi.Table"),
                    QStringLiteral("AddRowSelection"), { row });
                EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
                EXPECT_TRUE(reply.arguments().value(0).toBool()) << "the row was not selected";
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const int from = list->currentIndex().row();
        ASSERT_GE(from, 0);
        // The next row, or the one before the last.
        const int row = from + 1 < list->model()->rowCount() ? from + 1 : from - 1;
        const auto bot = sidebar->model()->botAt(row);
        c.choose(row, from);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(waitUntil([&] { return screen()->bot() == bot; }))
            << "the chat shows " << screen()->bot().name_().value_or(QString()).toStdString() << ", not "
            << bot.name_().value_or(QString()).toStdString();
        EXPECT_EQ(botStore.selectedID(), bot.uuid());
        EXPECT_EQ(chosenRows(), QList<int> { row });
        EXPECT_EQ(list->currentIndex().row(), row);

        auto& chat = screen()->chat();
        const std::size_t before = answersOf(bot).size();
        chat.setInput(QStringLiteral("Which bot?"));
        chat.send();
        EXPECT_TRUE(waitUntil([&] { return answersOf(bot).size() == before + 1 && !chat.isSending(); }))
            << "the message was not stored under the chosen bot";
        // Its store moves the bot to the top of the list, still chosen.
        ASSERT_TRUE(waitUntil([&] { return sidebar->model()->rowOf(bot.uuid()) == 0; }));
        EXPECT_EQ(chosenRows(), QList<int> { 0 });
    }

    SCOPED_TRACE("the chosen row's Toggle action, which deselects it");
    const auto chosen = botStore.selectedBot();
    const int row = sidebar->model()->rowOf(chosen.uuid());
    const QString failed = reader.doAction(accessibleList->child(row), QStringLiteral("Toggle"));
    EXPECT_TRUE(failed.isEmpty()) << failed.toStdString();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(botStore.selectedID(), chosen.uuid());
    EXPECT_EQ(screen()->bot(), chosen);
    EXPECT_EQ(chosenRows(), QList<int> { row }) << "the list shows no bot chosen";
}

// Whatever chooses a session chip, the mouse, the keys or a screen reader (the chip's Toggle action),
// the chat shows that session and the strip shows that one chip chosen.
TEST_F(ChatWindowX11Test, WhateverChoosesASessionTheChatFollows)
{
    const auto bot = makeBotWithSessions(QStringLiteral("Sessions to choose"), 4);
    ASSERT_FALSE(HasFailure());
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    auto* strip = screen()->sessionsStrip();
    ASSERT_TRUE(waitUntil([&] { return strip->chips().size() == 4; }));
    auto& chat = screen()->chat();
    test::AtspiFocusEvents reader;
    const QString why = reader.start();
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    ASSERT_TRUE(reader.waitUntilHeard(composer()));
    // The positions of the chips a screen reader hears checked.
    const auto checkedChips = [&] {
        QStringList checked;
        for (int i = 0; i < strip->chips().size(); ++i)
            if (QAccessible::queryAccessibleInterface(strip->chips().at(i))->state().checked)
                checked << QString::number(i);
        return checked;
    };

    struct Case {
        const char* how;
        std::function<void(QWidget* chip)> choose;
    };
    const Case cases[] = {
        { "a click", [&](QWidget* chip) { clickWithTheMouse(keyboard.display(), chip); } },
        { "Space on the chip",
            [&](QWidget* chip) {
                chip->setFocus(Qt::TabFocusReason);
                ASSERT_TRUE(waitUntil([&] { return chip->hasFocus(); }));
                press(XK_space);
            } },
        { "the chip's Toggle action",
            [&](QWidget* chip) {
                const QString failed
                    = reader.doAction(QAccessible::queryAccessibleInterface(chip), QStringLiteral("Toggle"));
                EXPECT_TRUE(failed.isEmpty()) << failed.toStdString();
            } },
    };
    int position = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The next session along the row, one not chosen yet.
        ++position;
        const auto session = screen()->sessions().sessions()[std::size_t(position)];
        ASSERT_FALSE(chat.isSelectedSession(session));
        c.choose(strip->chips().at(position));
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(waitUntil([&] { return chat.isSelectedSession(session); }));
        EXPECT_TRUE(waitUntil([&] { return checkedChips() == QStringList { QString::number(position) }; }))
            << "chips chosen: " << checkedChips().join(QStringLiteral(", ")).toStdString();
    }
}

// Whatever picks a model in the composer's picker, the mouse, the keys or a screen reader (the row's
// Toggle action, the list's row selection), the bot takes that model and the picker closes. The picker
// is opened anew each time, as its user does: with a click, or from the keyboard (the keys are then in
// its list, not in the picker it had before).
TEST_F(ChatWindowX11Test, WhateverPicksAModelTheBotTakesIt)
{
    service.setCatalogueOfManyModels(6);
    test::awaitTask(catalogue->refresh());
    ASSERT_EQ(catalogue->modelsByProvider().value(QStringLiteral("openai")).size(), 6);
    const auto bot = makeBot(QStringLiteral("Picker bot"));
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    test::AtspiFocusEvents reader;
    const QString why = reader.start();
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    ASSERT_TRUE(reader.waitUntilHeard(composer()));
    auto* bar = screen()->input()->inputBar();
    widgets::AnchoredPopover* popover = bar->modelPopover();
    const auto openWithAClick = [&] { clickWithTheMouse(keyboard.display(), bar->modelButton()); };

    struct Case {
        const char* how;
        std::function<void()> open;
        std::function<void(pickers::PickerListView* list, int row)> pick;
    };
    const Case cases[] = {
        { "a click on its row", openWithAClick,
            [&](pickers::PickerListView* list, int row) {
                list->scrollTo(list->model()->index(row, 0));
                clickWithTheMouse(keyboard.display(), list->viewport(),
                    list->visualRect(list->model()->index(row, 0)).center());
            } },
        { "the arrow keys and Return, opened from the keyboard",
            [&] {
                // Tab from the composer to the model button (past Send and Actions), and Space.
                composer()->setFocus(Qt::TabFocusReason);
                ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));
                for (int presses = 0; presses < 6 && !bar->modelButton()->hasFocus(); ++presses) {
                    QWidget* before = QApplication::focusWidget();
                    press(XK_Tab);
                    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() != before; }));
                }
                ASSERT_TRUE(bar->modelButton()->hasFocus())
                    << describe(QApplication::focusWidget()).toStdString();
                press(XK_space);
            },
            [&](pickers::PickerListView* list, int row) {
                ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }))
                    << "the keys are in " << describe(QApplication::focusWidget()).toStdString();
                for (int presses = 0; presses < 20 && list->currentIndex().row() != row; ++presses) {
                    const int before = list->currentIndex().row();
                    press(before < row ? XK_Down : XK_Up);
                    ASSERT_TRUE(waitUntil([&] { return list->currentIndex().row() != before; }));
                }
                ASSERT_EQ(list->currentIndex().row(), row);
                press(XK_Return);
            } },
        { "the row's Toggle action", openWithAClick,
            [&](pickers::PickerListView* list, int row) {
                QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(list);
                const QString failed = reader.doAction(accessible->child(row), QStringLiteral("Toggle"));
                EXPECT_TRUE(failed.isEmpty()) << failed.toStdString();
            } },
        { "the list's row selection", openWithAClick,
            [&](pickers::PickerListView* list, int row) {
                const QDBusMessage reply = reader.call(QAccessible::queryAccessibleInterface(list),
                    QStringLiteral("org.a11y.atspi.Table"), QStringLiteral("AddRowSelection"), { row });
                EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        c.open();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitUntil([&] { return popover->isPresented() && popover->contentWidget(); }));
        // The picker of the last opening goes, as the program's event loop lets it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* list = popover->contentWidget()->findChild<pickers::PickerListView*>();
        ASSERT_TRUE(list);
        ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }));
        // An account model the bot does not have yet.
        const auto* rows = list->pickerModel();
        int row = -1;
        for (int i = 0; i < rows->rowCount() && row < 0; ++i) {
            if (rows->rows().at(i).kind == pickers::PickerRow::Kind::Remote
                && !rows->index(i, 0).data(pickers::ModelPickerViewModel::SelectedRole).toBool())
                row = i;
        }
        ASSERT_GE(row, 0);
        const QString slug = rows->rows().at(row).item.slug;
        c.pick(list, row);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(waitUntil([&] { return bot.modelId_().value_or(QString()) == slug; }))
            << "the bot has " << bot.modelId_().value_or(QString()).toStdString() << ", not "
            << slug.toStdString();
        EXPECT_EQ(bot.modelSource_().value_or(QString()), QStringLiteral("account"));
        EXPECT_TRUE(waitUntil([&] { return !popover->isPresented(); })) << "the picker stayed open";
        if (popover->isPresented()) {
            popover->setPresented(false);
            ASSERT_TRUE(waitUntil([&] { return !popover->isPresented(); }));
        }
    }
}

// The composer's model picker opens beside its button, whole on the screen, wherever the window
// stands: at the screen's edges, and (run again at a scale factor of 2) on a screen too short for the
// whole list, which then scrolls rather than leaving its button.
TEST_F(ChatWindowX11Test, TheModelPickerOpensBesideItsButtonAtTheScreensEdges)
{
    // A catalogue of the size users see: more models than a panel shows at once.
    service.setCatalogueOfManyModels(30);
    test::awaitTask(catalogue->refresh());
    ASSERT_GE(catalogue->modelsByProvider().value(QStringLiteral("openai")).size(), 30);
    makeBot(QStringLiteral("Picker bot"));
    const auto restore
        = qScopeGuard([] { foundation::Localizer::shared().setPreferredLanguagesForTesting({}); });
    for (const char* language : { "en", "zh-Hans" }) {
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        for (const test::ScreenCorner& place : test::kScreenCornersToTry) {
            SCOPED_TRACE(std::string(language) + ", window at the " + place.what);
            window = std::make_unique<MainWindow>();
            const QRect available = window->screen()->availableGeometry();
            // The window at its smallest, its frame in the corner.
            window->resize(window->minimumSize());
            window->show();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kWaitMs));
            ASSERT_TRUE(test::moveFrameToCorner(*window, place.corner));
            ASSERT_TRUE(test::waitForQtToCatchUp(keyboard.display(), window->windowHandle()));
            QAbstractButton* button = screen()->input()->inputBar()->modelButton();
            // The button's own click: how real clicks reach an anchor is the anchored popover's tests'
            // business, where the panel then goes is this test's.
            button->click();
            QWidget* panel = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->objectName() == QStringLiteral("AnchoredPopoverPanel") && w->isVisible())
                        panel = w;
                return panel != nullptr;
            }));
            ASSERT_TRUE(test::waitForQtToCatchUp(keyboard.display(), panel->windowHandle()));
            const QRect anchor(button->mapToGlobal(QPoint(0, 0)), button->size());
            const QString why = test::whyNotBeside(panel->geometry(), anchor, available, 8);
            EXPECT_TRUE(why.isEmpty()) << why.toStdString();
            screenshot(QStringLiteral("model-picker-%1-%2-x%3")
                           .arg(QString::fromLatin1(language))
                           .arg(&place - test::kScreenCornersToTry)
                           .arg(window->devicePixelRatio()));
            press(XK_Escape);
            ASSERT_TRUE(waitUntil([&] { return !panel->isVisible(); }));
            // Gone from the window manager before the next window shows, or the focus it hands on as
            // this one goes would be taken from that one.
            const auto gone = window->winId();
            window.reset();
            ASSERT_TRUE(test::waitUntilUnmanaged(gone));
        }
    }
}

// While one bot's answer streams, the chat's one sending state holds for every bot: another bot's chat
// shows the stop button, and the hint under its composer says whose answer is arriving and how to stop
// it, not that Ctrl+Return sends. Ctrl+Return there sends nothing, keeps the question in the composer
// and says under it, in the user's language, whose answer it waits for; once that answer is in, the
// words go and the same keys send the question.
TEST_F(ChatWindowX11Test, ASendWhileAnotherBotAnswersKeepsTheQuestionAndSaysWhy)
{
    struct Language {
        const char* name;
        const char* answering;
        const char* refused;
        const char* idle;
    };
    const Language languages[] = {
        { "en", "“Translator” is answering · Ctrl+. stop · Return new line · Ctrl+K actions",
            "Not sent: the answer of “Translator” is still arriving. Your question stays in the box; send it "
            "once that answer is in.",
            "Ctrl+Return send · Return new line · Ctrl+K actions" },
        { "zh-Hans", "“Translator”正在回答 · Ctrl+. 停止 · 回车换行 · Ctrl+K 操作",
            "未发送：“Translator”的回答仍在传来。你的问题留在输入框中，等那个回答结束后再发送。",
            "Ctrl+Return 发送 · 回车换行 · Ctrl+K 操作" },
    };
    const auto translator = makeBot(QStringLiteral("Translator"));
    const auto writer = makeBot(QStringLiteral("Writer"));
    for (const Language& language : languages) {
        SCOPED_TRACE(language.name);
        foundation::Localizer::shared().setPreferredLanguagesForTesting(
            { QString::fromLatin1(language.name) });
        openWindow();
        ASSERT_FALSE(HasFatalFailure());
        auto* list = window->splitView()->sidebar()->list();
        const auto choose = [&](const storage::GPTConversation& bot) {
            const int row = window->splitView()->sidebar()->model()->rowOf(bot.uuid());
            clickWithTheMouse(keyboard.display(), list->viewport(),
                list->visualRect(list->model()->index(row, 0)).center());
            ASSERT_TRUE(waitUntil([&] { return screen()->bot() == bot; }));
        };
        choose(translator);
        ASSERT_FALSE(HasFatalFailure());

        // Translator's answer begins, and the rest of it waits.
        auto held = test::FakeChatCompletionsServer::eventStream({ QStringLiteral("Bonjour") });
        held.steps.removeLast();
        held.ending = test::FakeChatCompletionsServer::Ending::Stall;
        chat.setScript(held);
        auto& vm = screen()->chat();
        vm.setInput(QStringLiteral("Translate hello"));
        vm.send();
        ASSERT_TRUE(waitUntil([&] {
            const auto* shown = vm.messages();
            return !shown->isEmpty() && shown->at(shown->count() - 1).text == QStringLiteral("Bonjour");
        }));
        const qsizetype requestsBefore = chat.requests().size();
        const std::size_t translatorBefore = answersOf(translator).size();
        const std::size_t writerBefore = answersOf(writer).size();

        choose(writer);
        ASSERT_FALSE(HasFatalFailure());
        auto* bar = screen()->input()->inputBar();
        EXPECT_TRUE(bar->stopButton()->isVisible());
        EXPECT_FALSE(bar->sendButton()->isVisible());
        EXPECT_EQ(bar->keyboardHint()->text().toStdString(), language.answering);
        clickWithTheMouse(keyboard.display(), composer());
        ASSERT_TRUE(waitUntil([&] { return composer()->hasFocus(); }));
        press(XK_h);
        press(XK_i);
        ASSERT_TRUE(waitUntil([&] { return composer()->toPlainText() == QStringLiteral("hi"); }));
        // Pressed again, as a user whose first press seemed to do nothing would.
        for (int presses = 0; presses < 3; ++presses)
            press(XK_Return, { XK_Control_L });
        EXPECT_EQ(composer()->toPlainText(), QStringLiteral("hi")) << "the question left the composer";
        EXPECT_EQ(bar->keyboardHint()->text().toStdString(), language.refused);
        EXPECT_TRUE(bar->keyboardHint()->isVisible());
        EXPECT_TRUE(bar->stopButton()->isVisible());
        screenshot(
            QStringLiteral("send-while-another-bot-answers-%1").arg(QString::fromLatin1(language.name)));
        EXPECT_EQ(chat.requests().size(), requestsBefore) << "a question went out during the answer";

        // Translator's answer ends: nothing is said to wait for any more, and the keys send.
        chat.finishStalled(
            test::FakeChatCompletionsServer::chunk(QStringLiteral(", monde")) + "data: [DONE]\n\n");
        ASSERT_TRUE(waitUntil(
            [&] { return !vm.isSending() && answersOf(translator).size() == translatorBefore + 1; }));
        EXPECT_EQ(bar->keyboardHint()->text().toStdString(), language.idle);
        EXPECT_TRUE(bar->sendButton()->isVisible());
        answerWith({ QStringLiteral("Hello!") });
        press(XK_Return, { XK_Control_L });
        ASSERT_TRUE(
            waitUntil([&] { return answersOf(writer).size() == writerBefore + 1 && !vm.isSending(); }));
        EXPECT_EQ(answersOf(writer).back().prompt_(), QStringLiteral("hi"));
        EXPECT_EQ(answersOf(writer).back().response_(), QStringLiteral("Hello!"));
        // Gone from the window manager before the next window shows.
        const auto gone = window->winId();
        window.reset();
        ASSERT_TRUE(test::waitUntilUnmanaged(gone));
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// A screen reader reaches the composer's model picker as it reaches the window: walking the program's
// tree from its top, it finds the picker's panel among the application's windows, a window named as the
// picker, and in it the list of models with a named row for each model.
TEST_F(ChatWindowX11Test, TheModelPickerAndItsRowsAreInTheAccessibilityTree)
{
    service.setCatalogueOfManyModels(3);
    test::awaitTask(catalogue->refresh());
    const auto models = catalogue->modelsByProvider().value(QStringLiteral("openai"));
    ASSERT_EQ(models.size(), 3);
    makeBot(QStringLiteral("Picker bot"));
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    test::AtspiFocusEvents reader;
    listenAsAScreenReader(reader);
    ASSERT_FALSE(HasFatalFailure());
    auto* bar = screen()->input()->inputBar();
    clickWithTheMouse(keyboard.display(), bar->modelButton());
    ASSERT_TRUE(waitUntil([&] {
        QWidget* content = bar->modelPopover()->contentWidget();
        return bar->modelPopover()->isPresented() && content && content->isVisible();
    }));

    using Node = test::AtspiFocusEvents::Node;
    const auto describeNodes = [](const QList<Node>& nodes) {
        QStringList said;
        for (const Node& node : nodes)
            said << node.role + QStringLiteral(" \"") + node.name + QLatin1Char('"');
        return said.join(QStringLiteral(", ")).toStdString();
    };
    QString failure;
    QList<Node> windows;
    std::optional<Node> panel;
    const bool found = waitUntil([&] {
        windows = reader.children(test::AtspiFocusEvents::rootPath(), &failure);
        for (const Node& node : windows) {
            // A window, as the bridge names the role of each window of the program.
            if (node.role == QLatin1String("frame") && node.name == foundation::L(QStringLiteral("选择模型")))
                panel = node;
        }
        return panel.has_value();
    });
    ASSERT_TRUE(found) << "the picker is not among the application's children: " << describeNodes(windows)
                       << failure.toStdString();

    // Below it, the list of models.
    std::optional<Node> list;
    std::function<void(const QString&, int)> search = [&](const QString& path, int depth) {
        for (const Node& node : reader.children(path)) {
            if (list)
                return;
            if (node.role == QLatin1String("list")) {
                list = node;
                return;
            }
            if (depth > 0)
                search(node.path, depth - 1);
        }
    };
    search(panel->path, 4);
    ASSERT_TRUE(list) << "no list in the picker's panel";
    EXPECT_EQ(list->name.toStdString(), foundation::L(QStringLiteral("picker_models")).toStdString());
    const QList<Node> rows = reader.children(list->path);
    for (const auto& model : models) {
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
            [&](const Node& row) {
                return row.role == QLatin1String("list item") && row.name.startsWith(model.name);
            }))
            << model.name.toStdString() << " has no row; the rows: " << describeNodes(rows);
    }
}

// The template picker's first Tab stop, after its search field, is its list of templates: a screen
// reader hears it named, and the template the list starts at.
TEST_F(ChatWindowX11Test, TheTemplatePickersFirstTabStopIsItsNamedList)
{
    bots::installShellHooks();
    const auto forgetHooks = qScopeGuard([] {
        auto& hooks = mainwindow::ShellHooks::shared();
        hooks.makeTemplatePicker = nullptr;
        hooks.makeBotSettingsSheet = nullptr;
    });
    makeBot(QStringLiteral("A bot"));
    openWindow();
    ASSERT_FALSE(HasFatalFailure());
    test::AtspiFocusEvents reader;
    listenAsAScreenReader(reader);
    ASSERT_FALSE(HasFatalFailure());

    window->splitView()->openTemplatePicker();
    bots::BotTemplatePicker* picker = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* found = top->findChild<bots::BotTemplatePicker*>(); found && found->isVisible())
                picker = found;
        }
        return picker && picker->list()->model()->rowCount() > 0 && picker->searchField()->hasFocus();
    })) << "the picker did not open with the keys in its search field";
    reader.clear();
    ASSERT_TRUE(keyboard.pressIn(picker->window()->windowHandle(), XK_Tab));
    ASSERT_TRUE(reader.waitForFocusOn(picker->list()))
        << reader.described().join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(picker->list()->hasFocus());
    for (const auto& event : reader.events())
        EXPECT_FALSE(event.name.trimmed().isEmpty())
            << "an unnamed stop; heard: " << reader.described().join(QStringLiteral(", ")).toStdString();
    const auto list = std::find_if(reader.events().begin(), reader.events().end(),
        [&](const auto& event) { return event.path == test::AtspiFocusEvents::pathOf(picker->list()); });
    ASSERT_NE(list, reader.events().end());
    EXPECT_EQ(list->name.toStdString(), foundation::L(QStringLiteral("bot_templates")).toStdString());
    EXPECT_EQ(list->role, QAccessible::List);
    picker->window()->close();
}
