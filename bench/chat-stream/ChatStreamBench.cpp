// The cost of streaming and of opening a long history in the chat view model and the message list, as
// the chat screen shows them. Each part runs in a process of its own (the program starts itself
// again), so its resident memory is its own; `bench-chat-stream PART` runs one part alone.
//
// open: a session of 20,000 exchanges (1.5 KB each) opens in the chat and its message list: the main
//    thread's CPU time and longest stall (gaps between the ticks of a 1 ms timer) until the chat
//    client holds the history and the list shows the session laid out, against the same load (fetch,
//    wire messages, token count) done on the main thread; then a send in that session, to the
//    answer's stored row in the list; the resident memory after each.
// delta: a fake server on its own thread streams a 64 KB answer in deltas of four characters; the main
//    thread's CPU time per delta over the first and over the last kilobyte ("stream-delta-ratio": a
//    delta that costs O(delta) gives about 1).
// long-answer: a 50 MB answer of Markdown prose in 4 KB pieces, sent from the chat screen (view model
//    and message list) until it is stored and shown, against the same stream read by the chat client
//    and stored without a view: the longest stall of the main thread and the total time of both.
// huge-error: the server refuses inside its stream with an error event whose message is 2 MB; from the
//    send until the chat shows the error in its banner and its list: the longest stall of the main
//    thread (target <= 250 ms) and the length of the text shown.

#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Platform/Tokenizer/TokenEncoder.h"
#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/ChatBanners.h"
#include "Velmora/MainWindow/MessageList/MessageItem.h"
#include "Velmora/MainWindow/MessageList/MessageListController.h"
#include "Velmora/MainWindow/MessageList/MessageListView.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ChatStream.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/Persistence.h"
#include "bench/support/AnswerScript.h"
#include "bench/support/BenchText.h"
#include "bench/support/EventLoop.h"
#include "bench/support/History.h"
#include "bench/support/ProcessFigures.h"
#include "tests/fakes/FakeChatCompletionsServer.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <cstdio>

using namespace velmora;
using bench::answerScript;
using bench::filler;
using bench::markdownProse;
using bench::memoryMb;
using bench::runLoopFor;
using bench::runLoopUntil;
using bench::threadCpuMs;
using chat::ChatSessionViewModel;
using test::FakeChatCompletionsServer;

namespace {

constexpr int kHistory = 20000;
constexpr int kHistoryTextBytes = 768; // each prompt and each response
constexpr int kAnswerBytes = 64 * 1024;
constexpr int kDelta = 4;
constexpr int kWindow = 1024;
// The delta part's server writes this many deltas at a time, this far apart.
constexpr int kDeltasPerWrite = 32;
constexpr int kWriteGapMs = 1;
constexpr qsizetype kLongAnswerBytes = 50 * 1024 * 1024;
constexpr int kLongPiece = 4096;
constexpr int kLongPiecesPerWrite = 8;
const QString kInstanceId = QStringLiteral("BE7C0DE0-0000-4000-8000-000000000001");

// Gaps between the ticks of a 1 ms timer on the main thread.
class StallMeter {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
    }
    void start()
    {
        m_clock.start();
        m_last = 0;
        m_longest = 0;
        m_timer.start(1);
    }
    qint64 stop()
    {
        m_timer.stop();
        return std::max(m_longest, m_clock.elapsed() - m_last);
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// What one measured stretch of the main thread cost.
struct Span {
    qint64 wallMs = 0;
    double cpuMs = 0;
    qint64 stallMs = 0;
};

class SpanMeter {
public:
    void start()
    {
        m_stall.start();
        m_cpu = threadCpuMs();
        m_clock.start();
    }
    Span stop()
    {
        Span span;
        span.wallMs = m_clock.elapsed();
        span.cpuMs = threadCpuMs() - m_cpu;
        span.stallMs = m_stall.stop();
        return span;
    }

private:
    StallMeter m_stall;
    QElapsedTimer m_clock;
    double m_cpu = 0;
};

// A fake chat-completions server on a thread of its own, so its writing costs the main thread nothing.
class ServerThread {
public:
    ServerThread()
    {
        m_anchor->moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(
            m_anchor, [this] { m_server = new FakeChatCompletionsServer; }, Qt::BlockingQueuedConnection);
    }
    ~ServerThread()
    {
        QMetaObject::invokeMethod(
            m_anchor, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        delete m_anchor;
    }
    void setScript(FakeChatCompletionsServer::Script script)
    {
        QMetaObject::invokeMethod(
            m_anchor, [&] { m_server->setScript(std::move(script)); }, Qt::BlockingQueuedConnection);
    }
    QString baseURL() const { return m_server->baseURL(); }

private:
    QThread m_thread;
    QObject* m_anchor = new QObject;
    FakeChatCompletionsServer* m_server = nullptr;
};

// The process-wide parts every measurement needs: an application, a keychain, the settings of a
// private home, and a bot whose model instance is the fake server.
struct Setup {
    QApplication app;
    ServerThread server;

    Setup(int& argc, char** argv)
        : app(argc, argv)
    {
        foundation::UserDefaults::resetStandardForTesting();
        security::Keychain::setSharedForTesting(std::make_shared<security::InMemoryKeychain>());
        modelaccess::ProviderStore::shared().upsert({ kInstanceId, QStringLiteral("Bench"),
            QStringLiteral("bench-model"), server.baseURL(), QStringLiteral("openai"), std::nullopt });
    }
    ~Setup()
    {
        storage::resetSharedPersistenceForTesting();
        security::Keychain::setSharedForTesting(nullptr);
    }

    static storage::GPTConversation newBot(const QString& name)
    {
        auto& view = storage::sharedPersistentContainer().viewContext();
        auto bot = storage::GPTConversation::insert(view);
        bot.setUuid_(QUuid::createUuid());
        bot.setName_(name);
        bot.setTimestamp_(store::Timestamp::now());
        bot.setModelSource_(QStringLiteral("instance"));
        bot.setModelInstanceId_(kInstanceId);
        bot.setWithContext_(false);
        if (!bot.save())
            std::fprintf(stderr, "the bot could not be stored\n");
        return bot;
    }
};

// The chat screen's message list over a chat view model, as the main window builds it.
struct ChatScreen {
    std::unique_ptr<ChatSessionViewModel> chat;
    std::unique_ptr<messagelist::MessageListView> list;
    std::unique_ptr<messagelist::MessageListController> controller;

    explicit ChatScreen(const storage::GPTConversation& bot)
        : chat(std::make_unique<ChatSessionViewModel>(bot))
        , list(std::make_unique<messagelist::MessageListView>())
    {
        list->resize(720, 900);
        list->show();
        controller = std::make_unique<messagelist::MessageListController>(list.get(), chat.get());
    }
    ~ChatScreen()
    {
        controller.reset();
        list.reset();
        chat.reset();
    }
    int rows() const { return controller->model() ? controller->model()->rowCount() : 0; }
    QModelIndex lastRow() const { return controller->model()->index(rows() - 1, 0); }
};

// --- open ------------------------------------------------------------------------------------------------

void populate()
{
    auto& view = storage::sharedPersistentContainer().viewContext();
    auto bot = storage::GPTConversation::insert(view);
    bot.setUuid_(QUuid::createUuid());
    bot.setName_(QStringLiteral("Long"));
    bot.setTimestamp_(store::Timestamp::now());
    bot.setModelSource_(QStringLiteral("instance"));
    bot.setModelInstanceId_(kInstanceId);
    bot.setWithContext_(true);
    const auto session
        = storage::createSession(bot, QStringLiteral("long"), storage::sharedPersistentContainer());
    bench::fillSession(
        bot, session, QDateTime::currentDateTimeUtc().addDays(-1), kHistory, kHistoryTextBytes);
    if (!bot.save())
        std::fprintf(stderr, "the history could not be stored\n");
    storage::resetSharedPersistenceForTesting();
}

storage::GPTConversation storedBot()
{
    auto& view = storage::sharedPersistentContainer().viewContext();
    const auto bots = storage::GPTConversation::fetch(view, storage::GPTConversation::fetchRequest());
    return bots.empty() ? storage::GPTConversation() : bots.front();
}

// The peer of the opening, in a process of its own as cold as the opening's: the history's own load
// (fetch, wire messages, token count), all of it on the main thread.
int runOpenPeer(int argc, char** argv)
{
    Setup setup(argc, argv);
    const storage::GPTConversation bot = storedBot();
    if (bot.isNull()) {
        std::fprintf(stderr, "no stored history\n");
        return 1;
    }
    tokenizer::TokenEncoder().countTokens(QStringLiteral("warm")); // the vocabulary, as in the opening
    const double cpu = threadCpuMs();
    const bench::LoadedHistory history = bench::loadHistory(bot);
    std::printf(
        "open-session-peer-ms: %.0f (the history's fetch, wire messages and count on the main thread)\n",
        threadCpuMs() - cpu);
    std::fflush(stdout);
    return 0;
}

int runOpen(int argc, char** argv)
{
    Setup setup(argc, argv);
    const storage::GPTConversation bot = storedBot();
    if (bot.isNull()) {
        std::fprintf(stderr, "no stored history\n");
        return 1;
    }
    std::printf(
        "store: %d exchanges, %.1f MB\n", kHistory, double(QFileInfo(storage::storeFilePath()).size()) / 1e6);

    // The token vocabulary loads once per process with the first count; that is start-up's cost.
    QElapsedTimer vocabularyClock;
    vocabularyClock.start();
    tokenizer::TokenEncoder().countTokens(QStringLiteral("warm"));
    std::printf("token-vocabulary-load: %lld ms (once per process)\n", qlonglong(vocabularyClock.elapsed()));
    // What the measuring itself costs the main thread (its timer, the loop's polling), per millisecond.
    SpanMeter meter;
    meter.start();
    runLoopFor(500);
    const Span idle = meter.stop();
    const double idlePerMs = idle.cpuMs / double(std::max<qint64>(1, idle.wallMs));
    const auto busyMs = [&](const Span& span) { return std::max(0.0, span.cpuMs - idlePerMs * span.wallMs); };
    malloc_trim(0);
    const double rssBefore = memoryMb("VmRSS");

    // Opening: until the client holds the history and the list shows the session, then the list's
    // delayed layout and paints.
    meter.start();
    auto screen = std::make_unique<ChatScreen>(bot);
    QElapsedTimer shownClock;
    shownClock.start();
    runLoopUntil([&] {
        return screen->chat->api()->historyList.size() >= size_t(2 * kHistory)
            && screen->rows() >= 2 * kHistory && !screen->chat->isLoading();
    });
    const qint64 shownMs = shownClock.elapsed();
    runLoopFor(300);
    const Span open = meter.stop();
    const double rssOpen = memoryMb("VmRSS");

    // A send in the long session: a short answer, until its stored row shows in the list.
    setup.server.setScript(FakeChatCompletionsServer::eventStream(
        { QStringLiteral("A short "), QStringLiteral("answer "), QStringLiteral("to a long session.") }));
    const int rowsBefore = screen->rows();
    bool stored = false;
    QObject::connect(screen->chat.get(), &ChatSessionViewModel::exchangeStored, [&] { stored = true; });
    meter.start();
    screen->chat->setInput(QStringLiteral("One more question"));
    screen->chat->send();
    runLoopUntil([&] {
        return stored && !screen->chat->isSending() && screen->rows() == rowsBefore + 2
            && !screen->lastRow().data(messagelist::IsStreamingRole).toBool();
    });
    runLoopFor(300);
    const Span send = meter.stop();
    const double rssSend = memoryMb("VmRSS");

    std::printf("open-session-%d: shown after %lld ms\n", kHistory, qlonglong(shownMs));
    std::printf("open-session-main-thread-ms: %.0f (target <= 300)\n", busyMs(open));
    std::printf("open-session-stall-ms: %lld\n", qlonglong(open.stallMs));
    std::printf("send-in-long-session: stored and shown after %lld ms\n", qlonglong(send.wallMs));
    std::printf("send-in-long-session-main-thread-ms: %.0f\n", busyMs(send));
    std::printf("send-in-long-session-stall-ms: %lld (target <= 500)\n", qlonglong(send.stallMs));
    std::printf("open-session-rss-mb: %.0f (before opening %.0f, history text %.0f)\n", rssOpen, rssBefore,
        2.0 * kHistory * kHistoryTextBytes / 1e6);
    std::printf("send-in-long-session-rss-mb: %.0f (peak of the run %.0f)\n", rssSend, memoryMb("VmHWM"));
    std::fflush(stdout);
    return 0;
}

// --- delta -----------------------------------------------------------------------------------------------

struct DeltaFigures {
    double firstPerDelta = 0;
    double lastPerDelta = 0;
};

DeltaFigures streamOnce(ChatSessionViewModel& vm, ServerThread& server, int seed)
{
    server.setScript(answerScript(filler(kAnswerBytes, seed), kDelta, kDeltasPerWrite, kWriteGapMs));
    chat::ChatMessageListModel* model = vm.messages();
    const int row = model->count() + 1;
    // The observer: reads the announced row as a view would.
    auto observer = QObject::connect(model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& index) {
        (void)model->data(index, chat::ChatMessageListModel::TextRole).toString().size();
    });
    // Samples of (streamed length, main-thread CPU) taken whenever the main thread has run out of work
    // and is about to wait for more: no polling that would cost time of its own.
    std::vector<std::pair<qsizetype, double>> samples;
    samples.reserve(100000);
    QAbstractEventDispatcher* sampler = QAbstractEventDispatcher::instance();
    // Only while the answer streams: the end of the stream (storing the exchange, counting the answer's
    // tokens for the client's history) is not the cost of a delta.
    auto sampling = QObject::connect(sampler, &QAbstractEventDispatcher::aboutToBlock, [&] {
        if (model->count() > row && model->at(row).isStreaming)
            samples.emplace_back(model->at(row).text.size(), threadCpuMs());
    });
    vm.setInput(QStringLiteral("Write a long answer %1").arg(seed));
    vm.send();
    runLoopUntil([&] { return !vm.isSending(); });
    QObject::disconnect(sampling);
    QObject::disconnect(observer);
    if (model->at(row).text.size() != kAnswerBytes)
        std::fprintf(
            stderr, "answer incomplete: %lld of %d\n", qlonglong(model->at(row).text.size()), kAnswerBytes);

    // CPU per delta between the first samples at or beyond two lengths.
    auto window = [&](qsizetype from, qsizetype to) {
        const auto a
            = std::find_if(samples.begin(), samples.end(), [&](const auto& s) { return s.first >= from; });
        auto b = std::find_if(a, samples.end(), [&](const auto& s) { return s.first >= to; });
        if (b == samples.end() && a != samples.end())
            b = samples.end() - 1; // the last sample taken while streaming
        if (a == samples.end() || b->first == a->first)
            return 0.0;
        return (b->second - a->second) / (double(b->first - a->first) / kDelta);
    };
    DeltaFigures figures;
    figures.firstPerDelta = window(1, kWindow);
    figures.lastPerDelta = window(kAnswerBytes - kWindow, kAnswerBytes);
    return figures;
}

int runDelta(int argc, char** argv)
{
    Setup setup(argc, argv);
    ChatSessionViewModel chat(Setup::newBot(QStringLiteral("Stream")));
    runLoopUntil([&] { return !chat.isLoading(); });
    streamOnce(chat, setup.server, 1); // warm-up
    std::vector<double> firsts;
    std::vector<double> lasts;
    for (int run = 0; run < 5; ++run) {
        const DeltaFigures one = streamOnce(chat, setup.server, 2 + run);
        if (one.firstPerDelta > 0 && one.lastPerDelta > 0) {
            firsts.push_back(one.firstPerDelta);
            lasts.push_back(one.lastPerDelta);
        }
    }
    auto median = [](std::vector<double> values) {
        if (values.empty())
            return 0.0;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double first = median(firsts);
    const double last = median(lasts);
    std::printf("stream-runs: %zu of 5 measured (median shown)\n", firsts.size());
    std::printf("stream-delta-cpu-first-1KB: %.2f us per delta\n", first * 1000.0);
    std::printf("stream-delta-cpu-last-1KB: %.2f us per delta\n", last * 1000.0);
    std::printf("stream-delta-ratio: %.2f\n", first > 0 ? last / first : 0.0);
    return 0;
}

// --- long answer -----------------------------------------------------------------------------------------

QCoro::Task<> sendStream(std::shared_ptr<modelaccess::ChatGPTAPI> client, QString prompt,
    std::function<void(std::shared_ptr<modelaccess::ChatStream>)> attach)
{
    auto task = client->sendMessageStream(std::move(prompt));
    attach(co_await std::move(task));
}

// `peer`: the chat client reads the stream and the exchange is stored, with no view model and no list.
int runLongAnswer(int argc, char** argv, bool peer)
{
    Setup setup(argc, argv);
    const QString answer = markdownProse(kLongAnswerBytes);
    setup.server.setScript(answerScript(answer, kLongPiece, kLongPiecesPerWrite, 0));
    const QString prompt = QStringLiteral("Write a very long answer");
    const storage::GPTConversation bot = Setup::newBot(QStringLiteral("Long answers"));
    malloc_trim(0);
    const double rssBefore = memoryMb("VmRSS");

    SpanMeter meter;
    qsizetype storedLength = -1;
    qsizetype shownLength = -1;
    Span span;
    if (peer) {
        const auto session
            = storage::createSession(bot, QStringLiteral("peer"), storage::sharedPersistentContainer());
        const std::optional<store::ObjectID> target = session.objectID();
        auto client = storage::makeChatAPI(bot);
        QString collected;
        bool done = false;
        std::shared_ptr<modelaccess::ChatStream> stream;
        meter.start();
        sendStream(client, prompt, [&](std::shared_ptr<modelaccess::ChatStream> s) {
            stream = std::move(s);
            QObject::connect(stream.get(), &modelaccess::ChatStream::chunkReceived,
                [&](const modelaccess::ChatStreamResult& chunk) {
                    if (!chunk.choices.empty() && chunk.choices.front().delta.content)
                        collected += *chunk.choices.front().delta.content;
                });
            QObject::connect(stream.get(), &modelaccess::ChatStream::finished, [&] {
                chat::detail::persistExchange(bot, prompt, collected, target, std::nullopt, false);
                done = true;
            });
            QObject::connect(stream.get(), &modelaccess::ChatStream::failed, [&] { done = true; });
        });
        // Stored once it is written: the chat's save is written off the main thread.
        const store::Context& view = storage::sharedPersistentContainer().viewContext();
        runLoopUntil([&] { return done && !view.hasChanges(); });
        span = meter.stop();
        storedLength = collected.size();
    } else {
        ChatScreen screen(bot);
        runLoopUntil([&] { return !screen.chat->isLoading(); });
        runLoopFor(100);
        bool stored = false;
        QObject::connect(screen.chat.get(), &ChatSessionViewModel::exchangeStored, [&] { stored = true; });
        meter.start();
        screen.chat->setInput(prompt);
        screen.chat->send();
        runLoopUntil([&] {
            return stored && !screen.chat->isSending() && screen.rows() >= 2
                && !screen.lastRow().data(messagelist::IsStreamingRole).toBool()
                && screen.lastRow()
                       .data(messagelist::KeyRole)
                       .toString()
                       .endsWith(QLatin1String("/response"));
        });
        QCoreApplication::processEvents();
        span = meter.stop();
        shownLength = screen.lastRow().data(messagelist::TextRole).toString().size();
        const auto& messages = *screen.chat->messages();
        storedLength = messages.count() ? messages.at(messages.count() - 1).text.size() : -1;
    }
    const double rssAfter = memoryMb("VmRSS");
    const char* name = peer ? "long-answer-peer" : "long-answer";
    if (storedLength != answer.size())
        std::fprintf(stderr, "%s: %lld of %lld characters arrived\n", name, qlonglong(storedLength),
            qlonglong(answer.size()));
    if (!peer && shownLength != answer.size())
        std::fprintf(stderr, "%s: the list shows %lld of %lld characters\n", name, qlonglong(shownLength),
            qlonglong(answer.size()));
    std::printf("%s-total-ms: %lld\n", name, qlonglong(span.wallMs));
    std::printf("%s-main-thread-ms: %.0f\n", name, span.cpuMs);
    std::printf("%s-stall-ms: %lld\n", name, qlonglong(span.stallMs));
    std::printf(
        "%s-rss-mb: %.0f after (before %.0f, peak %.0f)\n", name, rssAfter, rssBefore, memoryMb("VmHWM"));
    return 0;
}

int runHugeError(int argc, char** argv)
{
    Setup setup(argc, argv);
    const QByteArray message = QByteArray("The upstream said: ") + QByteArray(2 * 1024 * 1024, 'x');
    FakeChatCompletionsServer::Script script;
    script.headers = { { "Content-Type", "text/event-stream" } };
    script.steps = { { 0,
        FakeChatCompletionsServer::dataLine(
            QByteArray(R"({"error":{"message":")") + message + R"(","type":"server_error"}})") } };
    setup.server.setScript(script);
    const storage::GPTConversation bot = Setup::newBot(QStringLiteral("Refused"));
    ChatScreen screen(bot);
    // The chat screen's error banner, as it follows the chat's error.
    mainwindow::ChatBanner banner(mainwindow::ChatBanner::Kind::Error);
    banner.resize(720, banner.sizeHint().height());
    banner.show();
    QObject::connect(screen.chat.get(), &ChatSessionViewModel::errorChanged,
        [&] { banner.setText(screen.chat->error()); });
    runLoopUntil([&] { return !screen.chat->isLoading(); });
    runLoopFor(100);

    SpanMeter meter;
    meter.start();
    screen.chat->setInput(QStringLiteral("Hello"));
    screen.chat->send();
    runLoopUntil([&] { return !screen.chat->isSending() && !banner.text().isEmpty() && screen.rows() >= 2; });
    banner.repaint();
    screen.list->repaint();
    QCoreApplication::processEvents();
    const Span span = meter.stop();
    std::printf("huge-error-total-ms: %lld\n", qlonglong(span.wallMs));
    std::printf("huge-error-stall-ms: %lld (target <= 250)\n", qlonglong(span.stallMs));
    std::printf("huge-error-shown-characters: %lld of %lld\n", qlonglong(banner.text().size()),
        qlonglong(message.size()));
    return 0;
}

// Runs a part in a process of its own, in a private home; its figures go to our output as they come.
bool runPart(const QString& part)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), part });
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        std::fprintf(stderr, "part %s failed\n", qPrintable(part));
        return false;
    }
    return true;
}

int runChild(const QString& part, int argc, char** argv)
{
    if (part == QLatin1String("populate")) {
        QApplication app(argc, argv);
        populate();
        return 0;
    }
    if (part == QLatin1String("open"))
        return runOpen(argc, argv);
    if (part == QLatin1String("open-peer"))
        return runOpenPeer(argc, argv);
    if (part == QLatin1String("delta"))
        return runDelta(argc, argv);
    if (part == QLatin1String("long-answer"))
        return runLongAnswer(argc, argv, false);
    if (part == QLatin1String("long-answer-peer"))
        return runLongAnswer(argc, argv, true);
    if (part == QLatin1String("huge-error"))
        return runHugeError(argc, argv);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 2 && qstrcmp(argv[1], "--child") == 0)
        return runChild(QString::fromLocal8Bit(argv[2]), argc, argv);

    const QStringList known { QStringLiteral("open"), QStringLiteral("delta"), QStringLiteral("long-answer"),
        QStringLiteral("huge-error") };
    QStringList parts;
    for (int i = 1; i < argc; ++i)
        parts << QString::fromLocal8Bit(argv[i]);
    if (parts.isEmpty())
        parts = known;
    for (const QString& part : parts) {
        if (!known.contains(part)) {
            std::fprintf(stderr,
                "usage: %s [open] [delta] [long-answer] [huge-error] (all without arguments)\n", argv[0]);
            return 2;
        }
    }
    QCoreApplication app(argc, argv);
    bool ok = true;
    for (const QString& part : parts) {
        // Each part in a private home of its own, never the user's.
        QTemporaryDir home;
        for (const char* name : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
            qputenv(name, home.path().toUtf8());
        if (part == QLatin1String("open"))
            ok = runPart(QStringLiteral("populate")) && runPart(QStringLiteral("open-peer")) && runPart(part)
                && ok;
        else if (part == QLatin1String("long-answer"))
            ok = runPart(QStringLiteral("long-answer-peer")) && runPart(part) && ok;
        else
            ok = runPart(part) && ok;
    }
    return ok ? 0 : 1;
}
