#include "Platform/Network/EventStreamLineReader.h"

#include <gtest/gtest.h>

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
    };
    for (const auto& c : cases) {
        LineSplitter splitter;
        QStringList lines;
        for (const QByteArray& read : c.reads) {
            splitter.append(read);
            while (auto line = splitter.takeLine())
                lines << *line;
        }
        while (auto line = splitter.takeRest())
            lines << *line;
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}
