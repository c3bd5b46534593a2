#include "Velmora/App/OpenURL.h"

#include "Platform/Foundation/Log.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/WindowBridge.h"

#include <QApplication>
#include <QWidget>

namespace velmora::app {

using foundation::diag;
using foundation::urlForLog;

namespace {
const QString kScheme = QStringLiteral("velmora");
}

QList<QUrl> urlsInArguments(const QStringList& arguments)
{
    QList<QUrl> urls;
    for (const QString& argument : arguments) {
        if (!argument.startsWith(kScheme + QLatin1Char(':'), Qt::CaseInsensitive))
            continue;
        const QUrl url(argument, QUrl::StrictMode);
        if (url.isValid() && url.scheme().compare(kScheme, Qt::CaseInsensitive) == 0)
            urls << url;
    }
    return urls;
}

void openURL(const QUrl& url)
{
    const QWidget* active = QApplication::activeWindow();
    if (active && active->objectName() == QStringLiteral("settings"))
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
        mainwindow::WindowBridge::shared().bringUpMainWindow();
        mainwindow::completeStartup(startupId, true);
        return;
    }
    for (const QUrl& url : urls)
        openURL(url);
    mainwindow::completeStartup(startupId, false);
}

} // namespace velmora::app
