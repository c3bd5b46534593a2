#include "Platform/Foundation/Localizer.h"
#include "Velmora/App/LightPalette.h"
#include "Velmora/App/StartAppTask.h"
#include "Velmora/App/StartUpdater.h"
#include "Velmora/App/StoreFailureDialog.h"
#include "Velmora/App/SystemIntegration.h"
#include "Velmora/ModelAccess/DataMigrationManager.h"
#include "Velmora/Storage/SeedDefaultConversations.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QApplication>

using namespace velmora;

int main(int argc, char* argv[])
{
    // Qt's own event loop, not GLib's: the default GLib context then belongs to the AT-SPI thread,
    // which libatspi needs to keep its tables to one thread.
    qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora"));
    QApplication::setDesktopFileName(QStringLiteral("velmora"));
    // Velmora lives on after its last window closes: hot keys and the tray item keep working.
    QApplication::setQuitOnLastWindowClosed(false);

    app::applyLightAppearance(app);
    app::installStoreFailureDialog();
    storage::Defaults::registerAll();

    // --- Launch steps -------------------------------------------------------------------------
    // Before anything creates ProviderStore::shared(), which reads the stored list only once.
    modelaccess::runCustomInstanceMigrations();

    // Hot keys registered, typing in place ready.
    app::AppState appState;
    app::armDoubleTap();

    // --- Main window ----------------------------------------------------------------------------
    app::installOpenMainWindowAction();
    app::openMainWindowScene();
    const auto startTask = app::startAppTask();
    app::startUpdater();

    // --- Last launch step -------------------------------------------------------------------------
    // Runs once the event loop starts; nothing waits for it.
    QMetaObject::invokeMethod(
        &app, [] { storage::seedDefaultConversationsTask(); }, Qt::QueuedConnection);

    return app.exec();
}
