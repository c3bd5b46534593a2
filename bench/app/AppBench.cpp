// The program itself, as a user meets it: `velmora` is started in a home of its own on the X display
// this benchmark runs on (run.sh gives it Xvfb, a window manager and a session bus), its bots send to a
// fake chat-completions server on 127.0.0.1, keys and clicks come through XTEST, and its window is
// pinged every 4 ms the way a window manager asks whether a program still answers (_NET_WM_PING,
// which the toolkit answers on the main thread). The store is read, read-only, to see when an
// exchange is stored. The peer stores the same stream without a window (the chat client and the
// store, on the main thread of a process of its own) in the same run.
//
// long-answer: answers of 10, 30 and 50 MB (or ANSWER_MB alone) streamed as a model's server
//    streams them, one event per 4,800 characters, written as fast as the loopback connection takes
//    them, into the chat of a bot on a custom instance, the chat on screen; asked from the composer:
//    the longest time the window did not answer from the send until the program is idle again, the
//    time until the exchange is stored against the peer's, and the program's peak resident memory.
//    Each shape in turn (--shape NAME for some): prose in lines that end with a line break, and the
//    shapes dense in line breaks: blank lines, lines of blanks only, lines of two letters. The sizes
//    take turns, so the growth of the stall with the answer is measured under the same load.
// second-answer: an answer of prose (or of each --shape named) of ANSWER_MB, then a second question in
//    its session, below it, answered with a long answer of the same size, with one word, and with one
//    word after the program was started again on the stored long answer (and, with the default sizes, a
//    long answer below one of 30 MB), and a third long answer of 30 MB below two stored ones
//    (long-third): the longest time the window did not answer from the last send until its exchange is
//    stored and the program is idle again, the time until it is stored, and the peak resident memory
//    and how much it grew. --case NAME runs only the cases named (and, with no part named, this part
//    alone).
// long-session: a store of 500 bots on 1,000 custom instances, one bot with a session of 20,000
//    exchanges (1.5 KB each). The program starts on another bot; Down in the bot list opens the long
//    one, and then a question is sent in its session: the longest time the window did not answer
//    during each, until the program is idle again, and the peak resident memory. The peer loads the
//    same history and stores the same send without a window.
// huge-error: the server refuses inside its stream with an error whose message is 2 MB: the longest
//    time the window did not answer from the send until the program is idle again.
// quit: Ctrl+Q after a first start (the built-in bots seeded), as soon as an answer of ANSWER_MB (50 by
//    default) is stored, after such an answer and a one-word exchange below it once the program is idle,
//    after a start that only read that last store, and (RUNS times) 3 s after such a start, whatever it
//    still does then, with the processor time its first 2 s took: the time
//    from the key until the process has ended, its status, the sizes of the data file and of the
//    write-ahead log beside it, and the bots and exchanges the data file holds when copied alone (as a
//    backup or a move of that one file takes it) against those the store holds.
// quit-slow-disk: a start that only reads a store whose log the last run's end left (20 and 65 MB, or
//    ANSWER_MB), on a disk where every write to the data file takes 5 ms (or, with --sync-ms N, one
//    where writes land at once and every sync of the data file or its log takes N ms, as on a USB stick;
//    each N given in turn); Ctrl+Q 4 s after the start: the time until the process ended, its status and
//    words, and what the data file alone holds; then the next start on a normal disk, until its fold has
//    emptied the log, and its quit.
// held-reader: the sqlite3 shell begins a transaction and reads before an answer of ANSWER_MB (50 by
//    default) streams in and is stored, and holds it 20 s in all (a backup or sync tool reading long);
//    then it lets go: the log's size and what the data file alone holds, every 250 ms for 20 s.
// outside-readers: an answer of ANSWER_MB (50 by default) streams in and is stored while the sqlite3
//    shell reads the store every 0.25 s and the program is started again every 2 s: whether the program
//    kept running and stored the answer, its lock on the log's index, and how the others fared: how long
//    each later start took to hand over, against later starts once the program is idle; then later
//    starts one after the other while the start folds a log of ANSWER_MB the last run left.
// slow-sync: on a disk whose writes land at once and whose every sync of the data file or its log takes
//    6 s (--sync-ms N for others; with --sync-whole-home every sync of a file of the home, as a USB stick or
//    a network home holding it would have them), the window pinged every 20 ms through a
//    start, the first message, a long answer of ANSWER_MB (10 by default) and the fold of the log after it,
//    the next message, a bot made, edited and deleted (the bot list's menus, the bot's editor), a session
//    deleted (its chip's menu), a setting changed (Launch at login) and the quit: the longest time the
//    window did not answer at each step, until the step is in the store and the program is idle again.
//
// long-start: a store whose newest exchange is an answer of ANSWER_MB (60 by default) in prose, in the
//    session the chat opens on; RUNS starts of the program on it: the time from the launch to the first
//    paint, and the longest time the window did not answer from the moment it is listed until the
//    program is idle again; Ctrl+Q 1 s after the window's first paint: the time until the process
//    ended; and a
//    later start (a second click on the launcher) made as soon as the first start painted: how long it
//    took until it handed over, and in all.
//
// Each part runs three times (--runs N) and prints the median with the smallest and largest figure.
// --allocator glibc starts the program with glibc's default thresholds of its allocator instead of its
// own; --allocator both runs long-answer, second-answer and huge-error with each in turn and prints the
// figures of each (the others use the program's own).
// --server URL streams the long answer from a server of your own (a base URL ending before
// "/chat/completions") instead of the built-in one; it must stream ANSWER_MB megabytes of text.
//
//   bench-app VELMORA [long-answer] [second-answer] [long-session] [huge-error] [quit] [quit-slow-disk]
//             [outside-readers] [held-reader] [slow-sync] [long-start] [--answer-mb N] [--sync-ms N]...
//             [--sync-whole-home]
//             [--shape prose|blank|whitespace|short]... [--case long|short|short-after-restart|long-third]...
//             [--runs N] [--server URL] [--allocator program|glibc|both]
//   (every part but quit without a name)

#include "X11Driver.h"

#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/ModelAccess/BackendEnvironment.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ChatStream.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/SeedDefaultConversations.h"
#include "bench/support/AnswerScript.h"
#include "bench/support/BenchText.h"
#include "bench/support/EventLoop.h"
#include "bench/support/History.h"
#include "bench/support/ProcessFigures.h"
#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/fakes/FakeHttpServer.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/support/DataFileAlone.h"
#include "tests/support/FileLocks.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
using bench::answerScript;
using bench::memoryMb;
using bench::monotonicMs;
using bench::proseLines;
using test::FakeChatCompletionsServer;
using test::FakeHttpServer;

namespace {

// The smaller answer tells how the stall grows with the answer: at most as fast as the answer.
const std::vector<int> kDefaultAnswerMbs = { 10, 30, 50 };
// Each run starts the peer and the program afresh; they take turns, so a change in the machine's
// load reaches both alike.
constexpr int kDefaultRuns = 3;
constexpr int kAnswerPiece = 4800;
constexpr int kHugeErrorBytes = 2 * 1024 * 1024;
constexpr int kSessionExchanges = 20000;
constexpr int kSessionTextBytes = 768; // each prompt and each response
constexpr int kSessionBots = 500;
constexpr int kSessionInstances = 1000;
const QString kInstanceId = QStringLiteral("BE7C0DE0-0000-4000-8000-000000000001");
// Typed through XTEST, so lower-case letters and spaces only.
const QString kAnswerPrompt = QStringLiteral("write a very long answer");
const QString kSessionPrompt = QStringLiteral("one more question");
const QString kSecondPrompt = QStringLiteral("and now another one");
const QString kThirdPrompt = QStringLiteral("and one more after that");
const QString kErrorPrompt = QStringLiteral("say something");
const QStringList kShortAnswer
    = { QStringLiteral("A short "), QStringLiteral("answer "), QStringLiteral("to a long session.") };
const QStringList kOneWordAnswer = { QStringLiteral("Fine.") };
const QString kLongBotName = QStringLiteral("Long session");
const QString kStartBotName = QStringLiteral("Start here");
// How long the program must use next to no processor time to count as idle again.
constexpr int kQuietMs = 1000;
constexpr int kLongestWaitMs = 300000;

// The thresholds the program's allocator works with: those the program sets at its start, or glibc's
// own, which it keeps when started with VELMORA_ALLOCATOR_DEFAULTS (--allocator compares the two).
struct Allocator {
    const char* name;
    const char* description;
    bool defaults;
    const char* report; // how the program's start says it ("large-blocks: ...")
};
const Allocator kAllocators[] = {
    { "program", "the program's own thresholds: blocks over 1 MiB mapped on their own", false,
        "mapped on their own" },
    { "glibc", "glibc's default thresholds (VELMORA_ALLOCATOR_DEFAULTS)", true, "the allocator's own" },
};

// The program as the benchmark starts it.
struct Program {
    QString path;
    const Allocator* allocator = &kAllocators[0];

    Program with(const Allocator* other) const { return { path, other }; }
};

// Processor time of a process (all its threads), in ms.
long long cpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command's name, which may hold spaces, closed by the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const long ticks = sysconf(_SC_CLK_TCK);
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000 / ticks;
}

// --- The server ------------------------------------------------------------------------------------------

// A chat-completions endpoint on a thread of its own: every chat gets the current script, a request
// for a session's title gets a short title, and the account server's requests (this server plays it
// too, so the program stays on this machine) get 404.
class ServerThread {
public:
    ServerThread()
    {
        m_anchor->moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(
            m_anchor,
            [this] {
                m_server = new FakeHttpServer;
                const auto chat = [this](const FakeHttpServer::Request& request,
                                      std::shared_ptr<FakeHttpServer::Responder> responder) {
                    if (request.body.contains("Write a short title")) {
                        FakeHttpServer::reply(responder, 200,
                            FakeChatCompletionsServer::completion(QStringLiteral("Bench")),
                            { { "Content-Type", "application/json" } });
                        return;
                    }
                    const FakeChatCompletionsServer::Script script = m_script;
                    responder->head(script.status, script.headers);
                    for (const auto& step : script.steps)
                        responder->writeLater(step.delayMs, step.bytes);
                    responder->endLater(0);
                };
                m_server->route("POST", "/v1/chat/completions", chat);
                m_baseURL = m_server->url(QStringLiteral("/v1")).toString();
                m_websiteURL = QStringLiteral("http://127.0.0.1:%1").arg(m_server->port());
            },
            Qt::BlockingQueuedConnection);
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
            m_anchor, [&] { m_script = std::move(script); }, Qt::BlockingQueuedConnection);
    }
    QString baseURL() const { return m_baseURL; }
    QString websiteURL() const { return m_websiteURL; }

private:
    QThread m_thread;
    QObject* m_anchor = new QObject;
    FakeHttpServer* m_server = nullptr;
    FakeChatCompletionsServer::Script m_script;
    QString m_baseURL;
    QString m_websiteURL;
};

// --- Children: the stores the program finds, and the peer ------------------------------------------------

// The settings and store of a home, made through the program's own store and settings, as the
// program would have written them.
struct HomeSetup {
    QApplication app;

    HomeSetup(int& argc, char** argv)
        : app(argc, argv)
    {
        foundation::UserDefaults::resetStandardForTesting();
        security::Keychain::setSharedForTesting(std::make_shared<security::InMemoryKeychain>());
    }
    ~HomeSetup()
    {
        storage::resetSharedPersistenceForTesting();
        foundation::UserDefaults::standard().flush();
        security::Keychain::setSharedForTesting(nullptr);
    }

    static modelaccess::CustomModelInstance instance(
        const QString& id, const QString& name, const QString& url)
    {
        return { id, name, QStringLiteral("bench-model"), url, QStringLiteral("openai"), std::nullopt };
    }

    // The account server is the fake one: nothing the program asks at start leaves this machine.
    static void settings(
        const QString& website, const QList<modelaccess::CustomModelInstance>& instances, bool seeded = true)
    {
        auto& defaults = foundation::UserDefaults::standard();
        defaults.set(QString::fromLatin1(modelaccess::BackendEnvironment::kBaseURLOverrideKey), website);
        if (seeded)
            defaults.set(QString::fromLatin1(storage::kDefaultConversationsSeededKey), true);
        modelaccess::ProviderStore::shared().setProviders(instances);
    }

    static storage::GPTConversation bot(const QString& name, const QString& instanceId, QDateTime when)
    {
        auto& view = storage::sharedPersistentContainer().viewContext();
        auto bot = storage::GPTConversation::insert(view);
        bot.setUuid_(QUuid::createUuid());
        bot.setName_(name);
        bot.setTimestamp_(store::Timestamp::fromDateTime(when));
        bot.setModelSource_(QStringLiteral("instance"));
        bot.setModelInstanceId_(instanceId);
        bot.setWithContext_(true);
        return bot;
    }
};

bool save(const storage::GPTConversation& bot)
{
    if (bot.save())
        return true;
    std::fprintf(stderr, "the store could not be written\n");
    return false;
}

// A store the last run's end left with a long log: its bots seeded, then an answer of ARGV[5] MB in the
// write-ahead log, which that end's fold did not take (a slow disk), as the next start finds it.
int populateLongLog(int argc, char** argv, const QString& baseURL, const QString& website)
{
    const qsizetype megabytes = argc > 5 ? QByteArray(argv[5]).toLongLong() : 0;
    {
        HomeSetup setup(argc, argv);
        HomeSetup::settings(website, { HomeSetup::instance(kInstanceId, QStringLiteral("Bench"), baseURL) });
        if (!save(
                HomeSetup::bot(QStringLiteral("Long answers"), kInstanceId, QDateTime::currentDateTimeUtc())))
            return 1;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(qPrintable(storage::storeFilePath()), &db) != SQLITE_OK)
        return 1;
    // Neither this connection's commits nor its closing fold the log.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const QByteArray prompt
        = QByteArray("a long prompt of the last run ").repeated(megabytes * 1024 * 1024 / 30);
    const QByteArray sql
        = "PRAGMA wal_autocheckpoint = 0; INSERT INTO GPTConversation (uuid_, name_, prompt_) "
          "VALUES ('7E57C0DE-0000-4000-8000-00000000F01D', 'From the log', '"
        + prompt + "')";
    const bool written = sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return written ? 0 : 1;
}

int populateAnswer(int argc, char** argv, const QString& baseURL, const QString& website)
{
    HomeSetup setup(argc, argv);
    HomeSetup::settings(website, { HomeSetup::instance(kInstanceId, QStringLiteral("Bench"), baseURL) });
    return save(HomeSetup::bot(QStringLiteral("Long answers"), kInstanceId, QDateTime::currentDateTimeUtc()))
        ? 0
        : 1;
}

// A store whose newest exchange is an answer of ARGV[5] MB of prose, in the session of the only bot:
// the chat opens on it.
int populateLongStart(int argc, char** argv, const QString& baseURL, const QString& website)
{
    const qsizetype megabytes = argc > 5 ? QByteArray(argv[5]).toLongLong() : 0;
    HomeSetup setup(argc, argv);
    HomeSetup::settings(website, { HomeSetup::instance(kInstanceId, QStringLiteral("Bench"), baseURL) });
    const auto bot
        = HomeSetup::bot(QStringLiteral("Long answers"), kInstanceId, QDateTime::currentDateTimeUtc());
    const auto session
        = storage::createSession(bot, QStringLiteral("long"), storage::sharedPersistentContainer());
    auto& view = storage::sharedPersistentContainer().viewContext();
    auto answer = storage::GPTAnswer::insert(view);
    answer.setUuid_(QUuid::createUuid());
    answer.setRole_(QStringLiteral("user"));
    answer.setPrompt_(kAnswerPrompt);
    answer.setResponse_(proseLines(megabytes * 1024 * 1024, kAnswerPiece));
    answer.setTimestamp_(store::Timestamp::now());
    answer.setSession(session);
    answer.setBelongsTo(bot);
    return save(bot) ? 0 : 1;
}

// A first start's home: the settings alone, the built-in bots not yet seeded, no store.
int populateFirstStart(int argc, char** argv, const QString& baseURL, const QString& website)
{
    HomeSetup setup(argc, argv);
    HomeSetup::settings(
        website, { HomeSetup::instance(kInstanceId, QStringLiteral("Bench"), baseURL) }, false);
    return 0;
}

int populateSession(int argc, char** argv, const QString& baseURL, const QString& website)
{
    HomeSetup setup(argc, argv);
    QList<modelaccess::CustomModelInstance> instances { HomeSetup::instance(
        kInstanceId, QStringLiteral("Bench"), baseURL) };
    // The others point at a closed port: none of them is asked.
    for (int i = 1; i < kSessionInstances; ++i)
        instances << HomeSetup::instance(modelaccess::CustomModelInstance::newId(),
            QStringLiteral("Instance %1").arg(i), QStringLiteral("http://127.0.0.1:9/v1"));
    HomeSetup::settings(website, instances);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < kSessionBots - 2; ++i)
        (void)HomeSetup::bot(QStringLiteral("Bot %1").arg(i), instances.at(i % instances.size()).id,
            now.addDays(-2).addSecs(i));
    // The newest bot is the one the window opens on; the long one comes next in the list.
    const auto longBot = HomeSetup::bot(kLongBotName, kInstanceId, now.addSecs(-60));
    const auto startBot = HomeSetup::bot(kStartBotName, kInstanceId, now);
    if (!save(startBot))
        return 1;
    const auto session
        = storage::createSession(longBot, QStringLiteral("long"), storage::sharedPersistentContainer());
    bench::fillSession(longBot, session, now.addDays(-1), kSessionExchanges, kSessionTextBytes);
    return save(longBot) ? 0 : 1;
}

QCoro::Task<> sendStream(std::shared_ptr<modelaccess::ChatGPTAPI> client, QString prompt,
    std::function<void(std::shared_ptr<modelaccess::ChatStream>)> attach)
{
    auto task = client->sendMessageStream(std::move(prompt));
    attach(co_await std::move(task));
}

// Streams one answer with the chat client and stores the exchange into `target`, all on this
// thread, with no view; returns the answer's length, -1 when the stream failed.
qsizetype streamAndStore(const storage::GPTConversation& bot,
    const std::shared_ptr<modelaccess::ChatGPTAPI>& client, const QString& prompt,
    std::optional<store::ObjectID> target)
{
    QString collected;
    bool done = false;
    bool failed = false;
    std::shared_ptr<modelaccess::ChatStream> stream;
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
        QObject::connect(stream.get(), &modelaccess::ChatStream::failed, [&] {
            failed = true;
            done = true;
        });
    });
    // Stored once it is written: the chat's save is written off the main thread.
    const store::Context& view = storage::sharedPersistentContainer().viewContext();
    bench::runLoopUntil([&] { return done && (failed || !view.hasChanges()); }, 2);
    return failed ? -1 : collected.size();
}

storage::GPTConversation storedBot(const QString& name)
{
    auto& view = storage::sharedPersistentContainer().viewContext();
    for (const auto& bot : storage::GPTConversation::fetch(view, storage::GPTConversation::fetchRequest())) {
        if (bot.name_() == name)
            return bot;
    }
    return {};
}

int peerAnswer(int argc, char** argv)
{
    HomeSetup setup(argc, argv);
    const storage::GPTConversation bot = storedBot(QStringLiteral("Long answers"));
    if (bot.isNull())
        return 1;
    const auto session
        = storage::createSession(bot, QStringLiteral("peer"), storage::sharedPersistentContainer());
    auto client = storage::makeChatAPI(bot);
    const long long started = monotonicMs();
    const qsizetype length = streamAndStore(bot, client, kAnswerPrompt, session.objectID());
    std::printf("stored-ms: %lld\n", monotonicMs() - started);
    std::printf("length: %lld\n", qlonglong(length));
    std::printf("peak-mb: %.0f\n", memoryMb("VmHWM"));
    return length < 0 ? 1 : 0;
}

// The long session's history loaded as the chat loads it (fetch, wire messages), then the send.
int peerSession(int argc, char** argv)
{
    HomeSetup setup(argc, argv);
    const storage::GPTConversation bot = storedBot(kLongBotName);
    if (bot.isNull())
        return 1;
    long long started = monotonicMs();
    const bench::LoadedHistory history = bench::loadHistory(bot);
    std::printf("open-ms: %lld\n", monotonicMs() - started);
    started = monotonicMs();
    const qsizetype length
        = streamAndStore(bot, history.client, kSessionPrompt, history.sessions.back().objectID());
    std::printf("stored-ms: %lld\n", monotonicMs() - started);
    std::printf("length: %lld\n", qlonglong(length));
    std::printf("peak-mb: %.0f\n", memoryMb("VmHWM"));
    return length < 0 ? 1 : 0;
}

int runChild(const QString& part, int argc, char** argv)
{
    const QString baseURL = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    const QString website = argc > 4 ? QString::fromLocal8Bit(argv[4]) : QString();
    if (part == QLatin1String("populate-answer"))
        return populateAnswer(argc, argv, baseURL, website);
    if (part == QLatin1String("populate-session"))
        return populateSession(argc, argv, baseURL, website);
    if (part == QLatin1String("populate-first-start"))
        return populateFirstStart(argc, argv, baseURL, website);
    if (part == QLatin1String("populate-long-log"))
        return populateLongLog(argc, argv, baseURL, website);
    if (part == QLatin1String("populate-long-start"))
        return populateLongStart(argc, argv, baseURL, website);
    if (part == QLatin1String("peer-answer"))
        return peerAnswer(argc, argv);
    if (part == QLatin1String("peer-session"))
        return peerSession(argc, argv);
    return 2;
}

// --- The orchestra ---------------------------------------------------------------------------------------

// A private home: HOME and the XDG folders, never the user's.
class Home {
public:
    Home() { m_dir.setAutoRemove(true); }
    QString path() const { return m_dir.path(); }
    QString storeFile() const { return path() + QStringLiteral("/data/velmora/dazedoru.sqlite"); }

    QProcessEnvironment environment(bool offscreen) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path() + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path() + QStringLiteral("/runtime"));
        QDir(path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(path() + QStringLiteral("/runtime"),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (offscreen)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    // Copies another home's settings and store.
    bool copyFrom(const Home& other) const
    {
        QDirIterator it(other.path(), QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString from = it.next();
            const QString relative = QDir(other.path()).relativeFilePath(from);
            if (relative.startsWith(QLatin1String("runtime/")))
                continue;
            const QString to = path() + QLatin1Char('/') + relative;
            QDir().mkpath(QFileInfo(to).path());
            if (!QFile::copy(from, to))
                return false;
        }
        return true;
    }

private:
    QTemporaryDir m_dir;
};

// Runs a part of this program in a process of its own in `home`; its "key: value" lines.
std::optional<std::map<QString, QString>> runPart(const Home& home, const QStringList& arguments)
{
    QProcess child;
    child.setProcessEnvironment(home.environment(true));
    const QString out = home.path() + QStringLiteral("/part.out");
    child.setStandardOutputFile(out);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(
        QCoreApplication::applicationFilePath(), QStringList { QStringLiteral("--child") } + arguments);
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        std::fprintf(stderr, "part %s failed\n", qPrintable(arguments.join(QLatin1Char(' '))));
        return std::nullopt;
    }
    QFile file(out);
    std::map<QString, QString> values;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            const qsizetype colon = line.indexOf(": ");
            if (colon > 0)
                values[QString::fromUtf8(line.left(colon))]
                    = QString::fromUtf8(line.mid(colon + 2)).trimmed();
        }
    }
    return values;
}

// Reads the program's store file as another reader would, without ever writing or locking it.
class StoreReader {
public:
    explicit StoreReader(QString file)
        : m_file(std::move(file))
    {
    }
    ~StoreReader() { close(); }

    // The first column of the first row of `sql` (a count, a key), -1 when there is none.
    long long number(const char* sql)
    {
        long long value = -1;
        query(sql, {}, 0, [&](sqlite3_stmt* s) { value = sqlite3_column_int64(s, 0); });
        return value;
    }
    // The highest row id of the exchanges, 0 for none.
    long long lastAnswerRow()
    {
        long long row = 0;
        query("SELECT COALESCE(MAX(Z_PK), 0) FROM GPTAnswer", {}, 0,
            [&](sqlite3_stmt* s) { row = sqlite3_column_int64(s, 0); });
        return row;
    }
    // What was stored after `afterRow`, newest first: each question with the length of its response,
    // to say what went wrong when the one waited for did not come.
    QString storedAfter(long long afterRow)
    {
        QString stored;
        query("SELECT group_concat(quote(prompt_) || ': ' || COALESCE(length(response_), 'none'), '; ') FROM "
              "(SELECT prompt_, response_ FROM GPTAnswer WHERE Z_PK > ?2 ORDER BY Z_PK DESC LIMIT 5)",
            {}, afterRow, [&](sqlite3_stmt* s) {
                if (const auto* text = sqlite3_column_text(s, 0))
                    stored = QString::fromUtf8(reinterpret_cast<const char*>(text));
            });
        return stored.isEmpty() ? QStringLiteral("nothing") : stored;
    }
    // The length in characters of the response stored for `prompt` after `afterRow`; -1 when none.
    long long responseLength(const QString& prompt, long long afterRow)
    {
        long long length = -1;
        query("SELECT length(response_) FROM GPTAnswer WHERE Z_PK > ?2 AND prompt_ = ?1 ORDER BY Z_PK DESC "
              "LIMIT 1",
            prompt.toUtf8(), afterRow, [&](sqlite3_stmt* s) {
                length = sqlite3_column_type(s, 0) == SQLITE_NULL ? 0 : sqlite3_column_int64(s, 0);
            });
        return length;
    }

private:
    void query(const char* sql, const QByteArray& text, long long number,
        const std::function<void(sqlite3_stmt*)>& row)
    {
        if (!m_db
            && sqlite3_open_v2(m_file.toUtf8().constData(), &m_db, SQLITE_OPEN_READONLY, nullptr)
                != SQLITE_OK) {
            close();
            return;
        }
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            close(); // the file may not hold the tables yet
            return;
        }
        if (sqlite3_bind_parameter_count(statement) >= 1)
            sqlite3_bind_text(statement, 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        if (sqlite3_bind_parameter_count(statement) >= 2)
            sqlite3_bind_int64(statement, 2, number);
        if (sqlite3_step(statement) == SQLITE_ROW)
            row(statement);
        sqlite3_finalize(statement);
    }
    void close()
    {
        if (m_db)
            sqlite3_close(m_db);
        m_db = nullptr;
    }

    QString m_file;
    sqlite3* m_db = nullptr;
};

// Whether a process has gone idle: it used next to no processor time for kQuietMs. Sampled every
// 50 ms; a sample counts as busy when the process ran for more than a quarter of it.
class IdleWatch {
public:
    explicit IdleWatch(qint64 pid)
        : m_pid(pid)
    {
        reset();
    }
    void reset()
    {
        m_lastCpu = cpuMs(m_pid);
        m_lastSample = monotonicMs();
        m_lastBusy = m_lastSample;
    }
    void sample()
    {
        const long long now = monotonicMs();
        if (now - m_lastSample < 50)
            return;
        const long long cpu = cpuMs(m_pid);
        if (cpu - m_lastCpu > (now - m_lastSample) / 4)
            m_lastBusy = now;
        m_lastCpu = cpu;
        m_lastSample = now;
    }
    bool idle() const { return monotonicMs() - m_lastBusy >= kQuietMs; }
    long long lastBusy() const { return m_lastBusy; }

private:
    qint64 m_pid;
    long long m_lastCpu = 0;
    long long m_lastSample = 0;
    long long m_lastBusy = 0;
};

// Polls `check` every 5 ms (and the idle watch) until it holds or `limitMs` passed.
bool waitFor(const std::function<bool()>& check, int limitMs, IdleWatch* watch = nullptr)
{
    const long long deadline = monotonicMs() + limitMs;
    while (monotonicMs() < deadline) {
        if (watch)
            watch->sample();
        if (check())
            return true;
        QThread::msleep(5);
    }
    return check();
}

// The program on the display, in its home, with its window found and pinged.
class RunningProgram {
public:
    RunningProgram(const Program& program, const Home& home, const QProcessEnvironment& extra = {})
        : m_log(home.path() + QStringLiteral("/velmora.log"))
        , m_allocator(program.allocator)
    {
        QProcessEnvironment env = home.environment(false);
        env.insert(QStringLiteral("VELMORA_REPORT_FIRST_PAINT"), QStringLiteral("1"));
        if (program.allocator->defaults)
            env.insert(QStringLiteral("VELMORA_ALLOCATOR_DEFAULTS"), QStringLiteral("1"));
        env.insert(extra);
        m_process.setProcessEnvironment(env);
        // Into a file: a pipe nobody reads while the answer streams would stop the program's output.
        m_process.setStandardOutputFile(m_log);
        m_process.setStandardErrorFile(home.path() + QStringLiteral("/velmora.err"));
        m_process.start(program.path, {});
    }
    ~RunningProgram()
    {
        m_pinger.stop();
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(20000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Waits for the first paint, the window and the keyboard focus, then (with `untilIdle`) for the
    // program to go idle.
    bool comeUp(bool untilIdle = true)
    {
        if (!m_process.waitForStarted(10000) || !m_user.isOpen())
            return false;
        const bool painted = waitFor(
            [&] {
                QFile log(m_log);
                return log.open(QIODevice::ReadOnly) && log.readAll().contains("first-paint-ns: ");
            },
            60000);
        if (!painted) {
            std::fprintf(stderr, "the program did not paint its window\n");
            return false;
        }
        // Figures taken with other allocator settings than those asked for would mislead.
        if (const QByteArray said = logLine("large-blocks: "); !said.contains(m_allocator->report)) {
            std::fprintf(stderr, "the program runs with other allocator settings than %s: \"%s\"\n",
                m_allocator->name, said.constData());
            return false;
        }
        if (!waitFor([&] { return (m_window = m_user.findWindow(pid()).value_or(0)) != 0; }, 20000)
            || !m_pinger.start(m_window, m_pingMs)) {
            std::fprintf(stderr, "the window manager does not list the program's window\n");
            return false;
        }
        if (!m_pinger.catchUp(60000)) {
            std::fprintf(stderr, "the program's window does not answer a ping\n");
            return false;
        }
        if (!waitFor([&] { return m_user.hasInputFocus(m_window); }, 20000)) {
            std::fprintf(stderr, "the program's window did not take the keyboard\n");
            return false;
        }
        if (!untilIdle)
            return true;
        IdleWatch watch(pid());
        waitFor([&] { return watch.idle(); }, 120000, &watch);
        return true;
    }

    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }
    // Until it has painted its window for the first time (without waiting for it to go idle).
    bool painted()
    {
        return m_process.waitForStarted(10000)
            && waitFor([&] { return !logLine("first-paint-ns: ").isEmpty() || !running(); }, 60000)
            && running();
    }
    // Finds the window and pings it from now on, without waiting for an answer; false when the window
    // manager does not list it.
    bool watchWindow(int limitMs = 20000)
    {
        if (!waitFor([&] { return (m_window = m_user.findWindow(pid()).value_or(0)) != 0; }, limitMs)
            || !m_pinger.start(m_window)) {
            std::fprintf(stderr, "the window manager does not list the program's window\n");
            return false;
        }
        return true;
    }
    bool hasInputFocus() const { return m_window != 0 && m_user.hasInputFocus(m_window); }
    // When the program painted its window first (monotonic ms), -1 before that.
    long long firstPaintMs() const
    {
        const QByteArray line = logLine("first-paint-ns: ");
        return line.isEmpty() ? -1 : line.mid(16).toLongLong() / 1000000;
    }
    // Until the program has ended by itself: its status, or -1 when it is still running at `limitMs`.
    int waitForEnd(int limitMs)
    {
        m_pinger.stop();
        if (!m_process.waitForFinished(limitMs) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }
    // The program's last lines about sends and the store (ids and lengths, never content).
    QByteArray sendLog() const
    {
        QFile log(m_log);
        if (!log.open(QIODevice::ReadOnly))
            return "no log";
        QByteArrayList lines;
        for (const QByteArray& line : log.readAll().split('\n')) {
            if (line.startsWith("[SEND") || line.startsWith("[PERSIST") || line.startsWith("[Chat]")
                || line.startsWith("[STORE") || line.startsWith("Unresolved error"))
                lines << line;
        }
        if (lines.isEmpty())
            return "nothing of sends or the store: no send began";
        return lines.mid(std::max<qsizetype>(0, lines.size() - 12)).join('\n');
    }
    // The first line of the program's output that starts with `prefix`; empty when none does.
    QByteArray logLine(const QByteArray& prefix) const
    {
        QFile log(m_log);
        if (!log.open(QIODevice::ReadOnly))
            return {};
        for (const QByteArray& line : log.readAll().split('\n'))
            if (line.startsWith(prefix))
                return line;
        return {};
    }
    bench::X11User& user() { return m_user; }
    bench::WindowPinger& pinger() { return m_pinger; }
    // Before comeUp(): how often the window is pinged.
    void pingEvery(int ms) { m_pingMs = ms; }
    unsigned long window() const { return m_window; }
    QString title() const { return m_user.title(m_window); }
    double peakMb() const { return memoryMb("VmHWM", QString::number(pid())); }
    double residentMb() const { return memoryMb("VmRSS", QString::number(pid())); }

    // Clicks into the composer (the bottom of the chat pane) and types `text`, once the program
    // handled every key.
    bool typeIntoComposer(const QString& text)
    {
        const auto g = m_user.geometry(m_window);
        if (!g)
            return false;
        // The bot list takes the left 320 pixels of the window; the composer sits at the bottom of the
        // chat pane beside it.
        m_user.click(g->x + 320 + (g->width - 320) / 2, g->y + g->height - 60);
        if (!m_pinger.catchUp(60000))
            return false;
        m_user.type(text);
        return m_pinger.catchUp(60000);
    }

private:
    QString m_log;
    const Allocator* m_allocator;
    QProcess m_process;
    bench::X11User m_user;
    bench::WindowPinger m_pinger;
    unsigned long m_window = 0;
    int m_pingMs = 4;
};

struct Measured {
    long long storedMs = -1; // from the key press until the exchange was in the store
    long long idleMs = -1; // ... until the program was idle again after it
    long long stallMs = 0;
};

// Presses Ctrl+Return and waits until the store holds the exchange with `length` characters and the
// program is idle again; the window is pinged all along.
Measured sendAndWait(RunningProgram& program, StoreReader& store, const QString& prompt, qsizetype length,
    bool untilIdle = true)
{
    Measured result;
    const long long afterRow = store.lastAnswerRow();
    IdleWatch watch(program.pid());
    program.pinger().begin();
    const long long started = monotonicMs();
    program.user().tapKey("Return", true);
    long long lastLengthCheck = 0;
    const bool stored = waitFor(
        [&] {
            // length() reads the whole text: not at every poll once the row is there.
            if (monotonicMs() - lastLengthCheck < 20)
                return false;
            lastLengthCheck = monotonicMs();
            return store.responseLength(prompt, afterRow) >= length;
        },
        kLongestWaitMs, &watch);
    if (!stored) {
        std::fprintf(stderr,
            "the exchange was not stored (%lld of %lld characters); stored since the send: %s\n",
            store.responseLength(prompt, afterRow), qlonglong(length),
            qPrintable(store.storedAfter(afterRow)));
        std::fprintf(stderr, "the program (%s) said last:\n%s\n", program.running() ? "running" : "ended",
            program.sendLog().constData());
        return result;
    }
    result.storedMs = monotonicMs() - started;
    if (!untilIdle) {
        program.pinger().end();
        return result;
    }
    waitFor([&] { return watch.idle(); }, kLongestWaitMs, &watch);
    result.stallMs = program.pinger().end();
    result.idleMs = watch.lastBusy() - started;
    return result;
}

double number(const std::map<QString, QString>& values, const char* key)
{
    const auto found = values.find(QString::fromLatin1(key));
    return found == values.end() ? -1 : found->second.toDouble();
}

// Figures of several runs: the median, with the smallest and the largest.
class Figures {
public:
    void add(const char* name, double value) { m_values[name].push_back(value); }
    double median(const char* name) const
    {
        std::vector<double> values = m_values.at(name);
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }
    // "M" or "M (min A, max B)".
    QByteArray text(const char* name, int decimals = 0) const
    {
        const std::vector<double>& values = m_values.at(name);
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        QByteArray result = QByteArray::number(median(name), 'f', decimals);
        if (values.size() > 1)
            result += " (min " + QByteArray::number(*low, 'f', decimals) + ", max "
                + QByteArray::number(*high, 'f', decimals) + ")";
        return result;
    }

private:
    std::map<std::string, std::vector<double>> m_values;
};

QByteArray runsText(int runs)
{
    return runs == 1 ? QByteArray("1 run") : QByteArray::number(runs) + " runs (median, min and max)";
}

// The shapes of a long answer. Prose costs by its characters; the others are dense in line breaks
// (a model caught in a loop of blank lines, a long listing of short lines), where whatever costs by
// lines shows.
struct AnswerShape {
    const char* name;
    const char* description;
    QString (*text)(qsizetype length);
};
const AnswerShape kShapes[] = {
    { "prose", "prose in lines", [](qsizetype length) { return proseLines(length, kAnswerPiece); } },
    { "blank", "blank lines", bench::blankLines },
    { "whitespace", "lines of blanks only", bench::whitespaceLines },
    { "short", "lines of two letters", bench::shortLines },
};

const AnswerShape* shapeNamed(const QString& name)
{
    for (const AnswerShape& shape : kShapes)
        if (name == QLatin1String(shape.name))
            return &shape;
    return nullptr;
}

// Where the long answers come from: the built-in server with the script of each shape and size, made
// when first asked for (a 50 MB answer's script is a hundred megabytes, so only one shape's are
// kept), or a server of the user's own (--server) that streams one size.
struct AnswerSource {
    ServerThread& server;
    QString externalURL;
    const AnswerShape* shape = nullptr;
    std::map<int, FakeChatCompletionsServer::Script> scripts;

    QString baseURL() const { return externalURL.isEmpty() ? server.baseURL() : externalURL; }
    void prepare(const AnswerShape& of, int answerMb)
    {
        if (!externalURL.isEmpty())
            return;
        if (shape != &of) {
            scripts.clear();
            shape = &of;
        }
        auto script = scripts.find(answerMb);
        if (script == scripts.end()) {
            const qsizetype length = qsizetype(answerMb) * 1024 * 1024;
            script = scripts.emplace(answerMb, answerScript(of.text(length), kAnswerPiece, 1)).first;
        }
        server.setScript(script->second);
    }
};

// One run: the peer, then the program, each in a fresh home.
bool longAnswerOnce(
    const Program& velmora, AnswerSource& source, const AnswerShape& shape, int answerMb, Figures& figures)
{
    const qsizetype length = qsizetype(answerMb) * 1024 * 1024;
    source.prepare(shape, answerMb);
    const QStringList populate { QStringLiteral("populate-answer"), source.baseURL(),
        source.server.websiteURL() };
    Home peerHome;
    const auto peer = runPart(peerHome, populate).has_value()
        ? runPart(peerHome, { QStringLiteral("peer-answer") })
        : std::nullopt;
    if (!peer || number(*peer, "length") != double(length)) {
        std::fprintf(stderr, "the peer did not store the answer\n");
        return false;
    }

    Home home;
    if (!runPart(home, populate))
        return false;
    RunningProgram program(velmora, home);
    if (!program.comeUp() || !program.typeIntoComposer(kAnswerPrompt))
        return false;
    StoreReader store(home.storeFile());
    const double before = program.residentMb();
    const Measured sent = sendAndWait(program, store, kAnswerPrompt, length);
    if (sent.storedMs < 0)
        return false;
    const double peerMs = number(*peer, "stored-ms");
    figures.add("peer-stored", peerMs);
    figures.add("peer-peak", number(*peer, "peak-mb"));
    figures.add("stored", double(sent.storedMs));
    figures.add("idle", double(sent.idleMs));
    figures.add("before", before);
    figures.add("stall", double(sent.stallMs));
    figures.add("ratio", peerMs > 0 ? sent.storedMs / peerMs : 0.0);
    figures.add("peak", program.peakMb());
    return true;
}

const char* stallGoal(int answerMb)
{
    return answerMb == 10 ? " (goal <= 100)" : answerMb == 50 ? " (goal <= 250)" : "";
}

const char* peakGoal(int answerMb)
{
    return answerMb == 30 ? " (goal <= 350)" : "";
}

// Before each allocator's figures when the part compares several.
void printAllocator(const std::vector<const Allocator*>& allocators, const Allocator* allocator)
{
    if (allocators.size() > 1)
        std::printf("allocator-%s: %s\n", allocator->name, allocator->description);
}

bool runLongAnswer(const Program& velmora, const std::vector<const Allocator*>& allocators,
    ServerThread& server, const QString& externalURL, std::vector<int> sizes,
    const std::vector<const AnswerShape*>& shapes, int runs)
{
    AnswerSource source { server, externalURL, nullptr, {} };
    std::sort(sizes.begin(), sizes.end());
    const int largest = sizes.back();
    for (const AnswerShape* shape : shapes) {
        std::map<std::pair<const Allocator*, int>, Figures> byAllocator;
        for (int run = 0; run < runs; ++run) {
            for (const int answerMb : sizes) {
                for (const Allocator* allocator : allocators) {
                    if (!longAnswerOnce(velmora.with(allocator), source, *shape, answerMb,
                            byAllocator[{ allocator, answerMb }]))
                        return false;
                }
            }
        }
        for (const Allocator* allocator : allocators) {
            printAllocator(allocators, allocator);
            std::map<int, Figures> figures;
            for (const int answerMb : sizes)
                figures[answerMb] = byAllocator.at({ allocator, answerMb });
            const Figures& f = figures.at(largest);
            if (shape == &kShapes[0]) {
                // Prose under the keys of old.
                std::printf(
                    "long-answer: %d MB of prose in lines, one event per %d characters at full speed, "
                    "from %s, %s\n",
                    largest, kAnswerPiece,
                    externalURL.isEmpty() ? "the built-in server" : qPrintable(externalURL),
                    runsText(runs).constData());
                std::printf("long-answer-peer: stored after %s ms, peak %s MB\n",
                    f.text("peer-stored").constData(), f.text("peer-peak").constData());
                std::printf(
                    "long-answer-app: stored after %s ms, idle again after %s ms, resident %s MB before "
                    "the send\n",
                    f.text("stored").constData(), f.text("idle").constData(), f.text("before").constData());
                std::printf(
                    "long-answer-app-stall-ms: %s (goal <= 250 for 50 MB)\n", f.text("stall").constData());
                std::printf("long-answer-app-total-ratio: %s (goal <= 2)\n", f.text("ratio", 2).constData());
                std::printf("long-answer-app-peak-mb: %s (goal <= %d, 6x the answer)\n",
                    f.text("peak").constData(), 6 * largest);
                for (const int answerMb : sizes) {
                    const Figures& each = figures.at(answerMb);
                    std::printf(
                        "long-answer-app-stall-ms-%dmb: %s%s; stored after %s ms, %s the peer's; peak %s "
                        "MB%s\n",
                        answerMb, each.text("stall").constData(), stallGoal(answerMb),
                        each.text("stored").constData(), each.text("ratio", 2).constData(),
                        each.text("peak").constData(), peakGoal(answerMb));
                }
            } else {
                std::printf("long-answer-%s: %s, one event per %d characters at full speed, %s\n",
                    shape->name, shape->description, kAnswerPiece, runsText(runs).constData());
                for (const int answerMb : sizes) {
                    const Figures& each = figures.at(answerMb);
                    std::printf(
                        "long-answer-%s-stall-ms-%dmb: %s%s; stored after %s ms, %s the peer's (%s ms); "
                        "peak %s MB%s, the peer's %s MB\n",
                        shape->name, answerMb, each.text("stall").constData(), stallGoal(answerMb),
                        each.text("stored").constData(), each.text("ratio", 2).constData(),
                        each.text("peer-stored").constData(), each.text("peak").constData(),
                        peakGoal(answerMb), each.text("peer-peak").constData());
                }
            }
            if (sizes.size() > 1) {
                const double smallStall = figures.at(sizes.front()).median("stall");
                std::printf("long-answer-%s-stall-growth: %.2f for %.0fx the answer (goal <= 3 for 5x)\n",
                    shape == &kShapes[0] ? "app" : shape->name,
                    smallStall > 0 ? f.median("stall") / smallStall : 0.0, double(largest) / sizes.front());
            }
        }
        std::fflush(stdout);
    }
    return true;
}

// What follows a long answer in its session: a long answer, a one-word answer, a one-word answer
// after the program was started again on the stored long one, or a long answer and then a third long
// one below both (what each further long answer of a session adds).
enum class SecondAnswer { Long, Short, ShortAfterRestart, LongThird };

const char* secondAnswerName(SecondAnswer kind)
{
    switch (kind) {
    case SecondAnswer::Long:
        return "long";
    case SecondAnswer::Short:
        return "short";
    case SecondAnswer::ShortAfterRestart:
        return "short-after-restart";
    case SecondAnswer::LongThird:
        return "long-third";
    }
    return "";
}

// A long answer, then a second question in the same session, below it: the stall and time are those of
// the second send until its exchange is stored and the program is idle again (for LongThird, of the
// third send, below two stored long answers).
bool secondAnswerOnce(const Program& velmora, AnswerSource& source, const AnswerShape& shape, int answerMb,
    SecondAnswer kind, Figures& figures)
{
    const qsizetype length = qsizetype(answerMb) * 1024 * 1024;
    source.prepare(shape, answerMb);
    Home home;
    if (!runPart(home, { QStringLiteral("populate-answer"), source.baseURL(), source.server.websiteURL() }))
        return false;
    std::optional<RunningProgram> program;
    program.emplace(velmora, home);
    if (!program->comeUp() || !program->typeIntoComposer(kAnswerPrompt))
        return false;
    StoreReader store(home.storeFile());
    const Measured first = sendAndWait(*program, store, kAnswerPrompt, length);
    if (first.storedMs < 0)
        return false;
    qsizetype secondLength = length;
    const bool isLong = kind == SecondAnswer::Long || kind == SecondAnswer::LongThird;
    if (!isLong) {
        source.server.setScript(FakeChatCompletionsServer::eventStream(kOneWordAnswer));
        secondLength = kOneWordAnswer.join(QString()).size();
        // The next prepare() sets the long script again.
        source.shape = nullptr;
        source.scripts.clear();
    }
    if (kind == SecondAnswer::ShortAfterRestart) {
        program.reset();
        program.emplace(velmora, home);
        if (!program->comeUp())
            return false;
    }
    QString prompt = kSecondPrompt;
    if (kind == SecondAnswer::LongThird) {
        // The second long answer is stored before the third question is asked below both.
        if (!program->typeIntoComposer(kSecondPrompt)
            || sendAndWait(*program, store, kSecondPrompt, length).storedMs < 0)
            return false;
        prompt = kThirdPrompt;
    }
    if (!program->typeIntoComposer(prompt))
        return false;
    const double before = program->residentMb();
    const double peakBefore = program->peakMb();
    const Measured second = sendAndWait(*program, store, prompt, secondLength);
    if (second.storedMs < 0)
        return false;
    figures.add("first-stall", double(first.stallMs));
    figures.add("stall", double(second.stallMs));
    figures.add("stored", double(second.storedMs));
    figures.add("idle", double(second.idleMs));
    figures.add("before", before);
    figures.add("peak-before", peakBefore);
    figures.add("peak", program->peakMb());
    figures.add("added", program->peakMb() - peakBefore);
    return true;
}

// `shapes`: the shapes of the long answers, prose unless --shape names others.
bool runSecondAnswer(const Program& velmora, const std::vector<const Allocator*>& allocators,
    ServerThread& server, const QString& externalURL, const std::vector<std::pair<SecondAnswer, int>>& cases,
    const std::vector<const AnswerShape*>& shapes, int runs)
{
    AnswerSource source { server, externalURL, nullptr, {} };
    for (const AnswerShape* shape : shapes) {
        std::map<std::pair<const Allocator*, std::pair<SecondAnswer, int>>, Figures> byAllocator;
        for (int run = 0; run < runs; ++run) {
            for (const auto& each : cases) {
                for (const Allocator* allocator : allocators) {
                    if (!secondAnswerOnce(velmora.with(allocator), source, *shape, each.second, each.first,
                            byAllocator[{ allocator, each }]))
                        return false;
                }
            }
        }
        // Prose under the keys of old.
        const QByteArray name
            = shape == &kShapes[0] ? QByteArray("second-answer") : QByteArray("second-answer-") + shape->name;
        std::printf("%s: an answer of %s, then a second question in its session, below "
                    "it: a long answer of the same size, a one-word answer, and a one-word answer after the "
                    "program was started again on the stored long one; and a third long answer below two "
                    "(long-third); from the last send until its exchange is stored and the program is idle "
                    "again, %s\n",
            name.constData(), shape->description, runsText(runs).constData());
        for (const Allocator* allocator : allocators) {
            printAllocator(allocators, allocator);
            for (const auto& each : cases) {
                const Figures& f = byAllocator.at({ allocator, each });
                const int answerMb = each.second;
                const bool isLong = each.first == SecondAnswer::Long || each.first == SecondAnswer::LongThird;
                std::printf(
                    "%s-%s-stall-ms-%dmb: %s%s (the first answer's: %s); stored after %s ms, idle "
                    "again after %s ms; resident %s MB before the send, peak %s MB before it and %s MB "
                    "after, %s MB more%s\n",
                    name.constData(), secondAnswerName(each.first), answerMb, f.text("stall").constData(),
                    isLong ? stallGoal(answerMb) : " (goal <= 100 quiet, <= 250 loaded)",
                    f.text("first-stall").constData(), f.text("stored").constData(),
                    f.text("idle").constData(), f.text("before").constData(),
                    f.text("peak-before").constData(), f.text("peak").constData(),
                    f.text("added").constData(), isLong ? peakGoal(answerMb) : " (goal <= 60 more)");
            }
        }
        std::fflush(stdout);
    }
    return true;
}

// The server refuses inside its stream with an error whose message is 2 MB, as a gateway does that
// quotes a whole upstream reply.
bool hugeErrorOnce(const Program& velmora, ServerThread& server, Figures& figures)
{
    Home home;
    if (!runPart(home, { QStringLiteral("populate-answer"), server.baseURL(), server.websiteURL() }))
        return false;
    RunningProgram program(velmora, home);
    if (!program.comeUp() || !program.typeIntoComposer(kErrorPrompt))
        return false;
    StoreReader store(home.storeFile());
    // The question is kept with why no answer came: its row, with an empty answer, tells the end.
    const Measured sent = sendAndWait(program, store, kErrorPrompt, 0);
    if (sent.storedMs < 0)
        return false;
    figures.add("stored", double(sent.storedMs));
    figures.add("idle", double(sent.idleMs));
    figures.add("stall", double(sent.stallMs));
    figures.add("peak", program.peakMb());
    return true;
}

bool runHugeError(
    const Program& velmora, const std::vector<const Allocator*>& allocators, ServerThread& server, int runs)
{
    const QByteArray message = QByteArray("The upstream said: ") + QByteArray(kHugeErrorBytes, 'x');
    FakeChatCompletionsServer::Script script;
    script.headers = { { "Content-Type", "text/event-stream" } };
    script.steps = { { 0,
        FakeChatCompletionsServer::dataLine(
            QByteArray(R"({"error":{"message":")") + message + R"(","type":"server_error"}})") } };
    server.setScript(script);
    std::map<const Allocator*, Figures> byAllocator;
    for (int run = 0; run < runs; ++run) {
        for (const Allocator* allocator : allocators) {
            if (!hugeErrorOnce(velmora.with(allocator), server, byAllocator[allocator]))
                return false;
        }
    }
    std::printf("huge-error: an error event with a %d MB message, %s\n", kHugeErrorBytes / (1024 * 1024),
        runsText(runs).constData());
    for (const Allocator* allocator : allocators) {
        printAllocator(allocators, allocator);
        const Figures& f = byAllocator.at(allocator);
        std::printf("huge-error-app: kept after %s ms, idle again after %s ms, peak %s MB\n",
            f.text("stored").constData(), f.text("idle").constData(), f.text("peak").constData());
        std::printf("huge-error-app-stall-ms: %s (goal <= 150)\n", f.text("stall").constData());
    }
    std::fflush(stdout);
    return true;
}

bool longSessionOnce(const Program& velmora, const Home& seed, qsizetype length, Figures& figures)
{
    Home peerHome;
    Home home;
    if (!peerHome.copyFrom(seed) || !home.copyFrom(seed)) {
        std::fprintf(stderr, "the store could not be copied\n");
        return false;
    }
    const auto peer = runPart(peerHome, { QStringLiteral("peer-session") });
    if (!peer || number(*peer, "length") != double(length)) {
        std::fprintf(stderr, "the peer did not store the send\n");
        return false;
    }

    RunningProgram program(velmora, home);
    if (!program.comeUp())
        return false;
    if (!program.title().startsWith(kStartBotName)) {
        std::fprintf(
            stderr, "the window opened on \"%s\", not on the newest bot\n", qPrintable(program.title()));
        return false;
    }
    const double started = program.peakMb();

    // Open: the keyboard is in the bot list; Down selects the long bot, whose last session opens.
    IdleWatch watch(program.pid());
    program.pinger().begin();
    const long long openStarted = monotonicMs();
    program.user().tapKey("Down");
    if (!waitFor([&] { return program.title().startsWith(kLongBotName); }, 60000, &watch)) {
        std::fprintf(
            stderr, "the long bot was not selected (the window reads \"%s\")\n", qPrintable(program.title()));
        return false;
    }
    waitFor([&] { return watch.idle(); }, kLongestWaitMs, &watch);
    const long long openStall = program.pinger().end();
    const long long openMs = watch.lastBusy() - openStarted;
    const double opened = program.peakMb();

    StoreReader store(home.storeFile());
    if (!program.typeIntoComposer(kSessionPrompt))
        return false;
    const Measured sent = sendAndWait(program, store, kSessionPrompt, length);
    if (sent.storedMs < 0)
        return false;
    const double peerOpenMs = number(*peer, "open-ms");
    const double peerSendMs = number(*peer, "stored-ms");
    figures.add("peer-open", peerOpenMs);
    figures.add("peer-stored", peerSendMs);
    figures.add("peer-peak", number(*peer, "peak-mb"));
    figures.add("open", double(openMs));
    figures.add("stored", double(sent.storedMs));
    figures.add("idle", double(sent.idleMs));
    figures.add("started", started);
    figures.add("opened", opened);
    figures.add("open-stall", double(openStall));
    figures.add("send-stall", double(sent.stallMs));
    figures.add("open-ratio", peerOpenMs > 0 ? openMs / peerOpenMs : 0.0);
    figures.add("send-ratio", peerSendMs > 0 ? sent.storedMs / peerSendMs : 0.0);
    figures.add("peak", program.peakMb());
    return true;
}

bool runLongSession(const Program& velmora, ServerThread& server, int runs)
{
    server.setScript(FakeChatCompletionsServer::eventStream(kShortAnswer));
    const qsizetype length = kShortAnswer.join(QString()).size();
    Home seed;
    if (!runPart(seed, { QStringLiteral("populate-session"), server.baseURL(), server.websiteURL() }))
        return false;
    Figures f;
    for (int run = 0; run < runs; ++run) {
        if (!longSessionOnce(velmora, seed, length, f))
            return false;
    }
    std::printf("long-session: %d bots on %d instances, one session of %d exchanges (%.0f MB of text), %s\n",
        kSessionBots, kSessionInstances, kSessionExchanges, 2.0 * kSessionExchanges * kSessionTextBytes / 1e6,
        runsText(runs).constData());
    std::printf("long-session-peer: history loaded in %s ms, send stored after %s ms, peak %s MB\n",
        f.text("peer-open").constData(), f.text("peer-stored").constData(), f.text("peer-peak").constData());
    std::printf("long-session-app: idle again %s ms after the open; send stored after %s ms, idle again "
                "after %s ms; peak %s MB after start, %s MB after the open\n",
        f.text("open").constData(), f.text("stored").constData(), f.text("idle").constData(),
        f.text("started").constData(), f.text("opened").constData());
    std::printf("long-session-app-open-stall-ms: %s (goal <= 300)\n", f.text("open-stall").constData());
    std::printf("long-session-app-send-stall-ms: %s (goal <= 500)\n", f.text("send-stall").constData());
    std::printf("long-session-app-open-total-ratio: %s (until idle, against the peer's load)\n",
        f.text("open-ratio", 2).constData());
    std::printf(
        "long-session-app-send-total-ratio: %s (until stored)\n", f.text("send-ratio", 2).constData());
    std::printf("long-session-app-peak-mb: %s\n", f.text("peak").constData());
    std::fflush(stdout);
    return true;
}

// What a quit left: the time from Ctrl+Q until the process ended, and the store's files.
struct QuitFigures {
    long long quitMs = -1;
    int status = -1;
    qint64 dataFileBytes = 0;
    qint64 logBytes = 0;
    qint64 bots = 0; // in the store, log included
    qint64 botsAlone = 0; // in the data file copied alone
    qint64 exchanges = 0;
    qint64 exchangesAlone = 0;
};

// Presses Ctrl+Q in the program's window and waits for the process to end.
std::optional<QuitFigures> quitAndLook(RunningProgram& program, const Home& home)
{
    QuitFigures figures;
    const long long pressed = monotonicMs();
    program.user().tapKey("q", true);
    figures.status = program.waitForEnd(kLongestWaitMs);
    if (figures.status < 0) {
        std::fprintf(stderr, "the program did not end after Ctrl+Q\n");
        return std::nullopt;
    }
    figures.quitMs = monotonicMs() - pressed;
    const QString file = home.storeFile();
    figures.dataFileBytes = QFileInfo(file).size();
    figures.logBytes = test::logSize(file);
    QTemporaryDir folder;
    const QString alone = test::copyDataFileAlone(file, folder.path());
    figures.botsAlone = test::rowsInFile(alone, "GPTConversation");
    figures.exchangesAlone = test::rowsInFile(alone, "GPTAnswer");
    // Read on a copy with its log too: opening the store itself would fold its log.
    QTemporaryDir whole;
    const QString copy = whole.path() + QStringLiteral("/dazedoru.sqlite");
    for (const char* suffix : { "", "-wal" })
        QFile::copy(file + QLatin1String(suffix), copy + QLatin1String(suffix));
    figures.bots = test::rowsInFile(copy, "GPTConversation");
    figures.exchanges = test::rowsInFile(copy, "GPTAnswer");
    return figures;
}

void printQuit(const char* name, const QByteArray& what, const QuitFigures& f)
{
    std::printf("quit-%s: %s: ended %lld ms after Ctrl+Q with status %d; data file %lld KiB, log %lld KiB; "
                "the data file alone holds %lld of %lld bots and %lld of %lld exchanges\n",
        name, what.constData(), f.quitMs, f.status, f.dataFileBytes / 1024, f.logBytes / 1024, f.botsAlone,
        f.bots, f.exchangesAlone, f.exchanges);
}

// A first start; a start that writes a long answer and quits at once; one that writes a long answer and
// a one-word exchange and quits once idle; and a start that only reads that store: each ended with
// Ctrl+Q.
bool runQuit(const Program& velmora, ServerThread& server, const QString& externalURL, int answerMb, int runs)
{
    {
        Home home;
        if (!runPart(home, { QStringLiteral("populate-first-start"), server.baseURL(), server.websiteURL() }))
            return false;
        RunningProgram program(velmora, home);
        if (!program.comeUp())
            return false;
        const auto first = quitAndLook(program, home);
        if (!first)
            return false;
        printQuit("first-start", "a first start, the built-in bots seeded", *first);
    }
    AnswerSource source { server, externalURL, nullptr, {} };
    const qsizetype length = qsizetype(answerMb) * 1024 * 1024;
    const QByteArray answer = "an answer of " + QByteArray::number(answerMb) + " MB";
    {
        // Ctrl+Q as soon as the long answer is stored: its log is still to be folded.
        source.prepare(kShapes[0], answerMb);
        Home home;
        if (!runPart(home, { QStringLiteral("populate-answer"), source.baseURL(), server.websiteURL() }))
            return false;
        RunningProgram program(velmora, home);
        if (!program.comeUp() || !program.typeIntoComposer(kAnswerPrompt))
            return false;
        StoreReader store(home.storeFile());
        if (sendAndWait(program, store, kAnswerPrompt, length, false).storedMs < 0)
            return false;
        const auto atOnce = quitAndLook(program, home);
        if (!atOnce)
            return false;
        printQuit("right-after-answer", answer + ", Ctrl+Q as soon as it is stored", *atOnce);
    }
    source.prepare(kShapes[0], answerMb);
    Home home;
    if (!runPart(home, { QStringLiteral("populate-answer"), source.baseURL(), server.websiteURL() }))
        return false;
    {
        RunningProgram program(velmora, home);
        if (!program.comeUp() || !program.typeIntoComposer(kAnswerPrompt))
            return false;
        StoreReader store(home.storeFile());
        if (sendAndWait(program, store, kAnswerPrompt, length).storedMs < 0)
            return false;
        server.setScript(FakeChatCompletionsServer::eventStream(kOneWordAnswer));
        if (!program.typeIntoComposer(kSecondPrompt)
            || sendAndWait(program, store, kSecondPrompt, kOneWordAnswer.join(QString()).size()).storedMs < 0)
            return false;
        const auto quit = quitAndLook(program, home);
        if (!quit)
            return false;
        printQuit("after-answer", answer + ", then a one-word exchange, Ctrl+Q once idle", *quit);
    }
    RunningProgram program(velmora, home);
    if (!program.comeUp())
        return false;
    const auto reread = quitAndLook(program, home);
    if (!reread)
        return false;
    printQuit("after-reading", "a start that only read that store", *reread);
    std::fflush(stdout);
    // Ctrl+Q 3 s after a start that only reads that store, whatever the start still does then: how long
    // the quit takes, and how much processor time the start took in its first 2 s.
    std::vector<long long> quitMs;
    std::vector<long long> processorMs;
    QByteArray statuses;
    for (int run = 0; run < runs; ++run) {
        const long long launched = monotonicMs();
        RunningProgram soon(velmora, home);
        if (!soon.comeUp(false))
            return false;
        waitFor([&] { return monotonicMs() - launched >= 2000; }, 5000);
        processorMs.push_back(cpuMs(soon.pid()));
        waitFor([&] { return monotonicMs() - launched >= 3000; }, 5000);
        const auto quit = quitAndLook(soon, home);
        if (!quit)
            return false;
        quitMs.push_back(quit->quitMs);
        statuses += ' ' + QByteArray::number(quit->status);
    }
    std::sort(quitMs.begin(), quitMs.end());
    std::sort(processorMs.begin(), processorMs.end());
    std::printf("quit-soon-after-reading: Ctrl+Q 3 s after a start that only read that store: ended %lld ms "
                "after it (median; %lld–%lld) with status%s; the start took %lld ms of processor time in its "
                "first 2 s (median; %lld–%lld)\n",
        quitMs[quitMs.size() / 2], quitMs.front(), quitMs.back(), statuses.constData(),
        processorMs[processorMs.size() / 2], processorMs.front(), processorMs.back());
    std::fflush(stdout);
    return true;
}

// A slow disk: every write to the data file takes `writeMs` more, every sync of the data file or its log
// `syncMs` more (SlowDataFile.cpp).
struct SlowDisk {
    int writeMs = 0;
    int syncMs = 0;
    // Every file under HOME syncs that slowly, not only the store's.
    bool wholeHome = false;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment slow;
        slow.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VELMORA_BENCH_SLOW_DATA_FILE));
        slow.insert(QStringLiteral("VELMORA_BENCH_DATA_FILE_WRITE_MS"), QString::number(writeMs));
        slow.insert(QStringLiteral("VELMORA_BENCH_SYNC_MS"), QString::number(syncMs));
        if (wholeHome)
            slow.insert(QStringLiteral("VELMORA_BENCH_SYNC_WHOLE_HOME"), QStringLiteral("1"));
        return slow;
    }
    QByteArray text() const
    {
        if (syncMs == 0)
            return "the data file's writes at " + QByteArray::number(writeMs) + " ms";
        return (wholeHome ? "syncs of every file of the home at " : "syncs of the data file and its log at ")
            + QByteArray::number(syncMs) + " ms, writes "
            + (writeMs == 0 ? QByteArray("at once") : "at " + QByteArray::number(writeMs) + " ms");
    }
};

// The program's last line about the store, or "nothing".
QByteArray storeLine(const Home& home)
{
    QFile log(home.path() + QStringLiteral("/velmora.log"));
    QByteArray said = "nothing";
    if (log.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : log.readAll().split('\n')) {
            if (line.startsWith("[STORE]"))
                said = line;
        }
    }
    return said;
}

// One slow disk of quit-slow-disk, each log size in turn.
bool runQuitOnSlowDisk(
    const Program& velmora, ServerThread& server, const std::vector<int>& logMbs, const SlowDisk& disk)
{
    const QProcessEnvironment slow = disk.environment();
    for (const int mb : logMbs) {
        Home home;
        if (!runPart(home,
                { QStringLiteral("populate-long-log"), server.baseURL(), server.websiteURL(),
                    QString::number(mb) }))
            return false;
        const qint64 logBefore = test::logSize(home.storeFile());
        const long long started = monotonicMs();
        {
            RunningProgram program(velmora, home, slow);
            if (!program.comeUp())
                return false;
            waitFor([&] { return monotonicMs() - started >= 4000; }, 10000);
            const auto quit = quitAndLook(program, home);
            if (!quit)
                return false;
            QFile errors(home.path() + QStringLiteral("/velmora.err"));
            QByteArray lost;
            if (errors.open(QIODevice::ReadOnly)) {
                for (const QByteArray& line : errors.readAll().split('\n')) {
                    if (line.startsWith("velmora:"))
                        lost = line;
                }
            }
            QTemporaryDir folder;
            const QString alone = test::copyDataFileAlone(home.storeFile(), folder.path());
            std::printf(
                "quit-slow-disk-%d: a start that only read a log of %lld KiB, %s, Ctrl+Q after 4 s: "
                "ended %lld ms after Ctrl+Q with status %d%s%s; log %lld KiB; the data file alone holds "
                "%lld of %lld bots (integrity: %s); the program said: %s\n",
                mb, logBefore / 1024, disk.text().constData(), quit->quitMs, quit->status,
                lost.isEmpty() ? "" : ", saying: ", lost.constData(), quit->logBytes / 1024, quit->botsAlone,
                quit->bots, qPrintable(test::integrityOf(alone).section(QLatin1Char('\n'), 0, 0)),
                storeLine(home).constData());
        }
        RunningProgram next(velmora, home);
        const long long restarted = monotonicMs();
        if (!next.comeUp())
            return false;
        waitFor([&] { return test::logSize(home.storeFile()) <= 4 * 1024 * 1024; }, kLongestWaitMs);
        const long long foldedMs = monotonicMs() - restarted;
        const qint64 logAfterFold = test::logSize(home.storeFile());
        const auto quit = quitAndLook(next, home);
        if (!quit)
            return false;
        std::printf(
            "quit-slow-disk-%d-next-start: on a normal disk: the log at %lld KiB %lld ms after the start; "
            "Ctrl+Q: ended %lld ms after it with status %d; log %lld KiB; the data file alone holds %lld of "
            "%lld bots\n",
            mb, logAfterFold / 1024, foldedMs, quit->quitMs, quit->status, quit->logBytes / 1024,
            quit->botsAlone, quit->bots);
        std::fflush(stdout);
    }
    return true;
}

// The program starts on a store whose log the last run's end left long (it only reads), on a slow disk;
// Ctrl+Q 4 s after the start, while the start's fold copies or syncs: how long the quit takes, its
// status, what it printed of the store, and what the data file alone and with its log then hold. Then the
// next start, on a normal disk: how long until it has folded the log and emptied it, and what the data
// file alone holds once it quits.
bool runQuitSlowDisk(const Program& velmora, ServerThread& server, const std::vector<int>& logMbs,
    const std::vector<SlowDisk>& disks)
{
    for (const SlowDisk& disk : disks) {
        if (!runQuitOnSlowDisk(velmora, server, logMbs, disk))
            return false;
    }
    return true;
}

// --- slow-sync -------------------------------------------------------------------------------------------

// The steps of slow-sync, in their order.
const char* const kSlowSyncSteps[] = { "start", "first-message", "long-answer", "its-fold", "next-message",
    "bot-made", "bot-edited", "bot-deleted", "session-deleted", "setting-changed", "quit" };

// Runs `action`, then waits (pinging all along) until `done` holds and the program is idle again: the
// longest time the window did not answer meanwhile, or -1 when `done` never came.
long long stepStall(RunningProgram& program, const char* name, const std::function<bool()>& action,
    const std::function<bool()>& done)
{
    IdleWatch watch(program.pid());
    program.pinger().begin();
    if (!action()) {
        std::fprintf(stderr, "slow-sync: the step %s could not be taken\n", name);
        return -1;
    }
    if (!waitFor(done, kLongestWaitMs, &watch)) {
        std::fprintf(stderr, "slow-sync: the step %s did not come to its end; the program said last:\n%s\n",
            name, program.sendLog().constData());
        return -1;
    }
    waitFor([&] { return watch.idle(); }, kLongestWaitMs, &watch);
    return program.pinger().end();
}

// One run of slow-sync: a start on the slow disk and every step after it; each step's longest stall into
// `figures`, under its name.
bool slowSyncOnce(
    const Program& velmora, ServerThread& server, int answerMb, const SlowDisk& disk, Figures& figures)
{
    Home home;
    if (!runPart(home, { QStringLiteral("populate-answer"), server.baseURL(), server.websiteURL() }))
        return false;
    const long long launched = monotonicMs();
    RunningProgram program(velmora, home, disk.environment());
    program.pingEvery(20);
    // The start: until the window answers and has the keyboard, then until the program is idle.
    if (!program.comeUp(false))
        return false;
    figures.add("window-up", double(monotonicMs() - launched));
    long long stall = program.pinger().end();
    {
        // Until idle, and until the start's fold of what the last run left in the log is over: the data
        // file not written for a sync and more (the fold copies the log into it, then syncs it). The
        // first message then meets a log that starts over.
        const QString dataFile = home.storeFile();
        const auto quietSince = [&] {
            const long long written = QFileInfo(dataFile).lastModified().toMSecsSinceEpoch();
            return QDateTime::currentMSecsSinceEpoch() - written;
        };
        const long long launchedAt = QDateTime::currentMSecsSinceEpoch() - (monotonicMs() - launched);
        IdleWatch watch(program.pid());
        program.pinger().begin();
        waitFor(
            [&] {
                return watch.idle()
                    && std::min(quietSince(), QDateTime::currentMSecsSinceEpoch() - launchedAt)
                    >= disk.syncMs + 2000;
            },
            kLongestWaitMs, &watch);
        stall = std::max(stall, program.pinger().end());
    }
    figures.add("start", double(stall));

    StoreReader store(home.storeFile());
    auto& user = program.user();
    const auto geometry = [&] { return user.geometry(program.window()).value_or(bench::WindowGeometry {}); };
    const auto stored = [&](const QString& prompt, qsizetype length, long long afterRow) {
        return
            [&store, prompt, length, afterRow] { return store.responseLength(prompt, afterRow) >= length; };
    };
    const auto send = [&](const QString& prompt) {
        return [&program, prompt] {
            if (!program.typeIntoComposer(prompt))
                return false;
            program.user().tapKey("Return", true);
            return true;
        };
    };
    const qsizetype oneWord = kOneWordAnswer.join(QString()).size();

    server.setScript(FakeChatCompletionsServer::eventStream(kOneWordAnswer));
    long long afterRow = store.lastAnswerRow();
    figures.add("first-message",
        double(stepStall(
            program, "first-message", send(kSessionPrompt), stored(kSessionPrompt, oneWord, afterRow))));

    const qsizetype length = qsizetype(answerMb) * 1024 * 1024;
    server.setScript(answerScript(proseLines(length, kAnswerPiece), kAnswerPiece, 1));
    afterRow = store.lastAnswerRow();
    figures.add("long-answer",
        double(
            stepStall(program, "long-answer", send(kAnswerPrompt), stored(kAnswerPrompt, length, afterRow))));
    // The fold the long answer's commit asked for: the log folded into the data file and emptied.
    figures.add("its-fold",
        double(stepStall(
            program, "its-fold", [] { return true; }, [&] { return test::logSize(home.storeFile()) == 0; })));

    server.setScript(FakeChatCompletionsServer::eventStream(kOneWordAnswer));
    afterRow = store.lastAnswerRow();
    figures.add("next-message",
        double(stepStall(
            program, "next-message", send(kSecondPrompt), stored(kSecondPrompt, oneWord, afterRow))));

    // A bot made from the bot list's + menu ("New Blank Bot"), edited in its editor (Ctrl+I: its name,
    // then Return, which is Done) and deleted from the list's menu (Shift+F10).
    const long long bots = store.number("SELECT COUNT(*) FROM GPTConversation");
    figures.add("bot-made",
        double(stepStall(
            program, "bot-made",
            [&] {
                const auto g = geometry();
                user.click(g.x + 305, g.y + 54);
                if (!program.pinger().catchUp(60000))
                    return false;
                user.tapKey("Down");
                user.tapKey("Return");
                return true;
            },
            [&] { return store.number("SELECT COUNT(*) FROM GPTConversation") == bots + 1; })));
    figures.add("bot-edited",
        double(stepStall(
            program, "bot-edited",
            [&] {
                user.tapKey("i", true);
                std::optional<unsigned long> editor;
                if (!waitFor(
                        [&] {
                            return (editor = user.findWindowTitled(program.pid(), QStringLiteral("Edit Bot")))
                                && true;
                        },
                        60000))
                    return false;
                const auto g = user.geometry(*editor).value_or(bench::WindowGeometry {});
                // The name field, the second row of the editor.
                user.click(g.x + g.width * 6 / 10, g.y + 81);
                if (!program.pinger().catchUp(60000))
                    return false;
                user.tapKey("a", true);
                user.type(QStringLiteral("edited bot"));
                user.tapKey("Return");
                return true;
            },
            [&] {
                return store.number("SELECT COUNT(*) FROM GPTConversation WHERE name_ = 'edited bot'") == 1
                    && !user.findWindowTitled(program.pid(), QStringLiteral("Edit Bot"));
            })));
    figures.add("bot-deleted",
        double(stepStall(
            program, "bot-deleted",
            [&] {
                const auto g = geometry();
                // The new bot is the first row, and the one chosen.
                user.click(g.x + 60, g.y + 85);
                if (!program.pinger().catchUp(60000))
                    return false;
                user.tapKey("F10", false, true);
                if (!program.pinger().catchUp(60000))
                    return false;
                user.tapKey("Down");
                user.tapKey("Return");
                return true;
            },
            [&] { return store.number("SELECT COUNT(*) FROM GPTConversation") == bots; })));

    // Back to the bot of the exchanges (now the first row again), whose one session is deleted from its
    // chip's menu, confirmed in the box that asks.
    const long long session = store.number("SELECT MAX(Z_PK) FROM GPTSession");
    figures.add("session-deleted",
        double(stepStall(
            program, "session-deleted",
            [&] {
                const auto g = geometry();
                user.click(g.x + 60, g.y + 85);
                if (!program.pinger().catchUp(60000))
                    return false;
                user.click(g.x + 364, g.y + 62, 3);
                if (!program.pinger().catchUp(60000))
                    return false;
                user.tapKey("Up");
                user.tapKey("Return");
                if (!waitFor(
                        [&] {
                            return user.findWindowTitled(program.pid(), QStringLiteral("Delete")).has_value();
                        },
                        60000))
                    return false;
                user.tapKey("Tab", false, true);
                user.tapKey("space");
                return true;
            },
            [&] {
                return store.number(qPrintable(
                           QStringLiteral("SELECT COUNT(*) FROM GPTSession WHERE Z_PK = %1").arg(session)))
                    == 0;
            })));

    // A setting: Launch at login, in the settings (Ctrl+,), which writes the autostart entry; Escape
    // closes them.
    const QString autostart = home.path() + QStringLiteral("/config/autostart/velmora.desktop");
    figures.add("setting-changed",
        double(stepStall(
            program, "setting-changed",
            [&] {
                user.tapKey("comma", true);
                std::optional<unsigned long> settings;
                if (!waitFor(
                        [&] {
                            return (settings
                                       = user.findWindowTitled(program.pid(), QStringLiteral("Settings")))
                                && true;
                        },
                        60000))
                    return false;
                const auto g = user.geometry(*settings).value_or(bench::WindowGeometry {});
                user.click(g.x + 187, g.y + 150);
                if (!program.pinger().catchUp(60000))
                    return false;
                user.tapKey("Escape");
                return true;
            },
            [&] {
                return QFileInfo::exists(autostart)
                    && !user.findWindowTitled(program.pid(), QStringLiteral("Settings"));
            })));

    // The quit: the window answers no ping from Ctrl+Q on; the time until the process ended.
    program.pinger().begin();
    const long long pressed = monotonicMs();
    user.tapKey("q", true);
    const int status = program.waitForEnd(kLongestWaitMs);
    if (status < 0)
        std::fprintf(
            stderr, "slow-sync: the program did not end within %d s of Ctrl+Q\n", kLongestWaitMs / 1000);
    figures.add("quit", double(monotonicMs() - pressed));
    figures.add("quit-status", double(status));
    return true;
}

// On each disk (writes land at once, syncs take long: a USB stick, a network home), the window pinged every
// 20 ms through a start, the first message, a long answer and its fold, the next message, a bot made,
// edited and deleted, a session deleted, a setting changed and the quit: the longest time it did not
// answer at each step.
bool runSlowSync(
    const Program& velmora, ServerThread& server, int answerMb, const std::vector<SlowDisk>& disks, int runs)
{
    for (const SlowDisk& disk : disks) {
        Figures figures;
        for (int run = 0; run < runs; ++run) {
            if (!slowSyncOnce(velmora, server, answerMb, disk, figures))
                return false;
        }
        std::printf("slow-sync: %s, an answer of %d MB; %s:\n", disk.text().constData(), answerMb,
            runsText(runs).constData());
        std::printf("slow-sync-window-up: %s ms from the launch until the window answered\n",
            figures.text("window-up").constData());
        for (const char* step : kSlowSyncSteps) {
            if (qstrcmp(step, "quit") == 0)
                std::printf("slow-sync-quit: no answer from Ctrl+Q until the process ended %s ms later "
                            "(status %s; -1: "
                            "not ended)\n",
                    figures.text("quit").constData(), figures.text("quit-status").constData());
            else
                std::printf(
                    "slow-sync-%s: the window's longest stall %s ms\n", step, figures.text(step).constData());
        }
        std::fflush(stdout);
    }
    return true;
}

// A later start of the program (a user clicking its launcher): how it ended, how long it took from its
// start until it had handed its arguments over and ended, and how long until its toolkit was up, from
// when on it hands over.
struct LaterStart {
    int status = -1;
    long long ms = -1;
    long long toolkitMs = -1;
    long long handedOverMs = -1;
};

long long median(std::vector<long long> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// "N later starts took M ms (median; LOW–HIGH), their toolkit up after T ms and handed over after H ms
// (medians), ended with STATUS...".
QByteArray describeLaterStarts(const std::vector<LaterStart>& starts)
{
    if (starts.empty())
        return "no later start";
    std::vector<long long> times;
    std::vector<long long> toolkit;
    std::vector<long long> handedOver;
    QByteArray statuses;
    for (const LaterStart& start : starts) {
        times.push_back(start.ms);
        toolkit.push_back(start.toolkitMs);
        handedOver.push_back(start.handedOverMs);
        statuses += ' ' + QByteArray::number(start.status);
    }
    return QByteArray::number(qsizetype(starts.size())) + " later starts took "
        + QByteArray::number(median(times)) + " ms (median; "
        + QByteArray::number(*std::min_element(times.begin(), times.end())) + "–"
        + QByteArray::number(*std::max_element(times.begin(), times.end())) + "), their toolkit up after "
        + QByteArray::number(median(toolkit)) + " ms and handed over after "
        + QByteArray::number(median(handedOver)) + " ms (medians), ended with" + statuses;
}

// Starts the program again in the home of `environment` and waits until that start has ended.
LaterStart startAgain(const Program& velmora, QProcessEnvironment environment)
{
    QProcess later;
    environment.insert(QStringLiteral("VELMORA_REPORT_FIRST_PAINT"), QStringLiteral("1"));
    later.setProcessEnvironment(environment);
    later.setStandardErrorFile(QProcess::nullDevice());
    const long long started = monotonicMs();
    later.start(velmora.path, {});
    LaterStart start;
    if (!later.waitForFinished(60000)) {
        later.kill();
        later.waitForFinished(5000);
    } else if (later.exitStatus() == QProcess::NormalExit) {
        start.status = later.exitCode();
    }
    start.ms = monotonicMs() - started;
    for (const QByteArray& line : later.readAllStandardOutput().split('\n')) {
        if (line.startsWith("phase-ns: toolkit "))
            start.toolkitMs = line.mid(18).toLongLong() / 1000000 - started;
        else if (line.startsWith("phase-ns: handed-over "))
            start.handedOverMs = line.mid(22).toLongLong() / 1000000 - started;
    }
    return start;
}

// An answer of ANSWER_MB (50 by default) streams in and is stored while other programs open the store:
// the sqlite3 shell reads it every 0.25 s, and the program is started again every 2 s (a user clicking
// its launcher: the later start reads the store ahead before it knows that it hands over). What became
// of the program and of the answer, of the readings and of the later starts (how long each took to hand
// over, against those made once the program is idle again), and the program's locks on the log's index
// (by which the others know that the store is in use) once the answer is stored. Then, RUNS times, the
// program starts on a store whose log the last run left (ANSWER_MB), and is started again one start
// after the other from its first paint on while its start folds that log: how long those later starts
// took.
bool runOutsideReaders(const Program& velmora, ServerThread& server, int answerMb, int runs)
{
    AnswerSource source { server, {}, nullptr, {} };
    source.prepare(kShapes[0], answerMb);
    Home home;
    if (!runPart(home, { QStringLiteral("populate-answer"), source.baseURL(), server.websiteURL() }))
        return false;
    RunningProgram program(velmora, home);
    if (!program.comeUp() || !program.typeIntoComposer(kAnswerPrompt))
        return false;
    const QString stop = home.path() + QStringLiteral("/stop");
    QProcess readings;
    readings.setProcessEnvironment(home.environment(false));
    readings.start(QStringLiteral("sh"),
        { QStringLiteral("-c"),
            QStringLiteral(
                "n=0; f=0; while [ ! -e \"$1\" ]; do sqlite3 \"$2\" 'SELECT count(*) FROM GPTAnswer' "
                ">/dev/null 2>&1 || f=$((f+1)); n=$((n+1)); sleep 0.25; done; echo \"$n $f\""),
            QStringLiteral("sh"), stop, home.storeFile() });
    // Every 2 s, a later start, on a thread of its own while this one sends and watches.
    std::vector<LaterStart> duringTheAnswer;
    std::atomic<bool> stopStarting { false };
    std::thread starts([&, environment = home.environment(false)] {
        for (;;) {
            for (int slept = 0; slept < 2000 && !stopStarting; slept += 50)
                QThread::msleep(50);
            if (stopStarting)
                return;
            duringTheAnswer.push_back(startAgain(velmora, environment));
        }
    });
    StoreReader store(home.storeFile());
    const qsizetype length = qsizetype(answerMb) * 1024 * 1024;
    const Measured sent = sendAndWait(program, store, kAnswerPrompt, length, false);
    const bool running = program.running();
    const bool locked = test::holdsLockOn(pid_t(program.pid()), home.storeFile() + QStringLiteral("-shm"));
    QFile(stop).open(QIODevice::WriteOnly);
    readings.waitForFinished(120000);
    stopStarting = true;
    starts.join();
    const QList<QByteArray> read = readings.readAllStandardOutput().trimmed().split(' ');
    std::vector<LaterStart> againstIdle;
    if (running) {
        IdleWatch watch(program.pid());
        waitFor([&] { return watch.idle(); }, kLongestWaitMs, &watch);
        for (int i = 0; i < 3; ++i)
            againstIdle.push_back(startAgain(velmora, home.environment(false)));
    }
    int status = -1;
    if (running) {
        program.user().tapKey("q", true);
        status = program.waitForEnd(kLongestWaitMs);
    } else {
        status = program.waitForEnd(1000);
    }
    std::printf(
        "outside-readers: an answer of %d MB %s %lld ms after the send; the program %s, then ended with "
        "status %d; its lock on the log's index %s; the sqlite3 shell read %s times (%s failed)\n"
        "outside-readers-later-starts: during the answer's store, %s; against the idle program, %s\n",
        answerMb, sent.storedMs >= 0 ? "stored" : "NOT stored", sent.storedMs,
        running ? "kept running" : "DIED", status, locked ? "held" : "NOT held", read.value(0).constData(),
        read.value(1).constData(), describeLaterStarts(duringTheAnswer).constData(),
        describeLaterStarts(againstIdle).constData());
    std::fflush(stdout);

    // The start's fold of a long log the last run left: later starts one after the other while it runs.
    std::vector<LaterStart> duringTheFold;
    std::vector<long long> foldedMs;
    for (int run = 0; run < runs; ++run) {
        Home folding;
        if (!runPart(folding,
                { QStringLiteral("populate-long-log"), server.baseURL(), server.websiteURL(),
                    QString::number(answerMb) }))
            return false;
        const long long begun = monotonicMs();
        RunningProgram first(velmora, folding);
        if (!first.painted()) {
            std::fprintf(stderr, "the program did not paint its window\n");
            return false;
        }
        const auto folded = [&] { return test::logSize(folding.storeFile()) <= 4 * 1024 * 1024; };
        // At most a few: a later start that read the store could keep the fold from its end.
        for (int started = 0; started < 8 && !folded(); ++started)
            duringTheFold.push_back(startAgain(velmora, folding.environment(false)));
        foldedMs.push_back(waitFor(folded, 60000) ? monotonicMs() - begun : -1);
    }
    QByteArray folds;
    for (const long long ms : foldedMs)
        folds += ' ' + (ms < 0 ? QByteArray("NOT within 60 s") : QByteArray::number(ms) + " ms");
    std::printf("outside-readers-later-starts: during the start's fold of a log of %d MB (the log folded "
                "after%s), %s\n",
        answerMb, folds.constData(), describeLaterStarts(duringTheFold).constData());
    std::fflush(stdout);
    return sent.storedMs >= 0 && running;
}

// The sqlite3 shell begins a transaction and reads before an answer of ANSWER_MB (50 by default) streams in
// and is stored, and holds the transaction 20 s in all, as a backup or a sync tool that reads long does;
// then it lets go. The fold the answer's commit asked for cannot fold the log past that reader: every 250
// ms for 20 s after it let go, the log's size, and every second what the data file copied alone holds.
bool runHeldReader(const Program& velmora, ServerThread& server, int answerMb)
{
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (shell.isEmpty()) {
        std::fprintf(stderr, "held-reader: no sqlite3 shell\n");
        return false;
    }
    AnswerSource source { server, {}, nullptr, {} };
    source.prepare(kShapes[0], answerMb);
    Home home;
    if (!runPart(home, { QStringLiteral("populate-answer"), source.baseURL(), server.websiteURL() }))
        return false;
    RunningProgram program(velmora, home);
    if (!program.comeUp() || !program.typeIntoComposer(kAnswerPrompt))
        return false;
    QProcess reader;
    reader.setProcessEnvironment(home.environment(false));
    reader.start(shell, { home.storeFile() });
    if (!reader.waitForStarted(10000))
        return false;
    reader.write("BEGIN;\nSELECT 'reading', count(*) FROM GPTAnswer;\n");
    const bool reading = waitFor(
        [&] {
            reader.waitForReadyRead(5);
            return reader.peek(4096).contains("reading");
        },
        30000);
    if (!reading) {
        std::fprintf(stderr, "held-reader: the sqlite3 shell did not read: %s\n",
            reader.readAllStandardError().constData());
        return false;
    }
    const long long began = monotonicMs();
    StoreReader store(home.storeFile());
    const qsizetype length = qsizetype(answerMb) * 1024 * 1024;
    const Measured sent = sendAndWait(program, store, kAnswerPrompt, length, false);
    if (sent.storedMs < 0)
        return false;
    waitFor([&] { return monotonicMs() - began >= 20000; }, 30000);
    const qint64 logHeld = test::logSize(home.storeFile());
    reader.write("COMMIT;\n.quit\n");
    reader.closeWriteChannel();
    reader.waitForFinished(10000);
    const long long letGo = monotonicMs();
    QByteArrayList sizes;
    QByteArrayList alone;
    long long smallMs = -1;
    long long holdsMs = -1;
    QTemporaryDir folder;
    for (int tick = 1; tick <= 80; ++tick) {
        waitFor([&] { return monotonicMs() - letGo >= tick * 250LL; }, 1000);
        const qint64 log = test::logSize(home.storeFile());
        if (smallMs < 0 && log <= 4 * 1024 * 1024)
            smallMs = monotonicMs() - letGo;
        if (tick % 4 == 0) {
            sizes << QByteArray::number(log / 1024);
            const qint64 exchanges
                = test::rowsInFile(test::copyDataFileAlone(home.storeFile(), folder.path()), "GPTAnswer");
            if (holdsMs < 0 && exchanges >= 1)
                holdsMs = monotonicMs() - letGo;
            alone << QByteArray::number(exchanges);
        }
    }
    program.user().tapKey("q", true);
    const int status = program.waitForEnd(kLongestWaitMs);
    std::printf(
        "held-reader: an answer of %d MB stored %lld ms after the send while the sqlite3 shell held a "
        "transaction begun before it; the log at %lld KiB as the shell let go 20 s after it began; then, "
        "each second for 20 s, the log at [%s] KiB and the data file alone holding [%s] exchanges; the "
        "log at 4 MiB or less %s, the data file alone holding the answer %s; Ctrl+Q: status %d\n",
        answerMb, sent.storedMs, logHeld / 1024, sizes.join(' ').constData(), alone.join(' ').constData(),
        smallMs < 0 ? "never" : QByteArray("after " + QByteArray::number(smallMs) + " ms").constData(),
        holdsMs < 0 ? "never" : QByteArray("after " + QByteArray::number(holdsMs) + " ms").constData(),
        status);
    std::fflush(stdout);
    return true;
}

// Figures of `values` as "M ms (LOW–HIGH)": the median with the smallest and largest; "none" when empty.
QByteArray msRange(std::vector<long long> values)
{
    if (values.empty())
        return "none";
    std::sort(values.begin(), values.end());
    return QByteArray::number(values[values.size() / 2]) + " ms (" + QByteArray::number(values.front()) + "–"
        + QByteArray::number(values.back()) + ")";
}

// RUNS starts on a store whose newest exchange, in the session the chat opens on, is an answer of
// `answerMb`: the first paint and the longest stall until idle; Ctrl+Q 1 s after the first paint; a
// later start as soon as the first start painted.
bool runLongStart(const Program& velmora, ServerThread& server, int answerMb, int runs)
{
    Home home;
    if (!runPart(home,
            { QStringLiteral("populate-long-start"), server.baseURL(), server.websiteURL(),
                QString::number(answerMb) }))
        return false;
    std::vector<long long> paintMs;
    std::vector<long long> stallMs;
    std::vector<long long> idleMs;
    std::vector<long long> quitMs;
    QByteArray quitStatuses;
    std::vector<LaterStart> laterStarts;
    for (int run = 0; run < runs; ++run) {
        {
            // The window pinged from the moment it is listed (before its first paint, should the start
            // still work on the main thread then) until the program is idle.
            const long long launched = monotonicMs();
            RunningProgram program(velmora, home);
            if (!program.watchWindow(kLongestWaitMs))
                return false;
            program.pinger().begin();
            if (!program.painted())
                return false;
            IdleWatch watch(program.pid());
            waitFor([&] { return watch.idle(); }, kLongestWaitMs, &watch);
            stallMs.push_back(program.pinger().end());
            paintMs.push_back(program.firstPaintMs() - launched);
            idleMs.push_back(watch.lastBusy() - launched);
        }
        {
            // Ctrl+Q 1 s after the first paint, whatever the start still does then.
            RunningProgram program(velmora, home);
            if (!program.painted() || !program.watchWindow())
                return false;
            const long long painted = program.firstPaintMs();
            if (!waitFor([&] { return program.hasInputFocus(); }, 20000)) {
                std::fprintf(stderr, "the program's window did not take the keyboard\n");
                return false;
            }
            waitFor([&] { return monotonicMs() - painted >= 1000; }, 5000);
            const auto quit = quitAndLook(program, home);
            if (!quit)
                return false;
            quitMs.push_back(quit->quitMs);
            quitStatuses += ' ' + QByteArray::number(quit->status);
        }
        {
            // A later start as soon as the first one painted: it hands its arguments over.
            RunningProgram program(velmora, home);
            if (!program.painted())
                return false;
            laterStarts.push_back(startAgain(velmora, home.environment(false)));
            IdleWatch watch(program.pid());
            waitFor([&] { return watch.idle(); }, kLongestWaitMs, &watch);
        }
    }
    std::printf("long-start: a store whose newest exchange is an answer of %d MB, in the session the chat "
                "opens on, %s\n",
        answerMb, runsText(runs).constData());
    std::printf("long-start-first-paint: %s after the launch\n", msRange(paintMs).constData());
    std::printf("long-start-stall-ms: %s, from the moment the window is listed until the program is idle "
                "(idle after %s)\n",
        msRange(stallMs).constData(), msRange(idleMs).constData());
    std::printf("long-start-quit: Ctrl+Q 1 s after the first paint: ended after %s with status%s\n",
        msRange(quitMs).constData(), quitStatuses.constData());
    std::printf("long-start-later-start: a later start as soon as the first one painted: %s\n",
        describeLaterStarts(laterStarts).constData());
    std::fflush(stdout);
    return true;
}

// After the largest answer, each kind of second answer; a long one after an answer of 30 MB as well,
// for the peak memory of two such answers in one session, and a third below two of 30 MB (of the
// largest when 30 is not among the sizes). `only`: the kinds named by --case, empty for all.
std::vector<std::pair<SecondAnswer, int>> secondAnswerCases(
    const std::vector<int>& answerMbs, const QStringList& only)
{
    const int largest = answerMbs.back();
    const bool with30 = std::find(answerMbs.begin(), answerMbs.end(), 30) != answerMbs.end();
    std::vector<std::pair<SecondAnswer, int>> cases { { SecondAnswer::Short, largest },
        { SecondAnswer::ShortAfterRestart, largest }, { SecondAnswer::Long, largest } };
    if (largest != 30 && with30)
        cases.push_back({ SecondAnswer::Long, 30 });
    cases.push_back({ SecondAnswer::LongThird, with30 ? 30 : largest });
    if (!only.isEmpty())
        std::erase_if(cases,
            [&](const auto& each) { return !only.contains(QLatin1String(secondAnswerName(each.first))); });
    return cases;
}

int usage(const char* self)
{
    std::fprintf(stderr,
        "usage: %s VELMORA [long-answer] [second-answer] [long-session] [huge-error] [quit] [quit-slow-disk] "
        "[outside-readers] [held-reader] [slow-sync] [long-start] [--answer-mb N] [--sync-ms N]... [--sync-whole-home] "
        "[--shape prose|blank|whitespace|short]... [--case long|short|short-after-restart|long-third]... "
        "[--runs N] [--server URL] [--allocator program|glibc|both]\n",
        self);
    return 64;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && qstrcmp(argv[1], "--child") == 0)
        return runChild(QString::fromLocal8Bit(argv[2]), argc, argv);
    if (argc < 2)
        return usage(argv[0]);

    Program velmora { QString::fromLocal8Bit(argv[1]) };
    std::vector<const Allocator*> allocators { &kAllocators[0] };
    QStringList parts;
    std::vector<int> answerMbs = kDefaultAnswerMbs;
    int runs = kDefaultRuns;
    QString serverURL;
    std::vector<const AnswerShape*> shapes;
    QStringList secondCases;
    std::vector<SlowDisk> slowDisks;
    bool wholeHome = false;
    for (int i = 2; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QLatin1String("--answer-mb") && i + 1 < argc) {
            answerMbs = { QString::fromLocal8Bit(argv[++i]).toInt() };
            if (answerMbs.front() < 1)
                return usage(argv[0]);
        } else if (argument == QLatin1String("--sync-ms") && i + 1 < argc) {
            const int syncMs = QString::fromLocal8Bit(argv[++i]).toInt();
            if (syncMs < 1)
                return usage(argv[0]);
            slowDisks.push_back({ 0, syncMs, false });
        } else if (argument == QLatin1String("--sync-whole-home")) {
            wholeHome = true;
        } else if (argument == QLatin1String("--runs") && i + 1 < argc) {
            runs = QString::fromLocal8Bit(argv[++i]).toInt();
            if (runs < 1)
                return usage(argv[0]);
        } else if (argument == QLatin1String("--server") && i + 1 < argc) {
            serverURL = QString::fromLocal8Bit(argv[++i]);
        } else if (argument == QLatin1String("--shape") && i + 1 < argc) {
            const AnswerShape* shape = shapeNamed(QString::fromLocal8Bit(argv[++i]));
            if (!shape)
                return usage(argv[0]);
            shapes.push_back(shape);
        } else if (argument == QLatin1String("--allocator") && i + 1 < argc) {
            const QString which = QString::fromLocal8Bit(argv[++i]);
            if (which == QLatin1String("both"))
                allocators = { &kAllocators[0], &kAllocators[1] };
            else if (which == QLatin1String(kAllocators[1].name))
                allocators = { &kAllocators[1] };
            else if (which != QLatin1String(kAllocators[0].name))
                return usage(argv[0]);
            velmora = velmora.with(allocators.front());
        } else if (argument == QLatin1String("--case") && i + 1 < argc) {
            secondCases << QString::fromLocal8Bit(argv[++i]);
            const QStringList known { QStringLiteral("long"), QStringLiteral("short"),
                QStringLiteral("short-after-restart"), QStringLiteral("long-third") };
            if (!known.contains(secondCases.back()))
                return usage(argv[0]);
        } else if (argument == QLatin1String("long-answer") || argument == QLatin1String("second-answer")
            || argument == QLatin1String("long-session") || argument == QLatin1String("huge-error")
            || argument == QLatin1String("quit") || argument == QLatin1String("quit-slow-disk")
            || argument == QLatin1String("outside-readers") || argument == QLatin1String("held-reader")
            || argument == QLatin1String("slow-sync")
            || argument == QLatin1String("long-start")) {
            parts << argument;
        } else {
            return usage(argv[0]);
        }
    }
    for (SlowDisk& disk : slowDisks)
        disk.wholeHome = wholeHome;
    // Cases are those of second-answer: named alone, they run that part alone.
    if (parts.isEmpty() && !secondCases.isEmpty())
        parts = { QStringLiteral("second-answer") };
    if (parts.isEmpty())
        parts = { QStringLiteral("long-answer"), QStringLiteral("second-answer"),
            QStringLiteral("long-session"), QStringLiteral("huge-error") };
    // A server of one's own streams one size, of the text it has: shown as prose.
    if (!serverURL.isEmpty() && answerMbs.size() > 1)
        answerMbs = { answerMbs.back() };
    if (!serverURL.isEmpty())
        shapes = { &kShapes[0] };
    // What follows a long answer is measured below prose unless shapes are named: each case takes
    // several long answers.
    const std::vector<const AnswerShape*> secondShapes
        = shapes.empty() ? std::vector { &kShapes[0] } : shapes;
    if (shapes.empty()) {
        for (const AnswerShape& shape : kShapes)
            shapes.push_back(&shape);
    }
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE")) {
        std::fprintf(
            stderr, "no X display: %s\n", qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE")));
        return 1;
    }

    QCoreApplication app(argc, argv);
    // The program reads its instances' tokens from the Secret Service: an unlocked keyring of its own
    // on a private bus, with accessibility on as a user of the program has it.
    test::KeyringSession* keyring = test::KeyringSession::shared();
    if (!keyring) {
        std::fprintf(stderr, "no keyring: %s\n", qPrintable(test::KeyringSession::failureReason()));
        return 1;
    }
    // The bots' instance has a key, as a working one has.
    const auto stored = keyring->secretTool(
        { QStringLiteral("store"), QStringLiteral("--label=Bench"), QStringLiteral("service"),
            QString::fromLatin1(modelaccess::ProviderStore::kTokenService), QStringLiteral("account"),
            kInstanceId },
        "bench-key");
    if (stored.exitCode != 0) {
        std::fprintf(stderr, "the instance's key could not be stored: %s\n", stored.errors.constData());
        return 1;
    }
    QProcess accessibility;
    accessibility.setStandardOutputFile(QProcess::nullDevice());
    accessibility.start(QStringLiteral("dbus-send"),
        { QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.a11y.Bus"),
            QStringLiteral("/org/a11y/bus"), QStringLiteral("org.freedesktop.DBus.Properties.Set"),
            QStringLiteral("string:org.a11y.Status"), QStringLiteral("string:IsEnabled"),
            QStringLiteral("variant:boolean:true") });
    if (!accessibility.waitForFinished(20000) || accessibility.exitCode() != 0)
        std::fprintf(stderr, "note: the accessibility bus could not be switched on\n");

    ServerThread server;
    bool ok = true;
    for (const QString& part : parts) {
        if (part == QLatin1String("long-answer"))
            ok = runLongAnswer(velmora, allocators, server, serverURL, answerMbs, shapes, runs) && ok;
        else if (part == QLatin1String("second-answer"))
            ok = runSecondAnswer(velmora, allocators, server, serverURL,
                     secondAnswerCases(answerMbs, secondCases), secondShapes, runs)
                && ok;
        else if (part == QLatin1String("long-session"))
            ok = runLongSession(velmora, server, runs) && ok;
        else if (part == QLatin1String("quit"))
            ok = runQuit(velmora, server, serverURL, answerMbs.size() == 1 ? answerMbs.front() : 50, runs)
                && ok;
        else if (part == QLatin1String("outside-readers"))
            ok = runOutsideReaders(velmora, server, answerMbs.size() == 1 ? answerMbs.front() : 50, runs)
                && ok;
        else if (part == QLatin1String("slow-sync"))
            ok = runSlowSync(velmora, server, answerMbs == kDefaultAnswerMbs ? 10 : answerMbs.front(),
                     slowDisks.empty() ? std::vector<SlowDisk> { { 0, 6000, wholeHome } } : slowDisks, runs)
                && ok;
        else if (part == QLatin1String("long-start"))
            ok = runLongStart(velmora, server, answerMbs.size() == 1 ? answerMbs.front() : 60, runs) && ok;
        else if (part == QLatin1String("held-reader"))
            ok = runHeldReader(velmora, server, answerMbs.size() == 1 ? answerMbs.front() : 50) && ok;
        else if (part == QLatin1String("quit-slow-disk"))
            ok = runQuitSlowDisk(velmora, server,
                     answerMbs == kDefaultAnswerMbs ? std::vector<int> { 20, 65 } : answerMbs,
                     slowDisks.empty() ? std::vector<SlowDisk> { { 5, 0, false } } : slowDisks)
                && ok;
        else
            ok = runHugeError(velmora, allocators, server, runs) && ok;
    }
    return ok ? 0 : 1;
}
