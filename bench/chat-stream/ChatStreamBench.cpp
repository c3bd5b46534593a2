// The cost of streaming and of opening a long history in the chat view model.
//
// 1. A fake chat-completions server on its own thread streams a 64 KB answer in deltas of four
//    characters; an observer on the view model's messages reads the streaming row whenever it is
//    announced, as a view would. After a warm-up answer, the main thread's CPU time per delta over the
//    first and over the last kilobyte of the answer is printed; their ratio comes last
//    ("stream-delta-ratio: R"): a delta that costs O(delta) gives about 1.
// 2. Before it: opening a session of 10,000 exchanges of 1 KB each until the chat client holds them,
//    with the longest stall of the main thread (gaps between the ticks of a 1 ms timer), against the
//    same load (fetch, wire messages, token count) done on the main thread.

#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Platform/Tokenizer/TokenEncoder.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/Persistence.h"
#include "tests/fakes/FakeChatCompletionsServer.h"

#include <QAbstractEventDispatcher>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace velmora;
using chat::ChatSessionViewModel;

namespace {

constexpr int kAnswerBytes = 64 * 1024;
constexpr int kDelta = 4;
constexpr int kWindow = 1024;
constexpr int kHistory = 10000;
// The server writes this many deltas at a time, this far apart.
constexpr int kDeltasPerWrite = 32;
constexpr int kWriteGapMs = 1;

double threadCpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

QString filler(int length, int seed)
{
    static const QString words = QStringLiteral(
        "the quick brown fox jumps over the lazy dog while a model answers in markdown with code and lists ");
    QString result;
    result.reserve(length);
    for (int i = seed; result.size() < length; ++i)
        result += words.at(i % words.size());
    return result;
}

// The stream of one answer: chunks of four characters, a few per write, a millisecond apart.
test::FakeChatCompletionsServer::Script answerScript(int seed)
{
    const QString answer = filler(kAnswerBytes, seed);
    test::FakeChatCompletionsServer::Script script;
    script.headers = { { "Content-Type", "text/event-stream" } };
    QByteArray batch;
    for (int i = 0; i < answer.size(); i += kDelta) {
        batch += test::FakeChatCompletionsServer::chunk(answer.mid(i, kDelta));
        if ((i / kDelta) % kDeltasPerWrite == kDeltasPerWrite - 1) {
            script.steps.append({ kWriteGapMs, batch });
            batch.clear();
        }
    }
    batch += "data: [DONE]\n\n";
    script.steps.append({ kWriteGapMs, batch });
    return script;
}

void runLoopUntil(const std::function<bool()>& done)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(10);
    if (!done())
        loop.exec();
}

// Gaps between the ticks of a 1 ms timer on the main thread.
class StallMeter {
public:
    StallMeter()
    {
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

struct StreamFigures {
    double firstPerDelta = 0;
    double lastPerDelta = 0;
};

StreamFigures streamOnce(
    ChatSessionViewModel& vm, QObject* serverAnchor, test::FakeChatCompletionsServer& server, int seed)
{
    QMetaObject::invokeMethod(
        serverAnchor, [&] { server.setScript(answerScript(seed)); }, Qt::BlockingQueuedConnection);
    chat::ChatMessageListModel* model = vm.messages();
    const int row = model->count() + 1;
    // The observer: reads the announced row as a view would.
    qsizetype seen = 0;
    auto observer = QObject::connect(model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& index) {
        seen = model->data(index, chat::ChatMessageListModel::TextRole).toString().size();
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
    if (qEnvironmentVariableIsSet("CHAT_BENCH_DEBUG")) {
        std::fprintf(stderr, "samples=%zu", samples.size());
        for (size_t i = 0; i < samples.size(); i += std::max<size_t>(1, samples.size() / 20))
            std::fprintf(stderr, " %lld", qlonglong(samples[i].first));
        std::fprintf(stderr, " last=%lld\n", samples.empty() ? -1LL : qlonglong(samples.back().first));
    }
    StreamFigures figures;
    figures.firstPerDelta = window(1, kWindow);
    figures.lastPerDelta = window(kAnswerBytes - kWindow, kAnswerBytes);
    Q_UNUSED(seen);
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    for (const char* name : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
        qputenv(name, home.path().toUtf8());
    QGuiApplication app(argc, argv);
    foundation::UserDefaults::resetStandardForTesting();
    security::Keychain::setSharedForTesting(std::make_shared<security::InMemoryKeychain>());

    QThread serverThread;
    auto* serverAnchor = new QObject; // the server thread's context for calls into it
    serverAnchor->moveToThread(&serverThread);
    serverThread.start();
    test::FakeChatCompletionsServer* server = nullptr;
    QMetaObject::invokeMethod(
        serverAnchor, [&] { server = new test::FakeChatCompletionsServer; }, Qt::BlockingQueuedConnection);

    const QString instanceId = QStringLiteral("BE7C0DE0-0000-4000-8000-000000000001");
    modelaccess::ProviderStore::shared().upsert({ instanceId, QStringLiteral("Bench"),
        QStringLiteral("bench-model"), server->baseURL(), QStringLiteral("openai"), std::nullopt });
    auto& view = storage::sharedPersistentContainer().viewContext();
    auto bot = storage::GPTConversation::insert(view);
    bot.setUuid_(QUuid::createUuid());
    bot.setName_(QStringLiteral("Bench"));
    bot.setModelSource_(QStringLiteral("instance"));
    bot.setModelInstanceId_(instanceId);
    bot.setWithContext_(false);
    bot.save();

    // --- opening a long session ---------------------------------------------------------------------
    {
        const auto session
            = storage::createSession(bot, QStringLiteral("long"), storage::sharedPersistentContainer());
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-1);
        for (int i = 0; i < kHistory; ++i) {
            auto answer = storage::GPTAnswer::insert(view);
            answer.setUuid_(QUuid::createUuid());
            answer.setPrompt_(filler(512, i));
            answer.setResponse_(filler(512, i + 7));
            answer.setTimestamp_(store::Timestamp::fromDateTime(start.addMSecs(i)));
            answer.setSession(session);
            answer.setBelongsTo(bot);
        }
        bot.save();
        storage::resetSharedPersistenceForTesting(); // as after a restart: nothing cached
    }
    auto& freshView = storage::sharedPersistentContainer().viewContext();
    const auto bots = storage::GPTConversation::fetch(freshView, storage::GPTConversation::fetchRequest());
    const storage::GPTConversation stored = bots.front();

    // The token vocabulary loads once per process with the first chat client; that is start-up's cost,
    // not the session's.
    QElapsedTimer vocabularyClock;
    vocabularyClock.start();
    {
        // The vocabulary is read at the first count.
        tokenizer::TokenEncoder warm;
        warm.countTokens(QStringLiteral("warm"));
    }
    std::printf("token-vocabulary-load: %lld ms (once per process)\n", qlonglong(vocabularyClock.elapsed()));

    StallMeter meter;
    QElapsedTimer clock;
    meter.start();
    clock.start();
    auto vm = std::make_unique<ChatSessionViewModel>(stored);
    runLoopUntil([&] { return vm->api()->historyList.size() == size_t(2 * kHistory); });
    const qint64 openMs = clock.elapsed();
    const qint64 openStall = meter.stop();

    // The same load on the main thread: fetch, wire messages and count, in one go.
    storage::resetSharedPersistenceForTesting();
    auto& mainView = storage::sharedPersistentContainer().viewContext();
    const auto again
        = storage::GPTConversation::fetch(mainView, storage::GPTConversation::fetchRequest()).front();
    meter.start();
    qint64 mainMs = 0;
    QTimer::singleShot(0, [&] {
        clock.start();
        const auto sessions = storage::fetchSessions(again, storage::sharedPersistentContainer());
        const auto answers = storage::GPTAnswer::fetch(mainView,
            { storage::GPTAnswer::kEntityName,
                storage::Predicates::belongsTo(again) && storage::Predicates::session(sessions.front()),
                { { QStringLiteral("timestamp_"), true } } });
        std::vector<modelaccess::Message> messages;
        for (const auto& answer : answers) {
            messages.push_back({ QStringLiteral("user"), answer.prompt_().value_or(QString()) });
            messages.push_back({ QStringLiteral("assistant"), answer.response_().value_or(QString()) });
        }
        auto client = storage::makeChatAPI(again);
        client->replaceHistory(std::move(messages));
        mainMs = clock.elapsed();
    });
    QEventLoop settle;
    QTimer::singleShot(50, &settle, &QEventLoop::quit);
    settle.exec();
    const qint64 mainStall = meter.stop();
    std::printf(
        "open-session-%d: %lld ms until the client holds the history, longest main-thread stall %lld ms\n",
        kHistory, qlonglong(openMs), qlonglong(openStall));
    std::printf("open-session-%d on the main thread: %lld ms, longest main-thread stall %lld ms\n", kHistory,
        qlonglong(mainMs), qlonglong(mainStall));
    std::printf("open-session-stall-ms: %lld (target <= 50)\n", qlonglong(openStall));
    vm.reset();

    // --- streaming -----------------------------------------------------------------------------------
    storage::resetSharedPersistenceForTesting();
    auto& streamView = storage::sharedPersistentContainer().viewContext();
    auto streamBot = storage::GPTConversation::insert(streamView);
    streamBot.setUuid_(QUuid::createUuid());
    streamBot.setModelSource_(QStringLiteral("instance"));
    streamBot.setModelInstanceId_(instanceId);
    streamBot.save();
    ChatSessionViewModel chat(streamBot);
    runLoopUntil([] { return true; });
    streamOnce(chat, serverAnchor, *server, 1); // warm-up
    std::vector<double> firsts;
    std::vector<double> lasts;
    for (int run = 0; run < 5; ++run) {
        const StreamFigures one = streamOnce(chat, serverAnchor, *server, 2 + run);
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
    StreamFigures figures { median(firsts), median(lasts) };
    std::printf("stream-runs: %zu of 5 measured (median shown)\n", firsts.size());
    std::printf("stream-delta-cpu-first-1KB: %.2f us per delta\n", figures.firstPerDelta * 1000.0);
    std::printf("stream-delta-cpu-last-1KB: %.2f us per delta\n", figures.lastPerDelta * 1000.0);
    const double ratio = figures.firstPerDelta > 0 ? figures.lastPerDelta / figures.firstPerDelta : 0.0;
    std::printf("stream-delta-ratio: %.2f\n", ratio);

    QMetaObject::invokeMethod(
        serverAnchor, [&] { delete server; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    delete serverAnchor;
    return 0;
}
