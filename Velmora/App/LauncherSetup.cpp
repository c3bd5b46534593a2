#include "Velmora/App/LauncherSetup.h"

#include "Platform/Desktop/ApplicationService.h"
#include "Platform/Desktop/LauncherEntry.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/Worker.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "velmora/BuildSettings.h"

#include <QApplication>
#include <QFile>

namespace velmora::app {

using foundation::diag;

QString launcherEntryId()
{
    return QString::fromLatin1(build::kBundleId);
}

void ensureLauncherEntry()
{
    desktop::LauncherEntry entry;
    entry.id = launcherEntryId();
    entry.name = QStringLiteral("Velmora");
    entry.comment = QStringLiteral("AI assistant with bots and system-wide hot keys");
    entry.executable = QApplication::applicationFilePath();
    entry.scheme = QStringLiteral("velmora");
    entry.wmClass = QStringLiteral("velmora");
    // A build whose identifier is no bus name still gets an entry, started by its Exec line alone.
    entry.busActivatable = desktop::ApplicationService::isValidId(entry.id);
    entry.formerIds = { QStringLiteral("velmora") };
    QFile icon(QStringLiteral(":/velmora/app/velmora.svg"));
    if (icon.open(QIODevice::ReadOnly))
        entry.iconSvg = icon.readAll();
    // Each file is synced as it is written, seconds on a slow disk: checked and written on the files
    // worker. Left undone at the program's end, it is done at the next start.
    foundation::runOnWorker(
        foundation::Worker::Files, nullptr,
        [entry] {
            if (!desktop::launcherEntryNeedsWriting(entry))
                return false;
            QString error;
            if (!desktop::installLauncherEntry(entry, &error)) {
                diag(QStringLiteral("launcher entry not written: ") + error);
                return false;
            }
            diag(QStringLiteral("launcher entry written: ") + desktop::launcherEntryPath(entry.id));
            return true;
        },
        [entry](const foundation::Outcome<bool>& written) {
            if (!written || !written.value())
                return;
            // The tools wait on the disk and on each other: keep them off the start.
            foundation::runOnWorker(
                foundation::Worker::General, nullptr,
                [entry] { diag(QStringLiteral("url scheme: ") + desktop::registerSchemeHandler(entry)); },
                // Registered again at the next start.
                [](const foundation::Outcome<void>&) {}, foundation::AtProgramEnd::Drop);
        },
        foundation::AtProgramEnd::Drop);
}

void openSettings(const QString& section)
{
    mainwindow::openSettingsSection(section);
}

} // namespace velmora::app
