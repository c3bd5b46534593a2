#include "Platform/Foundation/SessionBusWatch.h"

#include "tests/fakes/SessionBus.h"
#include "tests/support/CapturedStdout.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace velmora;
using foundation::SessionBusProbe;
using foundation::SessionBusState;

namespace {

const char* nameOf(SessionBusState state)
{
    switch (state) {
    case SessionBusState::Unasked:
        return "unasked";
    case SessionBusState::Answers:
        return "answers";
    case SessionBusState::Silent:
        return "silent";
    case SessionBusState::Absent:
        return "absent";
    }
    return "?";
}

// The probe's patience where the bus is expected to answer: long enough for a loaded machine.
constexpr std::chrono::milliseconds kAnswer { 60000 };

} // namespace

// What the probe makes of an address: the bus libraries' choice of entry, a daemon that answers, none
// there, and kinds of address it leaves to the libraries.
TEST(SessionBusWatchTest, AProbeTellsABusThatAnswersFromNoneAndLeavesOtherKindsAlone)
{
    test::SessionBus bus(test::SessionBus::Services::None);
    ASSERT_TRUE(bus.isRunning()) << bus.failureReason().toStdString();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString nothing = QStringLiteral("unix:path=") + folder.filePath(QStringLiteral("no-bus"));
    const struct {
        const char* name;
        QString address;
        SessionBusState expected;
    } cases[] = {
        { "a daemon that answers", bus.address(), SessionBusState::Answers },
        { "nothing at the address", nothing, SessionBusState::Absent },
        { "the first entry that connects", nothing + QLatin1Char(';') + bus.address(),
            SessionBusState::Answers },
        { "a kind of address the libraries reach their own way", QStringLiteral("tcp:host=127.0.0.1,port=9"),
            SessionBusState::Unasked },
        { "no address", QString(), SessionBusState::Unasked },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBusProbe probe(c.address);
        const SessionBusState found = probe.ask(kAnswer);
        EXPECT_EQ(found, c.expected) << nameOf(found);
        EXPECT_EQ(probe.waitingDescriptor(), -1) << "nothing is left waiting";
    }
}

// A stopped daemon's socket still accepts: the probe waits no longer than it was told, keeps its
// connection, and hears the bus on it once the daemon runs again.
TEST(SessionBusWatchTest, AProbeHearsAStoppedBusOnTheSameConnectionOnceItRunsAgain)
{
    test::SessionBus bus(test::SessionBus::Services::None);
    ASSERT_TRUE(bus.isRunning()) << bus.failureReason().toStdString();
    bus.freeze();
    SessionBusProbe probe(bus.address());
    EXPECT_EQ(probe.ask(std::chrono::milliseconds(100)), SessionBusState::Silent);
    const int waiting = probe.waitingDescriptor();
    EXPECT_GE(waiting, 0);
    EXPECT_EQ(probe.ask(std::chrono::milliseconds(0)), SessionBusState::Silent);
    EXPECT_EQ(probe.waitingDescriptor(), waiting) << "asked again on the same connection";
    bus.thaw();
    EXPECT_EQ(probe.ask(kAnswer), SessionBusState::Answers);
}

// The program's watch: says once in the log that the bus does not answer, leaves the process's state
// at silent for what would wait on the bus, and hears the bus come back by itself.
TEST(SessionBusWatchTest, TheWatchSaysOnceThatTheBusIsSilentAndHearsItComeBack)
{
    test::SessionBus bus(test::SessionBus::Services::None);
    ASSERT_TRUE(bus.isRunning()) << bus.failureReason().toStdString();
    const QByteArray savedAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    bus.freeze();
    test::CapturedStdout log;
    auto& watch = foundation::SessionBusWatch::shared();
    QSignalSpy answersAgain(&watch, &foundation::SessionBusWatch::answersAgain);
    EXPECT_EQ(watch.check(std::chrono::milliseconds(100)), SessionBusState::Silent);
    EXPECT_EQ(watch.check(std::chrono::milliseconds(100)), SessionBusState::Silent);
    EXPECT_EQ(foundation::sessionBusState(), SessionBusState::Silent);
    EXPECT_EQ(log.text().count("the session bus does not answer"), 1) << log.text().toStdString();

    bus.thaw();
    EXPECT_TRUE(QTest::qWaitFor([&] { return answersAgain.count() > 0; }, 60000));
    EXPECT_EQ(answersAgain.count(), 1);
    EXPECT_EQ(foundation::sessionBusState(), SessionBusState::Answers);
    EXPECT_TRUE(log.text().contains("the session bus answers again")) << log.text().toStdString();
    qputenv("DBUS_SESSION_BUS_ADDRESS", savedAddress);
}
