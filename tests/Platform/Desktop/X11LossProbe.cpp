// A program that holds the same X connections as Velmora (a modifier monitor on its own thread, a
// hot-key connection on the main thread) for the test that takes the X server away under it.
//   x11-loss-probe <display> [gui]   prints "ready", runs until its event loop ends, prints "exited"
// With "gui" it also has Qt's own X connection, whose loss ends the process from inside the event
// loop with exit(): the connections are then destroyed by exit(), as Velmora's are, after static data.

#include "Platform/Desktop/X11HotKeyGrabber.h"
#include "Platform/Desktop/X11ModifierMonitor.h"
#include "Platform/Foundation/ProcessEnd.h"
#include "Platform/Foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdio>
#include <memory>

using namespace velmora;

namespace {
struct Connections {
    std::unique_ptr<desktop::X11ModifierMonitor> monitor;
    std::unique_ptr<desktop::X11HotKeyGrabber> grabber;
};
Connections connections;
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const QByteArray display = argv[1];
    const bool gui = argc > 2 && QByteArray(argv[2]) == "gui";
    std::unique_ptr<QCoreApplication> app;
    if (gui) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", display);
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    connections.monitor
        = std::make_unique<desktop::X11ModifierMonitor>(desktop::X11ModifierMonitor::Options { display });
    if (!connections.monitor->start())
        return 3;
    connections.grabber = desktop::X11HotKeyGrabber::create(display);
    if (!connections.grabber)
        return 4;
    foundation::UserDefaults::standard().set(QStringLiteral("probe.value"), 42);
    // As the program keeps the answers still arriving: the work's own settings reach the file too.
    foundation::atProcessEnd(
        [] { foundation::UserDefaults::standard().set(QStringLiteral("probe.lastWork"), true); });
    std::printf("ready\n");
    std::fflush(stdout);
    const int code = app->exec();
    std::printf("exited %d\n", code);
    std::fflush(stdout);
    connections = {};
    return code;
}
