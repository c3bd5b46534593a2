#include "Platform/Desktop/ApplicationService.h"
#include "Platform/Desktop/Desktop.h"
#include "Platform/Desktop/SessionBusConnection.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Memory.h"
#include "Velmora/App/AccountHooks.h"
#include "Velmora/App/LaterStartWindow.h"
#include "Velmora/App/LauncherSetup.h"
#include "Velmora/App/LightPalette.h"
#include "Velmora/App/MenuBarItem.h"
#include "Velmora/App/MenuBarMenu.h"
#include "Velmora/App/MessageListHooks.h"
#include "Velmora/App/OpenURL.h"
#include "Velmora/App/ProgramEnd.h"
#include "Velmora/App/StartUpdater.h"
#include "Velmora/App/StoreFailureDialog.h"
#include "Velmora/App/SystemIntegration.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/ModelAccess/DataMigrationManager.h"
#include "Velmora/QuickCommand/MenuBarManager.h"
#include "Velmora/QuickCommand/TypingInPlace.h"
#include "Velmora/Settings/SettingsHooks.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/SeedDefaultConversations.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "Velmora/Storage/TollwickHelper.h"

#include <QApplication>
#include <QTranslator>

#include <cstdio>
#include <memory>

using namespace velmora;
using foundation::diag;

int main(int argc, char* argv[])
{
    // Before any thread runs: a long answer's buffers go back to the system once freed, so a session's
    // earlier long answers leave no free heap behind for later ones to add to. The program benchmark
    // sets VELMORA_ALLOCATOR_DEFAULTS to compare with the allocator's own thresholds.
    const foundation::LargeBlocks largeBlocks = qEnvironmentVariableIsEmpty("VELMORA_ALLOCATOR_DEFAULTS")
        ? foundation::keepLargeBlocksOutOfTheHeaps()
        : foundation::LargeBlocks::AllocatorsOwn;
    app::reportStartPhase("main");
    app::reportLargeBlocks(largeBlocks);
    // A sign-in return reaches a desktop without bus activation as "velmora URL", the one-time token in
    // the URL: off the command line before anything else, since other users can read it there.
    const QStringList urlArguments = app::takeURLArguments(argc, argv);
    // The launcher's startup id, for the instance to end the launch with: the toolkit takes it out of the
    // environment as it connects to the X server.
    const QString startupId = qEnvironmentVariable("DESKTOP_STARTUP_ID");

    // Qt's own event loop, not GLib's: the default GLib context then belongs to the AT-SPI thread,
    // which libatspi needs to keep its tables to one thread.
    qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora"));
    QApplication::setDesktopFileName(app::launcherEntryId());
    app::reportStartPhase("toolkit");

    // --- One instance -----------------------------------------------------------------------------
    // A later start (the launcher, the browser's "velmora URL") hands its arguments to the running
    // instance and ends before it touches the store, the session bus or the hot keys, or anything slow:
    // whatever the instance's store is doing (a long answer being written, a long log being folded), a
    // start that hands over never waits on its files, their locks or their disk, nor keeps a fold from
    // its end as one more reader. Should the running instance be slow to answer, the person who started
    // this one hears so in a small window, before which the session bus is asked as below.
    desktop::SingleInstance instance(QStringLiteral("velmora"));
    const QStringList arguments = QApplication::arguments().mid(1) + urlArguments;
    bool alone = false;
    switch (app::startOrHandOver(instance, arguments, startupId)) {
    case desktop::SingleInstance::Role::Primary:
        break;
    case desktop::SingleInstance::Role::Alone:
        // Someone else's doing in the shared temporary folder must not keep the program from starting.
        alone = true;
        std::fprintf(stderr, "velmora: starting without handing later starts over to this one: %s\n",
            qPrintable(instance.errorString()));
        break;
    case desktop::SingleInstance::Role::HandedOver:
        app::reportStartPhase("handed-over");
        return 0;
    case desktop::SingleInstance::Role::NoAnswer:
    case desktop::SingleInstance::Role::Failed:
        // Said already, in a window and on standard error.
        return 1;
    }
    // The store is read on a thread of its own while the rest of the start runs, until the window asks
    // for it; it is written only then (an older schema brought up to date), by this one instance.
    storage::prepareSharedStoreAhead();
    app::reportStartPhase("instance");
    // Qt's and the network's own messages, which our lines quote, speak the language of the lines.
    QString missingTranslation;
    const auto toolkitTranslation = foundation::installToolkitTranslation(
        foundation::Localizer::shared().preferredLocalization(), &missingTranslation);
    if (!missingTranslation.isEmpty())
        diag(QStringLiteral("Qt's own messages stay in English: no ") + missingTranslation);
    // Handed over from the event loop once acknowledged: handling may wait in an event loop of its own (the
    // report of a store another program holds) without the later start taking that for an instance that
    // does not answer, and a hand-over that meets the program's end is never acknowledged at all.
    QObject::connect(&instance, &desktop::SingleInstance::messageReceived, &app,
        [](const desktop::SingleInstance::Message& message) {
            app::handleHandOver(message.arguments, message.startupId);
        });
    // Another program of ours became the instance beside this one (one that could not find it while the
    // runtime folder's files were away): one of the two ends, so that one program alone has the store open.
    // This one, which no later start finds any more, ends as its tray's Quit ends it.
    QObject::connect(&instance, &desktop::SingleInstance::anotherInstanceRuns, &app, [](qint64 pid) {
        diag(QStringLiteral("another instance (pid %1) runs beside this one: this one ends").arg(pid));
        QApplication::quit();
    });
    // A stopped or frozen bus daemon still accepts connections, and the bus libraries wait for its first
    // word without a time-out, Qt's own among them as soon as the first widget exists: the bus is asked
    // first, and a silent one is left alone until it answers.
    app::askTheSessionBusBeforeTheFirstWidget();
    // Desktops that start the program over the session bus hand URLs over there: the bus starts this
    // process (when none runs) and waits for it to take the name, so take it as soon as the
    // connection is up (or once a silent bus answers again).
    desktop::ApplicationService applicationService(app::launcherEntryId());
    app::routeApplicationRequests(applicationService);
    desktop::whenSessionBusConnected(&applicationService, [&applicationService](const QDBusConnection& bus) {
        if (QString error; !applicationService.registerOn(bus, &error))
            diag(QStringLiteral("not on the session bus: ") + error);
    });
    app::reportStartPhase("bus");

    // Every window, the onboarding's hint and the pickers' own provider row show the program's image.
    QApplication::setWindowIcon(app::applicationImage(QStringLiteral("velmora")));
    // Velmora lives on after its last window closes: hot keys and the tray item keep working.
    QApplication::setQuitOnLastWindowClosed(false);

    // --- Will finish launching ----------------------------------------------------------------------
    diag(QStringLiteral("application will finish launching"));
    app::applyLightAppearance(app);
    app::installStoreFailureDialog();
    storage::Defaults::registerAll();
    app::prepareProgramEnd();

    // Before anything creates ProviderStore::shared(), which reads the stored list only once.
    modelaccess::runCustomInstanceMigrations();

    // --- Scenes' state objects ----------------------------------------------------------------------
    // Hot keys registered, typing in place ready.
    app::AppState appState;

    // The account client, and the shell's ways into it.
    app::installAccountHooks();
    app::installMessageListHooks();

    app::reportStartPhase("state");
    // --- Did finish launching -----------------------------------------------------------------------
    diag(QStringLiteral("application did finish launching"));
    // The double-tap monitor connects to the X server of its own: once the window is up.
    app::afterFirstPaint([] { app::armDoubleTap(); });
    // Runs once the event loop starts; nothing waits for it.
    QMetaObject::invokeMethod(
        &app, [] { storage::seedDefaultConversationsTask(); }, Qt::QueuedConnection);

    // --- The tray item ------------------------------------------------------------------------------
    auto& menu = app::menuBarItem();
    auto& typing = quickcommand::TypingInPlace::shared();
    menu.setTyping(typing.typing());
    QObject::connect(
        &typing, &quickcommand::TypingInPlace::typingChanged, &menu, &app::MenuBarItem::setTyping);
    // The link and stop entries act through the menu bar manager, which opens only https and mail links.
    // The manager and the tray icon come once the window has painted (asking the desktop for its
    // tray takes a few milliseconds); the window's own menu works before.
    quickcommand::MenuBarManager menuBarManager;
    std::unique_ptr<app::TrayIcon> tray;
    menu.stopTyping = [&menuBarManager] { menuBarManager.stopTyping(); };
    menu.openMainWindow = [] { mainwindow::WindowBridge::shared().bringUpMainWindow(); };
    menu.openSettings = [](const QString& section) { app::openSettings(section); };
    menu.openURL = [&menuBarManager](const QUrl& url) { menuBarManager.openLink(url.toString()); };
    menu.quit = [] { QApplication::quit(); };
    // Ctrl+Q quits from every window as the tray's Quit does; the window's menu lists the same action.
    new app::QuitEverywhere(menu);
    // The update entry carries a red dot while an update is known.
    auto& updater = storage::TollwickHelper::shared().updater();
    const auto followUpdater = [&menu, &updater] {
        menu.setUpdateAvailable(updater.state().kind != tollwick::UpdateState::Kind::none);
    };
    QObject::connect(&updater, &tollwick::Tollwick::stateChanged, &menu, followUpdater);
    followUpdater();

    // --- Main window --------------------------------------------------------------------------------
    app::installOpenMainWindowAction();
    // The settings window, the onboarding and the wake-up picker's way to the double tap.
    settings::installSettingsHooks();
    // Showing it runs the start task (and so does every later main window).
    app::openMainWindowScene();
    app::reportStartPhase("window");
    // The tray icon, the updater, the launcher entry and the URL scheme wait until the window is up.
    app::afterFirstPaint([&instance, alone, &applicationService, &tray, &menu, &menuBarManager] {
        tray = std::make_unique<app::TrayIcon>(menu);
        menuBarManager.setStatusItem(tray->trayIcon(), tray->menu());
        app::startUpdater(alone ? nullptr : &instance, &applicationService);
        app::ensureLauncherEntry();
    });

    // URLs given to the first start go where later starts' URLs go.
    QMetaObject::invokeMethod(
        &app,
        [urls = app::urlsInArguments(arguments)] {
            for (const QUrl& url : urls)
                app::openURL(url);
        },
        Qt::QueuedConnection);

    return app::endProgram(app.exec());
}
