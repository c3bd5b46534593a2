// The running program's end of the URL hand-over tests: it becomes the instance and takes the bus name
// as the program does, and routes what arrives (and the URLs among its own arguments) the program's way,
// into a log (VELMORA_PROBE_LOG, since the session bus starts it without arguments) instead of the account
// client and the window:
//   "primary <pid>", then per request "url <url>" or "window", and "done startups=<ids so far>".
#include "Platform/Desktop/ApplicationService.h"
#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Desktop/SingleInstance.h"
#include "Velmora/App/LauncherSetup.h"
#include "Velmora/App/OpenURL.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/WindowBridge.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QTimer>

#include <unistd.h>

using namespace velmora;

namespace {
void append(const QByteArray& line)
{
    QFile file(qEnvironmentVariable("VELMORA_PROBE_LOG"));
    if (file.open(QIODevice::Append))
        file.write(line + '\n');
}
} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    auto fake = std::make_unique<desktop::FakeDesktop>();
    auto& frontmost = fake->fakeFrontmostApp();
    desktop::Desktop::setShared(std::move(fake));

    desktop::SingleInstance instance(QStringLiteral("velmora"));
    const QStringList arguments = QApplication::arguments().mid(1);
    if (instance.start(arguments, QString()) != desktop::SingleInstance::Role::Primary) {
        append("not primary: " + instance.errorString().toUtf8());
        return 1;
    }
    mainwindow::ShellHooks::shared().handleSignInURL
        = [](const QUrl& url) { append("url " + url.toEncoded()); };
    mainwindow::WindowBridge::shared().openMainWindow = [] { append("window"); };

    desktop::ApplicationService service(app::launcherEntryId());
    app::routeApplicationRequests(service);
    // After the program's route has run.
    const auto done = [&frontmost] {
        append("done startups=" + frontmost.completedStartups().join(QLatin1Char(',')).toUtf8());
    };
    QObject::connect(&service, &desktop::ApplicationService::openRequested, done);
    QObject::connect(&service, &desktop::ApplicationService::activateRequested, done);
    QString error;
    if (!service.registerOn(QDBusConnection::sessionBus(), &error)) {
        append("not on the bus: " + error.toUtf8());
        return 1;
    }
    append("primary " + QByteArray::number(::getpid()));
    // Started with URLs on its command line (by a desktop that does not use the bus), as the program
    // takes them.
    for (const QUrl& url : app::urlsInArguments(arguments))
        app::openURL(url);
    // Started by a test's bus, and reparented once the bus has seen the name taken: the bus going away
    // is the only sign that the test is over, should the test not get to end this process itself.
    QTimer busCheck;
    QObject::connect(&busCheck, &QTimer::timeout, [] {
        if (!QDBusConnection::sessionBus().isConnected())
            QCoreApplication::exit(0);
    });
    busCheck.start(1000);
    return app.exec();
}
