#include "Velmora/Storage/Persistence.h"

#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/StoredExchanges.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>

using namespace velmora;

namespace {

using test::exchangesInFile;

} // namespace

// A logout, `systemctl --user stop`, `kill` or Ctrl+C in the terminal while an answer arrives: the
// program ends as its Quit ends it, and the question stays in the store file with what arrived of its
// answer and why that is incomplete.
TEST(ProgramEndTest, ATerminationSignalEndsTheProgramAsQuitDoesAndKeepsTheAnswerArriving)
{
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = { { "SIGTERM", SIGTERM }, { "SIGINT", SIGINT }, { "SIGHUP", SIGHUP } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        test::FakeChatCompletionsServer server;
        QStringList pieces { QStringLiteral("first ") };
        for (int i = 0; i < 100; ++i)
            pieces << QStringLiteral("more ");
        server.setScript(test::FakeChatCompletionsServer::eventStream(pieces, 200));
        QProcess probe;
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(QStringLiteral(VELMORA_PROGRAM_END_PROBE), { server.baseURL() });
        ASSERT_TRUE(probe.waitForStarted(30000));
        QByteArray output;
        const bool streaming = QTest::qWaitFor(
            [&] {
                output += probe.readAllStandardOutput();
                return output.contains("streaming\n") || probe.state() == QProcess::NotRunning;
            },
            60000);
        ASSERT_TRUE(streaming && output.contains("streaming\n")) << output.toStdString();

        ::kill(pid_t(probe.processId()), c.signal);
        const bool ended = QTest::qWaitFor([&] { return probe.state() == QProcess::NotRunning; }, 60000);
        if (!ended)
            probe.kill();
        output += probe.readAllStandardOutput();
        ASSERT_TRUE(ended) << "still running after the signal";
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << "ended by the signal itself";
        EXPECT_EQ(probe.exitCode(), 0);
        EXPECT_TRUE(output.contains("ended 0")) << output.toStdString();

        const auto stored = exchangesInFile(storage::storeFilePath());
        ASSERT_EQ(stored.size(), 1u) << "the question in flight is in the store file";
        EXPECT_EQ(stored[0].prompt, QStringLiteral("Tell me"));
        EXPECT_TRUE(stored[0].response.startsWith(QStringLiteral("first ")))
            << stored[0].response.toStdString();
        EXPECT_EQ(stored[0].failure.value_or(QString()), QStringLiteral("Cut by the end of the program"));
    }
}

// The program ends while a long answer, whole, is on a worker on its way to the store, and the worker
// cannot write it: the end waits for the worker and stores the answer on the main thread, rather than
// lose it with the event loop that would have done so; when the disk is full there too, the program
// says that it could not save it, as at any quit with changes held back.
TEST(ProgramEndTest, ALongAnswerTheWorkerCouldNotWriteAtTheEndIsStoredOnTheMainThreadOrSaidUnsaved)
{
    // Over the length that is written on a worker.
    QStringList pieces;
    for (int i = 0; i < 24; ++i)
        pieces << QStringLiteral("piece %1 of a long answer ").arg(i, 2).repeated(65536 / 26 + 1);
    const QString answer = pieces.join(QString());
    for (const bool diskFull : { false, true }) {
        SCOPED_TRACE(diskFull ? "the disk is full" : "the main thread can write");
        test::TempHome home;
        std::unique_ptr<test::SmallFileSystem> disk;
        if (diskFull) {
            disk = std::make_unique<test::SmallFileSystem>(
                home.dataHome() + QStringLiteral("/velmora"), 16 << 20);
            if (!disk->isMounted())
                GTEST_SKIP() << disk->skipReason().toStdString();
        }
        test::FakeChatCompletionsServer server;
        server.setScript(test::FakeChatCompletionsServer::eventStream(pieces));
        QProcess probe;
        probe.start(
            QStringLiteral(VELMORA_PROGRAM_END_PROBE), { server.baseURL(), QStringLiteral("worker-fails") });
        ASSERT_TRUE(probe.waitForStarted(30000));
        QByteArray output;
        const bool storing = QTest::qWaitFor(
            [&] {
                output += probe.readAllStandardOutput();
                return output.contains("storing\n") || probe.state() == QProcess::NotRunning;
            },
            60000);
        ASSERT_TRUE(storing && output.contains("storing\n")) << output.left(2000).toStdString();
        if (disk)
            disk->fill();

        ::kill(pid_t(probe.processId()), SIGTERM);
        const bool ended = QTest::qWaitFor([&] { return probe.state() == QProcess::NotRunning; }, 60000);
        if (!ended)
            probe.kill();
        ASSERT_TRUE(ended) << "still running after the signal";
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(probe.exitCode(), 0);
        const QByteArray errors = probe.readAllStandardError();

        if (disk)
            disk->free();
        const auto stored = exchangesInFile(storage::storeFilePath());
        if (diskFull) {
            EXPECT_TRUE(stored.empty());
            EXPECT_TRUE(errors.contains("could not be written to the data file")) << errors.toStdString();
            continue;
        }
        ASSERT_EQ(stored.size(), 1u) << "the long answer is in the store file";
        EXPECT_EQ(stored[0].prompt, QStringLiteral("Tell me"));
        EXPECT_EQ(stored[0].response.size(), answer.size());
        EXPECT_TRUE(stored[0].response == answer);
        EXPECT_FALSE(stored[0].failure) << "it was whole";
    }
}
