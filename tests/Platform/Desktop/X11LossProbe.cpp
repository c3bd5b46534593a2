// A program that holds the same X connections as Velmora (a modifier monitor on its own thread, a
// hot-key connection on the main thread) for the test that takes the X server away under it.
//   x11-loss-probe <display>   prints "ready", runs until its event loop ends, prints "exited"

#include "Platform/Desktop/X11HotKeyGrabber.h"
#include "Platform/Desktop/X11ModifierMonitor.h"
#include "Platform/Foundation/UserDefaults.h"

#include <QCoreApplication>

#include <cstdio>

using namespace velmora;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QByteArray display = argv[1];
    desktop::X11ModifierMonitor monitor(desktop::X11ModifierMonitor::Options { display });
    if (!monitor.start())
        return 3;
    const auto grabber = desktop::X11HotKeyGrabber::create(display);
    if (!grabber)
        return 4;
    foundation::UserDefaults::standard().set(QStringLiteral("probe.value"), 42);
    std::printf("ready\n");
    std::fflush(stdout);
    const int code = app.exec();
    std::printf("exited %d\n", code);
    return code;
}
