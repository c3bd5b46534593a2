#include "Platform/Foundation/Localizer.h"
#include "Velmora/App/LightPalette.h"
#include "Velmora/App/StartAppTask.h"
#include "Velmora/ModelAccess/DataMigrationManager.h"
#include "Velmora/Storage/SeedDefaultConversations.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QApplication>
#include <QMainWindow>

using namespace velmora;

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora"));
    QApplication::setDesktopFileName(QStringLiteral("velmora"));
    // Velmora lives on after its last window closes: hot keys and the tray item keep working.
    QApplication::setQuitOnLastWindowClosed(false);

    app::applyLightAppearance(app);
    storage::Defaults::registerAll();

    // --- Launch steps -------------------------------------------------------------------------
    // Before anything creates ProviderStore::shared(), which reads the stored list only once.
    modelaccess::runCustomInstanceMigrations();

    // --- Main window ----------------------------------------------------------------------------
    QMainWindow mainWindow;
    mainWindow.setObjectName(QStringLiteral("main"));
    mainWindow.setWindowTitle(QStringLiteral("Velmora"));
    mainWindow.setMinimumSize(920, 600);
    mainWindow.show();
    const auto startTask = app::startAppTask();

    // --- Last launch step -------------------------------------------------------------------------
    // Runs once the event loop starts; nothing waits for it.
    QMetaObject::invokeMethod(
        &app, [] { storage::seedDefaultConversationsTask(); }, Qt::QueuedConnection);

    return app.exec();
}
