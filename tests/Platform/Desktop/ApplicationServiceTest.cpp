#include "Platform/Desktop/ApplicationService.h"

#include "tests/fakes/SessionBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using velmora::desktop::ApplicationService;

namespace {

const QString kId = QStringLiteral("app.velmora.Velmora");
const QString kInterface = QStringLiteral("org.freedesktop.Application");

// A call from another connection, as a desktop makes it, awaited with the event loop running: the
// service answers on this thread.
QDBusMessage call(const QDBusConnection& client, const QString& method, const QVariantList& arguments)
{
    QDBusMessage message
        = QDBusMessage::createMethodCall(kId, ApplicationService::objectPath(kId), kInterface, method);
    message.setArguments(arguments);
    QDBusPendingCall pending = client.asyncCall(message, 20000);
    if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 30000))
        return QDBusMessage::createError(QStringLiteral("test.Timeout"), QStringLiteral("no answer"));
    return pending.reply();
}

struct Received {
    QString kind;
    QStringList uris;
    QString startupId;
};

} // namespace

TEST(ApplicationServiceTest, BusNameAndObjectPathComeFromTheDesktopFileId)
{
    struct Case {
        const char* id;
        bool valid;
        const char* path;
    };
    const Case cases[] = {
        { "app.velmora.Velmora", true, "/app/velmora/Velmora" },
        { "org.example.my-app", true, "/org/example/my_app" },
        { "org.example_2.App", true, "/org/example_2/App" },
        { "velmora", false, nullptr },
        { "app..Velmora", false, nullptr },
        { ".app.Velmora", false, nullptr },
        { "app.2velmora", false, nullptr },
        { "app.vel mora", false, nullptr },
        { "app.velmora/x", false, nullptr },
        { "", false, nullptr },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ApplicationService::isValidId(QString::fromLatin1(c.id)), c.valid) << c.id;
        if (c.path)
            EXPECT_EQ(ApplicationService::objectPath(QString::fromLatin1(c.id)), QString::fromLatin1(c.path))
                << c.id;
    }
    ApplicationService notABusName(QStringLiteral("velmora"));
    QString error;
    EXPECT_FALSE(notABusName.registerOn(QDBusConnection(QString()), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("not a bus name"))) << error.toStdString();
}

TEST(ApplicationServiceTest, OpenAndActivateReachTheProgramWithTheirStartupId)
{
    VELMORA_REQUIRE_SESSION_BUS(bus);
    const QDBusConnection serviceSide = bus.connect(QStringLiteral("service"));
    const QDBusConnection desktopSide = bus.connect(QStringLiteral("desktop"));
    ApplicationService service(kId);
    QList<Received> received;
    QObject::connect(
        &service, &ApplicationService::openRequested, [&](const QStringList& uris, const QString& startupId) {
            received.append({ "open", uris, startupId });
        });
    QObject::connect(&service, &ApplicationService::activateRequested, [&](const QString& startupId) {
        received.append({ "activate", {}, startupId });
    });
    QString error;
    ASSERT_TRUE(service.registerOn(serviceSide, &error)) << error.toStdString();

    // X11 desktops send a startup notification id, Wayland ones an activation token, GLib both.
    struct Case {
        const char* what;
        QVariantMap platformData;
        const char* startupId;
    };
    const Case cases[] = {
        { "startup id", { { "desktop-startup-id", QStringLiteral("id-1") } }, "id-1" },
        { "activation token", { { "activation-token", QStringLiteral("token-2") } }, "token-2" },
        { "both",
            { { "activation-token", QStringLiteral("token-3") },
                { "desktop-startup-id", QStringLiteral("id-3") } },
            "id-3" },
        { "none", {}, "" },
        { "not a string", { { "desktop-startup-id", 42 } }, "" },
    };
    const QStringList uris
        = { QStringLiteral("velmora://ott/?ott=one-time&state=s1"), QStringLiteral("https://example.com/") };
    for (const Case& c : cases) {
        received.clear();
        const QDBusMessage reply = call(desktopSide, QStringLiteral("Open"), { uris, c.platformData });
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << c.what << ": " << reply.errorMessage().toStdString();
        ASSERT_EQ(received.size(), 1) << c.what;
        EXPECT_EQ(received[0].kind, QStringLiteral("open")) << c.what;
        EXPECT_EQ(received[0].uris, uris) << c.what;
        EXPECT_EQ(received[0].startupId, QString::fromLatin1(c.startupId)) << c.what;
    }

    received.clear();
    QDBusMessage reply = call(desktopSide, QStringLiteral("Activate"),
        { QVariantMap { { "activation-token", QStringLiteral("token-4") } } });
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0].kind, QStringLiteral("activate"));
    EXPECT_EQ(received[0].startupId, QStringLiteral("token-4"));

    // The launcher entry names no actions: an action is refused, and nothing happens.
    received.clear();
    reply = call(desktopSide, QStringLiteral("ActivateAction"),
        { QStringLiteral("quit"), QVariantList {}, QVariantMap {} });
    EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
    EXPECT_TRUE(received.isEmpty());
}

TEST(ApplicationServiceTest, TheNameBelongsToOneProgramUntilItGivesItUp)
{
    VELMORA_REQUIRE_SESSION_BUS(bus);
    const QDBusConnection oldSide = bus.connect(QStringLiteral("old"));
    const QDBusConnection newSide = bus.connect(QStringLiteral("new"));
    const QDBusConnection desktopSide = bus.connect(QStringLiteral("desktop"));
    ApplicationService running(kId);
    ApplicationService successor(kId);
    int openedByRunning = 0;
    int openedBySuccessor = 0;
    QObject::connect(&running, &ApplicationService::openRequested, [&] { ++openedByRunning; });
    QObject::connect(&successor, &ApplicationService::openRequested, [&] { ++openedBySuccessor; });

    ASSERT_TRUE(running.registerOn(oldSide));
    QString error;
    // Neither taken over nor queued: calls never go to a second program behind the running one's back.
    EXPECT_FALSE(successor.registerOn(newSide, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("another process"))) << error.toStdString();
    const QVariantList open { QStringList { QStringLiteral("velmora://x") }, QVariantMap {} };
    EXPECT_EQ(call(desktopSide, QStringLiteral("Open"), open).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(openedByRunning, 1);

    // As before an update's relaunch: the running program gives the name up, the new one takes it.
    running.unregister();
    EXPECT_FALSE(running.isRegistered());
    ASSERT_TRUE(successor.registerOn(newSide, &error)) << error.toStdString();
    EXPECT_EQ(call(desktopSide, QStringLiteral("Open"), open).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(openedByRunning, 1);
    EXPECT_EQ(openedBySuccessor, 1);
}

// A program that ends lets its name go without waiting for the bus (it may have stopped answering):
// once the bus has read the request, or once the program's connection closes, another takes the name.
TEST(ApplicationServiceTest, TheNameIsFreeOnceTheServiceIsGone)
{
    VELMORA_REQUIRE_SESSION_BUS(bus);
    const QDBusConnection oldSide = bus.connect(QStringLiteral("old"));
    const QDBusConnection newSide = bus.connect(QStringLiteral("new"));
    ApplicationService successor(kId);
    {
        ApplicationService running(kId);
        ASSERT_TRUE(running.registerOn(oldSide));
        ASSERT_FALSE(successor.registerOn(newSide));
        bus.freeze();
    }
    bus.thaw();
    QString error;
    EXPECT_TRUE(QTest::qWaitFor([&] { return successor.registerOn(newSide, &error); }, 30000))
        << error.toStdString();
}

// A burst of activations (a script, a launcher clicked again and again) while the first is handled:
// each call is answered, but the program is asked to come forward only a few times, the last time
// with the newest call's startup id, instead of once per call.
TEST(ApplicationServiceTest, ABurstOfActivationsIsHandledAFewTimesNotOncePerCall)
{
    VELMORA_REQUIRE_SESSION_BUS(bus);
    const QDBusConnection serviceSide = bus.connect(QStringLiteral("service"));
    const QDBusConnection desktopSide = bus.connect(QStringLiteral("desktop"));
    ApplicationService service(kId);
    QStringList handled;
    QObject::connect(&service, &ApplicationService::activateRequested, [&](const QString& startupId) {
        handled << startupId;
        // Bringing a window forward takes the program real time: the calls pile up meanwhile.
        QThread::msleep(50);
    });
    ASSERT_TRUE(service.registerOn(serviceSide));

    constexpr int kCalls = 500;
    std::vector<QDBusPendingCall> calls;
    for (int i = 0; i < kCalls; ++i) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            kId, ApplicationService::objectPath(kId), kInterface, QStringLiteral("Activate"));
        message.setArguments({ QVariantMap { { "desktop-startup-id", QStringLiteral("id-%1").arg(i) } } });
        calls.push_back(desktopSide.asyncCall(message, 120000));
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.isFinished(); }); },
        120000));
    for (const QDBusPendingCall& c : calls)
        ASSERT_EQ(c.reply().type(), QDBusMessage::ReplyMessage) << c.reply().errorMessage().toStdString();
    ASSERT_FALSE(handled.isEmpty());
    EXPECT_EQ(handled.first(), QStringLiteral("id-0"));
    EXPECT_LE(handled.size(), kCalls / 5) << "handled once per call, or nearly";
    EXPECT_EQ(handled.last(), QStringLiteral("id-%1").arg(kCalls - 1))
        << "the newest call's id is the one used";
}
