// Streaming into the message list: a 64 KB Markdown answer arrives through the chat view model in
// deltas of a few characters; the chat's 40 ms refresh runs on the virtual clock; after each refresh
// the list updates the streaming row, lays out what changed, follows the bottom and repaints. The
// main thread's CPU time of each such update is compared over the last and the first 1,000.
#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/MessageList/MessageBubbleDelegate.h"
#include "Velmora/MainWindow/MessageList/MessageListController.h"
#include "Velmora/MainWindow/MessageList/MessageListView.h"
#include "Velmora/Storage/Persistence.h"
#include "bench/markdown-open/MarkdownCorpus.h"
#include "bench/support/ProcessFigures.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cstdio>
#include <numeric>

using namespace velmora;
using bench::threadCpuMs;

namespace {

double mean(const std::vector<double>& v, std::size_t from, std::size_t count)
{
    return std::accumulate(v.begin() + long(from), v.begin() + long(from + count), 0.0) / double(count);
}

struct Streamer {
    chat::ChatSessionViewModel& chat;
    desktop::FakeDesktop& desktop;
    messagelist::MessageListView& view;

    // Streams `answer` in deltas of `deltaChars`, `deltasPerRefresh` between two refreshes; returns
    // the CPU time of each refresh.
    std::vector<double> stream(const QString& answer, int deltaChars, int deltasPerRefresh)
    {
        std::vector<double> times;
        chat.mirrorStart(
            QStringLiteral("Explain the layout of the message list, with code, tables and math."));
        QApplication::processEvents();
        qsizetype pos = 0;
        while (pos < answer.size()) {
            for (int i = 0; i < deltasPerRefresh && pos < answer.size(); ++i) {
                chat.mirrorDelta(answer.mid(pos, deltaChars));
                pos += deltaChars;
            }
            const double start = threadCpuMs();
            desktop.clock().advance(std::chrono::milliseconds(40)); // the coalesced refresh
            QApplication::processEvents(); // layout, scroll, paint
            QApplication::sendPostedEvents();
            times.push_back(threadCpuMs() - start);
        }
        chat.mirrorEnd(false);
        desktop.clock().advance(std::chrono::milliseconds(40));
        QApplication::processEvents();
        return times;
    }
};

// One paragraph of 64 KB without a line break, grown 20 characters at a time: each append lays out
// the whole paragraph again.
double longLineAppendMs()
{
    QTextDocument doc;
    doc.setUndoRedoEnabled(false);
    doc.setDocumentMargin(0);
    doc.setTextWidth(540);
    QString line;
    while (line.size() < 64 * 1024)
        line += QStringLiteral("lorem ipsum dolor ");
    doc.setPlainText(line);
    doc.size();
    const double start = threadCpuMs();
    const int appends = 50;
    for (int i = 0; i < appends; ++i) {
        QTextCursor cursor(&doc);
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QStringLiteral("more words"));
        doc.size();
    }
    return (threadCpuMs() - start) / appends;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    for (const char* var : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
        qputenv(var, (home.path() + QLatin1Char('/') + QLatin1String(var)).toUtf8());
    QApplication app(argc, argv);
    auto desktopOwner = std::make_unique<desktop::FakeDesktop>();
    desktop::FakeDesktop& desktop = *desktopOwner;
    desktop::Desktop::setShared(std::move(desktopOwner));
    auto keychain = std::make_shared<security::InMemoryKeychain>();
    security::Keychain::setSharedForTesting(keychain);

    auto& view_ = storage::sharedPersistentContainer().viewContext();
    auto bot = storage::GPTConversation::insert(view_);
    bot.setUuid_(QUuid::createUuid());
    bot.setName_(QStringLiteral("Helper"));
    bot.setTimestamp_(store::Timestamp::now());
    view_.saveWaitingForWriters();

    {
        chat::ChatSessionViewModel chat(bot);
        messagelist::MessageListView list;
        list.resize(720, 900);
        list.show();
        messagelist::MessageListController controller(&list, &chat);
        // The caret's phase comes from the virtual clock too.
        list.bubbleDelegate()->setClock(
            [&desktop] { return qint64(978307200000LL + desktop.clock().now().count()); });
        QApplication::processEvents();

        std::mt19937 rng(15);
        Streamer streamer { chat, desktop, list };
        streamer.stream(bench::markdownAnswer(rng, 8 * 1024), 4, 5); // warm-up
        const QString answer = bench::markdownAnswer(rng, 64 * 1024).left(64 * 1024);
        const std::vector<double> times = streamer.stream(answer, 4, 5);
        if (times.size() < 2000) {
            std::fprintf(stderr, "only %zu updates\n", times.size());
            return 1;
        }
        const double first = mean(times, 0, 1000);
        const double last = mean(times, times.size() - 1000, 1000);
        auto sorted = times;
        std::sort(sorted.begin(), sorted.end());
        std::printf("answer: %lld chars in %zu updates of 20 chars (deltas of 4, one refresh per 40 ms)\n",
            static_cast<long long>(answer.size()), times.size());
        std::printf("update ms: first 1000 mean %.3f, last 1000 mean %.3f, median %.3f, p99 %.3f\n", first,
            last, sorted[sorted.size() / 2], sorted[sorted.size() * 99 / 100]);
        std::printf("one-64kb-line-append-ms: %.2f\n", longLineAppendMs());
        std::printf("list-stream-ratio: %.2f\n", last / first);
    }
    security::Keychain::setSharedForTesting(nullptr);
    storage::resetSharedPersistenceForTesting();
    desktop::Desktop::setShared(nullptr);
    return 0;
}
