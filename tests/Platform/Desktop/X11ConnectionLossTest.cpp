#include "tests/support/TempHome.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

// Reads a line from the process's standard output within the time.
QByteArray readLine(QProcess& process, int ms)
{
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(ms))
            return {};
    }
    return process.readLine().trimmed();
}

} // namespace

TEST(X11ConnectionLoss, ServerGoingAwayEndsTheProgramOnceWithItsSettingsSaved)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        GTEST_SKIP() << "Xvfb is not installed";
    velmora::test::TempHome home;

    struct Case {
        const char* name;
        bool gui; // Qt's own connection too, which would end the process with its own line and status 1
    };
    const Case cases[] = { { "our connections only", false }, { "with Qt's connection", true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(home.configHome() + QStringLiteral("/velmora/defaults.json"));
        QProcess server;
        // The server picks a free display number and writes it to the given descriptor.
        server.start(xvfb,
            { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("640x480x24") });
        const QByteArray number = readLine(server, 20000);
        ASSERT_FALSE(number.isEmpty()) << server.readAllStandardError().toStdString();

        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The probe is ended by force when the fault is back; its leak report would be noise.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        probe.setProcessEnvironment(env);
        QStringList arguments { QStringLiteral(":") + QString::fromLatin1(number) };
        if (c.gui)
            arguments << QStringLiteral("gui");
        probe.start(QStringLiteral(VELMORA_X11_LOSS_PROBE), arguments);
        ASSERT_EQ(readLine(probe, 20000), QByteArray("ready")) << probe.readAllStandardError().toStdString();

        // As at the end of a session: the server shuts down and closes every connection.
        server.terminate();
        server.waitForFinished();
        const bool ended = probe.waitForFinished(20000);
        if (!ended) {
            probe.kill();
            probe.waitForFinished();
        }
        ASSERT_TRUE(ended) << "the program did not end after the X server went away";
        const QByteArray out = probe.readAllStandardOutput();
        const QByteArray err = probe.readAllStandardError();
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_FALSE(err.contains("XIO")) << err.toStdString();
        EXPECT_FALSE(err.contains("AddressSanitizer")) << err.toStdString();
        // Either way the program's own loss handling ran: one line of its own, success.
        EXPECT_EQ(probe.exitCode(), 0) << err.toStdString();
        EXPECT_EQ(err.count("X display"), 1) << err.toStdString();
        EXPECT_FALSE(err.contains("X11 connection broke")) << err.toStdString();
        // Without windows the event loop itself ends; Qt's connection leaves no round to end it in.
        if (!c.gui) {
            EXPECT_TRUE(out.contains("exited 0")) << out.toStdString();
            EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
        }

        QFile settings(home.configHome() + QStringLiteral("/velmora/defaults.json"));
        ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
        const QJsonObject saved = QJsonDocument::fromJson(settings.readAll()).object();
        EXPECT_EQ(saved.value(QStringLiteral("probe.value")).toInt(), 42);
        EXPECT_TRUE(saved.value(QStringLiteral("probe.lastWork")).toBool())
            << "the work that must be done however the program ends did not run";
    }
}
