#include "Platform/Network/EventStreamLineReader.h"

#include "tests/fakes/FakeHttpServer.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QTimer>

using velmora::network::LineSplitter;

TEST(EventStreamLineReaderTest, SplitsLinesAcrossReadsWhateverTheLineEnds)
{
    struct Case {
        const char* name;
        std::vector<QByteArray> reads;
        QStringList lines;
    };
    const QByteArray zhong = QStringLiteral("中").toUtf8();
    const Case cases[] = {
        { "LF", { "a\nb\n" }, { QStringLiteral("a"), QStringLiteral("b") } },
        { "CRLF split between reads", { "a\r", "\nb\r\n" }, { QStringLiteral("a"), QStringLiteral("b") } },
        { "lone CR", { "a\rb\r" }, { QStringLiteral("a"), QStringLiteral("b") } },
        { "empty lines kept", { "\n\ndata: x\n\n" },
            { QString(), QString(), QStringLiteral("data: x"), QString() } },
        { "last line without an end", { "a\nrest" }, { QStringLiteral("a"), QStringLiteral("rest") } },
        { "character split across reads", { "x" + zhong.left(1), zhong.mid(1) + "y\n" },
            { QStringLiteral("x中y") } },
        { "invalid UTF-8 replaced",
            { "a\xff"
              "b\n" },
            { QStringLiteral("a\uFFFDb") } },
        { "nothing", {}, {} },
        { "a line's start kept while the lines before it are taken", { "one\ntw", "o\nthree\nfo", "ur\n" },
            { QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three"),
                QStringLiteral("four") } },
    };
    for (const auto& c : cases) {
        // Handed over, or read from a device (as the reader reads its reply), with room for more than
        // each read brings.
        for (const bool fromDevice : { false, true }) {
            LineSplitter splitter;
            QStringList lines;
            for (const QByteArray& read : c.reads) {
                if (fromDevice) {
                    QBuffer device;
                    device.setData(read);
                    device.open(QIODevice::ReadOnly);
                    EXPECT_EQ(splitter.appendFrom(device, read.size() + 64), read.size()) << c.name;
                } else {
                    splitter.append(read);
                }
                while (auto line = splitter.takeLine())
                    lines << *line;
            }
            while (auto line = splitter.takeRest())
                lines << *line;
            EXPECT_EQ(lines, c.lines) << c.name << (fromDevice ? ", read from a device" : "");
        }
    }
}

namespace {

using velmora::network::EventStreamLineReader;

// A body of `lines` lines of 100 bytes, served by a server on 127.0.0.1, and a reply to it that has
// all of it before a reader starts: as a reply is when the link brings the body faster than the lines
// are handled. The server ends the body, or keeps the transfer going after it.
struct WholeBody {
    WholeBody(int lines, bool ended)
        : WholeBody(numberedLines(lines), ended)
    {
    }
    WholeBody(QByteArray content, bool ended)
        : m_ended(ended)
        , body(std::move(content))
    {
        server.route("GET", "/events",
            [this](const velmora::test::FakeHttpServer::Request&,
                std::shared_ptr<velmora::test::FakeHttpServer::Responder> responder) {
                responder->head(200, { { "Content-Type", "text/event-stream" } });
                responder->write(body);
                if (m_ended)
                    responder->end();
            });
        reply = manager.get(QNetworkRequest(server.url(QStringLiteral("/events"))));
    }
    static QByteArray numberedLines(int lines)
    {
        QByteArray body;
        for (int i = 0; i < lines; ++i)
            body += QByteArray::number(i).rightJustified(8, '0') + ": " + QByteArray(89, 'x') + '\n';
        return body;
    }
    bool arrived()
    {
        return QTest::qWaitFor(
            [this] { return m_ended ? reply->isFinished() : reply->bytesAvailable() >= body.size(); }, 30000);
    }

    bool m_ended;
    QByteArray body;
    velmora::test::FakeHttpServer server;
    QNetworkAccessManager manager;
    QNetworkReply* reply = nullptr;
};

} // namespace

TEST(EventStreamLineReaderTest, ABodyThatArrivedAllAtOnceIsHandledASliceAtATimeWithTurnsBetween)
{
    constexpr int kLines = 20000; // 2 MB, eight slices
    WholeBody whole(kLines, true);
    ASSERT_TRUE(whole.arrived());
    int lines = 0;
    bool inOrder = true;
    qsizetype sinceTurn = 0;
    qsizetype mostInOneTurn = 0;
    int ends = 0;
    std::optional<velmora::network::ReplyError> error;
    EventStreamLineReader reader(
        whole.reply,
        [&](const QString& line) {
            inOrder = inOrder && line.startsWith(QString::number(lines).rightJustified(8, QLatin1Char('0')));
            ++lines;
            sinceTurn += line.size() + 1;
            mostInOneTurn = std::max(mostInOneTurn, sinceTurn);
        },
        [&](std::optional<velmora::network::ReplyError> e) {
            ++ends;
            error = std::move(e);
        });
    // Fires at every turn of the event loop.
    QTimer turns;
    turns.setInterval(0);
    QObject::connect(&turns, &QTimer::timeout, [&] { sinceTurn = 0; });
    turns.start();
    reader.start();
    sinceTurn = 0; // what the start handled, outside the event loop
    ASSERT_TRUE(QTest::qWaitFor([&] { return ends > 0; }, 30000));
    EXPECT_EQ(lines, kLines);
    EXPECT_TRUE(inOrder);
    EXPECT_FALSE(error.has_value()) << error->localizedDescription().toStdString();
    EXPECT_LE(mostInOneTurn, EventStreamLineReader::kSliceSize + 100)
        << "the thread turned its event loop between slices";
    QTest::qWait(0);
    EXPECT_EQ(ends, 1);
}

TEST(EventStreamLineReaderTest, AnAbortedTransferEndsAtOnceWithTheLinesHandledSoFar)
{
    // Its owner stops a stream by aborting it and goes on at once: with a slice waiting or in the
    // middle of one, nothing more is handed over and the end comes before the abort returns.
    struct Case {
        const char* name;
        bool fromALine; // else from the event loop, between two slices
    };
    for (const Case c : { Case { "from a line's handler", true }, Case { "between slices", false } }) {
        SCOPED_TRACE(c.name);
        WholeBody whole(20000, false);
        ASSERT_TRUE(whole.arrived());
        int lines = 0;
        int ends = 0;
        int linesAtAbort = -1;
        std::optional<velmora::network::ReplyError> error;
        const auto abort = [&] {
            linesAtAbort = lines;
            whole.reply->abort();
            EXPECT_EQ(ends, 1) << "ended before the abort returned";
        };
        EventStreamLineReader reader(
            whole.reply,
            [&](const QString&) {
                ++lines;
                if (c.fromALine && lines == 3000)
                    abort();
            },
            [&](std::optional<velmora::network::ReplyError> e) {
                ++ends;
                error = std::move(e);
            });
        QTimer turn;
        turn.setInterval(0);
        QObject::connect(&turn, &QTimer::timeout, [&] {
            if (!c.fromALine && lines > 0 && linesAtAbort < 0)
                abort();
        });
        turn.start();
        reader.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ends > 0; }, 30000));
        QTest::qWait(20);
        EXPECT_EQ(ends, 1);
        EXPECT_GT(linesAtAbort, 0);
        EXPECT_LT(linesAtAbort, 20000);
        EXPECT_EQ(lines, linesAtAbort) << "no line after the abort";
        EXPECT_TRUE(error.has_value()) << "the transfer's end is no clean one";
    }
}

TEST(EventStreamLineReaderTest, OnlyALineThatCannotEndWithinTheLimitEndsTheStream)
{
    // The reply hands the body over a megabyte at a time, so each of these reaches past the limit in
    // the middle of a read.
    constexpr qsizetype kLimit = 1024 * 1024;
    struct Case {
        const char* name;
        QByteArray body;
        int lines; // handed over before the end
        bool tooLong;
    };
    const QByteArray nearlyTheLimit = QByteArray(kLimit - 1000, 'x') + '\n';
    const Case cases[] = {
        { "a line longer than the limit, never ended", QByteArray(3 * kLimit, 'x'), 0, true },
        { "after lines that end in time", nearlyTheLimit + nearlyTheLimit + QByteArray(3 * kLimit, 'y'), 2,
            true },
        { "lines just within the limit", nearlyTheLimit + nearlyTheLimit + nearlyTheLimit, 3, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WholeBody whole(c.body, true);
        ASSERT_TRUE(whole.arrived());
        int lines = 0;
        int ends = 0;
        std::optional<velmora::network::ReplyError> error;
        EventStreamLineReader reader(
            whole.reply, [&](const QString&) { ++lines; },
            [&](std::optional<velmora::network::ReplyError> e) {
                ++ends;
                error = std::move(e);
            });
        reader.setMaximumLineLength(kLimit);
        reader.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ends > 0; }, 30000));
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(error.has_value(), c.tooLong);
        if (error && c.tooLong)
            EXPECT_EQ(error->code(), QNetworkReply::ProtocolFailure)
                << error->localizedDescription().toStdString();
    }
}
