#include "Velmora/App/MenuBarItem.h"
#include "Velmora/App/MenuBarMenu.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>

#include <gtest/gtest.h>

using namespace velmora;

namespace {
bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}
} // namespace

// A tray host on the display (trayer, an XEmbed system tray): the item docks into it.
TEST(TrayIconX11Test, TheItemAppearsInATray)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    if (trayer.isEmpty())
        GTEST_SKIP() << "trayer is not installed";
    QProcess host;
    host.start(trayer,
        { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
            QStringLiteral("--widthtype"), QStringLiteral("request") });
    ASSERT_TRUE(host.waitForStarted(5000));
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "no tray on the display";

    app::MenuBarItem item;
    app::TrayIcon tray(item);
    EXPECT_TRUE(waitFor([&] {
        return tray.trayIcon()->isVisible() && !tray.trayIcon()->geometry().isEmpty();
    })) << "the icon never docked";
    // Typing in place turns the image and the tooltip over; the menu gains its stop entry.
    item.setTyping(true);
    EXPECT_TRUE(tray.trayIcon()->toolTip().startsWith(item.toolTip().left(3)));
    EXPECT_EQ(tray.menu()->actions().first()->objectName(), QStringLiteral("stop"));

    host.terminate();
    host.waitForFinished(3000);
}
