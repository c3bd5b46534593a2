#include "Velmora/App/OpenURL.h"

#include "Platform/Desktop/ApplicationService.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/Settings/SettingsWindow.h"

#include <QApplication>
#include <QWidget>

#include <cstring>
#include <optional>
#include <utility>

namespace velmora::app {

using foundation::diag;
using foundation::urlForLog;

namespace {
const QString kScheme = QStringLiteral("velmora");

bool hasOurScheme(const QString& argument)
{
    return argument.startsWith(kScheme + QLatin1Char(':'), Qt::CaseInsensitive);
}

// Bringing the window forward costs the window a few milliseconds each time: a burst of hand-overs
// that ask for it (a script, a desktop passing on thousands of web links) would freeze it for as long
// as the burst lasts. The first one brings it forward at once; those that come before the event loop
// has gone through what was queued behind it make one more, with the newest one's startup id, and
// the others' launches end without bringing anything forward.
struct BringingUp {
    bool busy = false;
    std::optional<QString> waitingStartupId;
};

BringingUp& bringingUp()
{
    static BringingUp state;
    return state;
}

void bringUpForHandOver(const QString& startupId)
{
    BringingUp& state = bringingUp();
    if (state.busy) {
        if (state.waitingStartupId)
            mainwindow::completeStartup(*state.waitingStartupId, false);
        state.waitingStartupId = startupId;
        return;
    }
    state.busy = true;
    mainwindow::WindowBridge::shared().bringUpMainWindow();
    mainwindow::completeStartup(startupId, true);
    const auto done = [] {
        BringingUp& state = bringingUp();
        state.busy = false;
        if (auto waiting = std::exchange(state.waitingStartupId, std::nullopt))
            bringUpForHandOver(*waiting);
    };
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, done, Qt::QueuedConnection);
    else
        done();
}
} // namespace

QStringList takeURLArguments(int& argc, char** argv)
{
    // Compared as bytes: the scheme is ASCII, and nothing is decoded before it is known to be ours.
    const QByteArray prefix = (kScheme + QLatin1Char(':')).toLatin1();
    QStringList taken;
    if (argc < 1)
        return taken;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        if (qstrnicmp(argument, prefix.constData(), prefix.size()) != 0) {
            argv[kept++] = argument;
            continue;
        }
        taken << QString::fromLocal8Bit(argument);
        // /proc/<pid>/cmdline reads the process's own memory: what is wiped here is gone from it.
        explicit_bzero(argument, std::strlen(argument));
    }
    argv[kept] = nullptr;
    argc = kept;
    return taken;
}

QList<QUrl> urlsInArguments(const QStringList& arguments)
{
    QList<QUrl> urls;
    for (const QString& argument : arguments) {
        if (!hasOurScheme(argument))
            continue;
        const QUrl url(argument, QUrl::StrictMode);
        if (url.isValid() && url.scheme().compare(kScheme, Qt::CaseInsensitive) == 0)
            urls << url;
    }
    return urls;
}

void openURL(const QUrl& url)
{
    if (qobject_cast<const settings::SettingsWindow*>(QApplication::activeWindow()))
        diag(QStringLiteral("[AUTH] Settings.onOpenURL -> ") + urlForLog(url));
    else if (mainwindow::WindowBridge::shared().mainWindow)
        diag(QStringLiteral("[AUTH] Main.onOpenURL -> ") + urlForLog(url));
    else
        diag(QStringLiteral("[AppDelegate] open url: ") + urlForLog(url));
    if (const auto& handle = mainwindow::ShellHooks::shared().handleSignInURL)
        handle(url);
}

void handleHandOver(const QStringList& arguments, const QString& startupId)
{
    const QList<QUrl> urls = urlsInArguments(arguments);
    diag(QStringLiteral("hand-over: %1 arguments, %2 urls, startup id %3")
             .arg(arguments.size())
             .arg(urls.size())
             .arg(startupId.isEmpty() ? QStringLiteral("none") : QStringLiteral("given")));
    if (urls.isEmpty()) {
        // A start without a URL is the user asking for the program: reopen.
        bringUpForHandOver(startupId);
        return;
    }
    for (const QUrl& url : urls)
        openURL(url);
    mainwindow::completeStartup(startupId, false);
}

void routeApplicationRequests(desktop::ApplicationService& service)
{
    QObject::connect(&service, &desktop::ApplicationService::openRequested, &service,
        [](const QStringList& uris, const QString& startupId) {
            diag(QStringLiteral("session bus: open %1 urls").arg(uris.size()));
            handleHandOver(uris, startupId);
        });
    QObject::connect(
        &service, &desktop::ApplicationService::activateRequested, &service, [](const QString& startupId) {
            diag(QStringLiteral("session bus: activate"));
            handleHandOver({}, startupId);
        });
}

} // namespace velmora::app
