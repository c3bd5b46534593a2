#define QTEST_QPA_MOUSE_HANDLING
#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/AnchoredPopover.h"
#include "Velmora/Settings/ProvidersSettingsModel.h"
#include "Velmora/Settings/ProvidersSettingsView.h"
#include "Velmora/Settings/SettingsWindow.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "tests/Velmora/Settings/SettingsFixture.h"
#include "tests/support/BesideAnchor.h"
#include "tests/x11/CornerPlacement.h"
#include "tests/x11/X11TestSession.h"

#include <QApplication>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <functional>

// Xlib last: its macros clash with names in GoogleTest's and Qt's headers.
#include "tests/x11/XTestKeyboard.h"

// The pointer's enter and leave and the keyboard focus are the window system's: these run on a real
// X server with a window manager.
using namespace velmora;
using namespace velmora::settings;
using modelaccess::CustomModelInstance;
using settings::SettingsTab;
using settings::SettingsWindow;
namespace Defaults = storage::Defaults;

namespace {

class ProvidersHoverTest : public test::SettingsFixture {
protected:
    void SetUp() override
    {
        if (const QString why = test::x11Unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }

    static CustomModelInstance instance(const QString& id, const QString& name)
    {
        CustomModelInstance made;
        made.id = id;
        made.name = name;
        made.modelId = name.toLower();
        made.baseURL = QStringLiteral("http://127.0.0.1:1/v1");
        return made;
    }

    // A look at the whole screen, as the user sees it, when VELMORA_SCREENSHOT_DIR is set.
    static void screenshot(QWidget& window, const QString& name)
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            window.screen()->grabWindow(0).save(dir + u'/' + name + QStringLiteral(".png"));
    }
};

} // namespace

// "设为默认" shows on the row under the pointer and on no other; the current default's row has none
// (it says "默认"). The keyboard still reaches it (Tab and Shift+Tab), and it shows while it has the
// focus.
TEST_F(ProvidersHoverTest, MakeDefaultShowsOnTheHoveredRowAndUnderTheKeyboardFocus)
{
    loadCatalogue();
    const CustomModelInstance home = instance(QStringLiteral("I1"), QStringLiteral("Home"));
    const CustomModelInstance office = instance(QStringLiteral("I2"), QStringLiteral("Office"));
    store->upsert(home);
    store->upsert(office);
    ASSERT_FALSE(::velmora::test::awaitTask(store->storeToken(QStringLiteral("sk-1"), home.id)));
    ASSERT_FALSE(::velmora::test::awaitTask(store->storeToken(QStringLiteral("sk-2"), office.id)));

    QWidget window;
    window.setGeometry(100, 80, 760, 640);
    auto* layout = new QVBoxLayout(&window);
    auto* view = new ProvidersSettingsView(*store, *manager, *client);
    layout->addWidget(view);
    view->model().selectDefaultInstance(home);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_TRUE(waitFor([&] { return view->remoteMakeDefaultButton(QStringLiteral("2")) != nullptr; }));

    const auto shown = [view](const QString& id) {
        return ProvidersSettingsView::showsMakeDefault(view->makeDefaultButton(id));
    };
    const auto remoteShown = [view](const QString& id) {
        return ProvidersSettingsView::showsMakeDefault(view->remoteMakeDefaultButton(id));
    };
    // The pointer starts wherever the X server left it, perhaps over a row: away from the rows first.
    QTest::mouseMove(&window, QPoint(window.width() - 4, window.height() - 4));
    ASSERT_TRUE(
        waitFor([&] { return !view->model().hoveredRemoteId() && !view->model().hoveredCustomId(); }));
    EXPECT_FALSE(shown(home.id)) << "not on the default's row while the pointer is elsewhere";
    EXPECT_FALSE(shown(office.id));
    EXPECT_FALSE(remoteShown(QStringLiteral("2")));

    // The pointer over a row's name: that row's button, and only that one.
    const auto pointAt = [](QWidget* inRow) {
        QWidget* row = inRow->parentWidget();
        QTest::mouseMove(row, QPoint(8, row->height() / 2));
    };
    // A change of the catalogue or the store rebuilds the rows: each step finds its row afresh.
    struct Step {
        const char* what;
        std::function<QPushButton*()> inRow;
        std::optional<QString> custom;
        std::optional<QString> remote;
    };
    const Step steps[] = {
        { "the office row", [&] { return view->editButton(office.id); }, office.id, std::nullopt },
        { "the default's row", [&] { return view->editButton(home.id); }, home.id, std::nullopt },
        { "an account model's row", [&] { return view->remoteMakeDefaultButton(QStringLiteral("2")); },
            std::nullopt, QStringLiteral("2") },
    };
    ASSERT_TRUE(waitFor([&] { return !manager->isFetching(); }));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        QPushButton* inRow = step.inRow();
        ASSERT_TRUE(inRow);
        pointAt(inRow);
        ASSERT_TRUE(waitFor([&] {
            return view->model().hoveredCustomId() == step.custom
                && view->model().hoveredRemoteId() == step.remote;
        }));
        EXPECT_FALSE(shown(home.id)) << "the default's row has nothing to make default";
        EXPECT_EQ(shown(office.id), step.custom == office.id);
        EXPECT_EQ(remoteShown(QStringLiteral("2")), step.remote == QStringLiteral("2"));
        if (step.custom == home.id)
            screenshot(window, QStringLiteral("providers-hover-default"));
    }
    QTest::mouseMove(&window, QPoint(window.width() - 4, window.height() - 4));
    ASSERT_TRUE(
        waitFor([&] { return !view->model().hoveredRemoteId() && !view->model().hoveredCustomId(); }));
    EXPECT_FALSE(remoteShown(QStringLiteral("2")));

    // The keyboard: Shift+Tab from the office row's "编辑" lands on its "设为默认", which shows
    // while it has the focus and makes the office instance the default with Space.
    view->editButton(office.id)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    ASSERT_EQ(QApplication::focusWidget(), view->makeDefaultButton(office.id));
    EXPECT_TRUE(shown(office.id));
    EXPECT_FALSE(shown(home.id));
    screenshot(window, QStringLiteral("providers-focus"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(Defaults::selectedProviderInstanceId().get(), office.id);
    ASSERT_TRUE(waitFor([&] { return view->defaultButton()->text() == office.name; }));
    EXPECT_FALSE(view->makeDefaultButton(office.id)) << "the new default's row has none";
    EXPECT_EQ(QApplication::focusWidget(), view->editButton(office.id))
        << "the focus stays in its row through the page's rebuild";
    ASSERT_TRUE(view->makeDefaultButton(home.id)) << "the former default's row has its button again";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), view->deleteButton(home.id)) << "past the row, to the one above";
}

// The default-model picker opens beside its button, whole on the screen, wherever Settings stands: at
// the screen's edges, in both languages, and (run again at a scale factor of 2) on a screen too short
// for the whole list, which then scrolls rather than covering Settings' title bar.
TEST_F(ProvidersHoverTest, TheDefaultModelPickerOpensBesideItsButtonAtTheScreensEdges)
{
    // A catalogue of the size users see: more models than a panel shows at once.
    catalogue.setCatalogueOfManyModels(30);
    velmora::test::awaitTask(manager->refresh());
    ASSERT_GE(manager->modelsByProvider().value(QStringLiteral("openai")).size(), 30);
    foundation::UserDefaults::standard().set(
        QStringLiteral("settings.selectedTab"), QStringLiteral("providers"));
    const auto restore
        = qScopeGuard([] { foundation::Localizer::shared().setPreferredLanguagesForTesting({}); });
    for (const char* language : { "en", "zh-Hans" }) {
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        for (const test::ScreenCorner& place : test::kScreenCornersToTry) {
            SCOPED_TRACE(std::string(language) + ", Settings at the " + place.what);
            SettingsWindow window([this](SettingsTab tab) -> QWidget* {
                if (tab == SettingsTab::providers)
                    return new ProvidersSettingsView(*store, *manager, *client);
                return new QWidget;
            });
            auto* view = qobject_cast<ProvidersSettingsView*>(window.page());
            ASSERT_TRUE(view);
            const QRect available = window.screen()->availableGeometry();
            // Settings at its smallest, its frame in the corner.
            window.resize(window.minimumSize());
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            ASSERT_TRUE(test::moveFrameToCorner(window, place.corner));
            QPushButton* button = view->defaultButton();
            QTest::mouseClick(button, Qt::LeftButton);
            QWidget* panel = nullptr;
            ASSERT_TRUE(waitFor([&] {
                panel = view->defaultPopover()->panel();
                return panel && panel->isVisible();
            }));
            // Placed once the catalogue's rows are laid out.
            ASSERT_TRUE(waitFor([&] { return panel->height() > 100; }));
            const QRect anchor(button->mapToGlobal(QPoint(0, 0)), button->size());
            const QString why = test::whyNotBeside(panel->geometry(), anchor, available, 8);
            EXPECT_TRUE(why.isEmpty()) << why.toStdString();
            screenshot(window,
                QStringLiteral("default-model-picker-%1-%2-x%3")
                    .arg(QString::fromLatin1(language))
                    .arg(&place - test::kScreenCornersToTry)
                    .arg(window.devicePixelRatio()));
            view->defaultPopover()->setPresented(false);
            // Gone from the window manager before the next window shows, or the focus it hands on as
            // this one goes would be taken from that one.
            const auto gone = window.winId();
            window.close();
            ASSERT_TRUE(test::waitUntilUnmanaged(gone));
        }
    }
}

// With the catalogue failing the picker holds only its message, a short panel. Settings, opened over
// a main window high on the screen's right as the program opens it, has its default button near the
// screen's right edge and close under its own title bar: the panel hangs from the button's right
// edge, and below it rather than over the title bar.
TEST_F(ProvidersHoverTest, TheShortDefaultModelPickerHangsBelowItsButtonClearOfTheTitleBar)
{
    catalogue.setModelsStatus(500);
    SettingsWindow::setSharedPageFactoryForTesting([this](SettingsTab tab) -> QWidget* {
        if (tab == SettingsTab::providers)
            return new ProvidersSettingsView(*store, *manager, *client);
        return new QWidget;
    });
    const auto reset = qScopeGuard([] {
        SettingsWindow::resetSharedForTesting();
        SettingsWindow::setSharedPageFactoryForTesting({});
    });
    test::XTestKeyboard user;
    ASSERT_TRUE(user.isOpen());

    QWidget main;
    main.setGeometry(360, 40, 920, 640);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    settings::openSettingsWindow(QStringLiteral("providers"), &main);
    SettingsWindow& window = SettingsWindow::shared();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20000));
    ASSERT_TRUE(test::waitForInputFocus(user.display(), window.winId()));
    // The window manager's frame is known once it has decorated the window.
    ASSERT_TRUE(waitFor([&] { return window.frameGeometry().top() < window.geometry().top(); }));
    ASSERT_TRUE(waitFor([&] { return !manager->isFetching(); }));
    auto* view = qobject_cast<ProvidersSettingsView*>(window.page());
    ASSERT_TRUE(view);
    QPushButton* button = view->defaultButton();
    ASSERT_TRUE(button->isVisible());

    const QRect anchor(button->mapToGlobal(QPoint(0, 0)), button->size());
    const QPoint at = anchor.center();
    XTestFakeMotionEvent(user.display(), -1, at.x(), at.y(), CurrentTime);
    XTestFakeButtonEvent(user.display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(user.display(), 1, False, CurrentTime);
    XSync(user.display(), False);
    QWidget* panel = nullptr;
    ASSERT_TRUE(waitFor([&] {
        panel = view->defaultPopover()->panel();
        return panel && panel->isVisible() && !manager->isFetching();
    }));
    ASSERT_TRUE(test::waitForQtToCatchUp(user.display(), panel->windowHandle()));
    screenshot(window, QStringLiteral("default-model-picker-catalogue-failing"));

    const QRect available = window.screen()->availableGeometry();
    const QRect frame = panel->geometry();
    const QRect titleBar(window.frameGeometry().x(), window.frameGeometry().y(),
        window.frameGeometry().width(), window.geometry().y() - window.frameGeometry().y());
    const auto text = [](const QRect& r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
    };
    SCOPED_TRACE("panel " + text(frame) + ", button " + text(anchor) + ", title bar " + text(titleBar));
    // The case at hand: room above the button on the screen, only not beside the title bar, and the
    // panel's left edge at the button's would run off the screen.
    ASSERT_GE(anchor.top() - 8 - frame.height(), available.top() + 8);
    ASSERT_GT(anchor.left() + frame.width() + 8, available.right() + 1);

    EXPECT_EQ(frame.top(), anchor.bottom() + 1 + 8) << "below the button";
    EXPECT_EQ(frame.right(), anchor.right()) << "its right edge at the button's";
    EXPECT_TRUE(available.contains(frame)) << "inside the screen";
    EXPECT_FALSE(frame.intersects(titleBar)) << "not over the title bar";
}
