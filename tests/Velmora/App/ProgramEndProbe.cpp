// A chat of the program in a process of its own that ends the program's way (the same process-end
// work, the same handling of termination signals):
//   velmora-program-end-probe <chat-completions base URL> [worker-fails | held-write | held-write-bounded
//                             | key-waits]
// It sends "Tell me" to a bot of a custom instance at that URL, prints "streaming" once the first
// piece of the answer is in the chat, "ending" when the program's end begins, runs until its event
// loop ends and prints "network threads <n>" (the network threads still running once the program's
// end is done) and "ended <status>". The store lives under the XDG data folder it is given.
// With "worker-fails", the store's background work is held at its start (it prints "storing" then)
// until the program's end begins, and its save fails: a long answer then reaches the program's end
// on its way to the store.
// With "held-write", that work is held until the end has begun and then until a line "go" comes on
// standard input, and it is written; with "held-write-bounded" it is held for good, and the end's
// bound is two seconds.
// With "key-waits", the instance's key sits behind an unlock prompt nobody answers: it prints
// "waiting for the key" once the send waits for it.
// With "sign-in-held" and "sign-in-lost", the account's cookie jar cannot read its stored list, and a
// sign-in's session cookie is held in memory: it prints "sign-in held" then. The keyring can be read
// again once the end begins ("sign-in-held") or never ("sign-in-lost"); after the end it prints
// "stored cookies: " and what the keyring holds for the jar ("none" for nothing).
// With "sign-out-lost", the keyring holds the account's session cookie and the jar reads it; then
// the account signs out while the keyring takes no save (it does not answer), and the probe prints
// "sign-out held". After the end it prints "stored cookies: " as above.
// With "held-by-another", the end's bound is eight seconds (the test's own connection holds the store
// file's lock meanwhile).
// With "store-in-use", it only opens the store, which the test holds: the report of it is on screen
// (printing "report") until the program ends; the end's bound is ten seconds.
// With "slow-disk", the store's background work is held as with "worker-fails" until the end has
// begun, and then every page it writes takes 4 ms, as on a slow disk: the long answer's write outlasts
// the end's bound of three seconds while it goes on. "slow-disk-limited" takes 10 ms a page, and the
// end's limit is four seconds.
// With "frozen-bus", it only takes a name on the session bus as the program does and prints "on the
// bus"; after the end it prints "ended <status>", lets the name go as the program's objects go, and
// prints "service gone". The end's bound is five seconds.
// With "folding", the answer is written at once, and should its write fill the store's write-ahead
// log enough to have it folded into the data file, that folding is held at its first pages (the probe
// prints "folding") until the end has begun.
// With "held-until-end", the store's background work is held as with "worker-fails" until the end has
// begun, and is then written. "slow-fold" holds it the same way, and from then on every page written
// takes 5 ms (the answer's and the fold's), with the end's bound at three seconds.
// With "slow-start-fold", it only opens the store, on a disk where every page written takes 200 ms: the
// start's fold of what the log holds begins (it prints "folding" once it copies) and would take minutes.
// With "slow-start-log-sync" the pages are written at once but a sync of the log never ends (the fold's
// first step: it prints "folding" as it begins), and with "slow-start-data-file-sync" a sync of the data
// file never ends (the fold's step once it copied every page: "folding" then). Before "ended" these
// print "pages after the end began <n>": the pages written once the program's end had begun.
// With "slow-history", the bot's session holds an answer of 8 MB, and the chat only reads it, as its
// history on a worker, where every page of the store read takes 10 ms (most of a minute for the answer):
// it prints "reading" once that read has begun, and after the end "pages read <n>".

#include "BetterAuth/CookieStorage.h"
#include "BetterAuth/KeychainStorage.h"
#include "Platform/Desktop/ApplicationService.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/ProcessEnd.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/App/ProgramEnd.h"
#include "Velmora/App/StoreFailureDialog.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "tests/fakes/PromptingKeychain.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

using namespace velmora;

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    storage::Defaults::registerAll();
    const QByteArray mode = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    auto keychain = std::make_shared<security::InMemoryKeychain>();
    std::shared_ptr<test::PromptingKeychain> prompting;
    if (mode == "key-waits") {
        prompting = std::make_shared<test::PromptingKeychain>(keychain);
        prompting->setOpen(false);
        // Never let go of: the keyring's thread still waits in it when the process ends.
        static const auto* const kept = new std::shared_ptr<test::PromptingKeychain>(prompting);
        Q_UNUSED(kept);
        security::Keychain::setSharedForTesting(prompting);
    } else {
        security::Keychain::setSharedForTesting(keychain);
    }
    if (mode == "store-in-use") {
        foundation::setEndBoundForTesting(std::chrono::seconds(10));
        app::prepareProgramEnd();
        storage::setStoreOpenFailureHandler(app::reportStoreOpenFailure);
        QTimer shown;
        QObject::connect(&shown, &QTimer::timeout, &shown, [&shown] {
            if (QApplication::activeModalWidget()) {
                shown.stop();
                std::printf("report\n");
                std::fflush(stdout);
            }
        });
        shown.start(5);
        storage::sharedPersistentContainer();
        std::printf("opened\n");
        return 0;
    }
    if (mode == "frozen-bus") {
        foundation::setEndBoundForTesting(std::chrono::seconds(5));
        app::prepareProgramEnd();
        auto service = std::make_unique<desktop::ApplicationService>(QStringLiteral("app.velmora.EndProbe"));
        if (QString error; !service->registerOn(QDBusConnection::sessionBus(), &error)) {
            std::printf("not on the bus: %s\n", qPrintable(error));
            return 5;
        }
        std::printf("on the bus\n");
        std::fflush(stdout);
        const int status = app::endProgram(app.exec());
        std::printf("ended %d\n", status);
        std::fflush(stdout);
        service.reset();
        std::printf("service gone\n");
        std::fflush(stdout);
        return status;
    }
    if (mode == "slow-start-fold" || mode == "slow-start-log-sync" || mode == "slow-start-data-file-sync") {
        static std::atomic<bool> said { false };
        static const auto sayFolding = [] {
            if (!said.exchange(true)) {
                std::printf("folding\n");
                std::fflush(stdout);
            }
        };
        static std::atomic<int> pagesAfterTheEndBegan { 0 };
        if (mode == "slow-start-fold") {
            // In write-ahead logging, only folding the log writes to the data file, which then grows.
            static const QString dataFile = storage::storeFilePath();
            static const qint64 sizeBefore = QFileInfo(dataFile).size();
            store::PersistentContainer::setFileWriteHookForTesting([] {
                if (QFileInfo(dataFile).size() > sizeBefore)
                    sayFolding();
                if (foundation::endHasBegun())
                    ++pagesAfterTheEndBegan;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            });
        } else {
            store::PersistentContainer::setFileWriteHookForTesting([] {
                if (foundation::endHasBegun())
                    ++pagesAfterTheEndBegan;
            });
            static const bool syncedFile = mode == "slow-start-data-file-sync";
            // A disk that stopped answering syncs: the process's end takes the thread that waits.
            store::PersistentContainer::setFileSyncHookForTesting([](bool dataFile) {
                if (dataFile != syncedFile)
                    return;
                sayFolding();
                for (;;)
                    std::this_thread::sleep_for(std::chrono::seconds(1));
            });
        }
        app::prepareProgramEnd();
        storage::sharedPersistentContainer();
        const int status = app::endProgram(app.exec());
        std::printf("pages after the end began %d\n", pagesAfterTheEndBegan.load());
        std::printf("ended %d\n", status);
        std::fflush(stdout);
        return status;
    }
    const QString instance = QStringLiteral("7E57C0DE-0000-4000-8000-000000000001");
    auto& providers = modelaccess::ProviderStore::shared();
    providers.upsert({ instance, QStringLiteral("Local"), QStringLiteral("local-model"),
        QString::fromLocal8Bit(argv[1]), QStringLiteral("openai"), std::nullopt });
    keychain->setStoredValue(modelaccess::ProviderStore::tokenQuery(instance), QByteArray("sk-probe"));

    auto& view = storage::sharedPersistentContainer().viewContext();
    auto bot = storage::GPTConversation::insert(view);
    bot.setUuid_(QUuid::createUuid());
    bot.setName_(QStringLiteral("Helper"));
    bot.setModelSource_(QStringLiteral("instance"));
    bot.setModelInstanceId_(instance);
    bot.setTimestamp_(store::Timestamp::now());
    if (!bot.save())
        return 4;

    if (mode == "slow-history") {
        auto& container = storage::sharedPersistentContainer();
        const auto session = storage::createSession(bot, QStringLiteral("Long"), container);
        const auto answer = storage::GPTAnswer::insert(view);
        answer.setUuid_(QUuid::createUuid());
        answer.setRole_(QStringLiteral("user"));
        answer.setPrompt_(QStringLiteral("Tell me"));
        answer.setResponse_(QStringLiteral("a long answer, read back. ").repeated(8 * 1024 * 1024 / 26));
        answer.setTimestamp_(store::Timestamp::now());
        answer.setSession(session);
        bot.addAnswer(answer);
        // Written on the store writer: in the file once the write came back.
        const QDeadlineTimer writing(60000);
        while (view.hasChanges() && !writing.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (view.hasChanges())
            return 6;
        // Folded now, so that the chat's read is all that reads the store from here on.
        foundation::waitForWorkersForTesting();
        if (container.foldLog(std::chrono::steady_clock::now() + std::chrono::seconds(60))
            != store::LogFold::Whole)
            return 7;
        static std::atomic<int> pagesRead { 0 };
        store::PersistentContainer::setFileReadHookForTesting([] {
            if (!foundation::isOnWorker(foundation::Worker::General))
                return;
            if (++pagesRead == 64) {
                std::printf("reading\n");
                std::fflush(stdout);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        app::prepareProgramEnd();
        const auto chat = std::make_unique<chat::ChatSessionViewModel>(bot);
        const int status = app::endProgram(app.exec());
        std::printf("pages read %d\nended %d\n", pagesRead.load(), status);
        std::fflush(stdout);
        return status;
    }

    static std::atomic<bool> programEnds { false };
    static std::atomic<bool> sent { false };
    static std::atomic<bool> slowDisk { false };
    if (mode == "held-by-another")
        foundation::setEndBoundForTesting(std::chrono::seconds(8));
    const bool slowed = mode == "slow-disk" || mode == "slow-disk-limited" || mode == "slow-fold";
    if (slowed) {
        static const bool limited = mode == "slow-disk-limited";
        static const int pageMs = limited ? 10 : mode == "slow-fold" ? 5 : 4;
        foundation::setEndBoundForTesting(
            std::chrono::seconds(3), limited ? std::chrono::seconds(4) : foundation::kEndLimit);
        store::PersistentContainer::setFileWriteHookForTesting([] {
            if (slowDisk)
                std::this_thread::sleep_for(std::chrono::milliseconds(pageMs));
        });
    }
    if (mode == "folding") {
        // In write-ahead logging, only folding the log writes to the data file, which then grows.
        static const QString dataFile = storage::storeFilePath();
        static const qint64 sizeBefore = QFileInfo(dataFile).size();
        static std::atomic<bool> held { false };
        store::PersistentContainer::setFileWriteHookForTesting([] {
            if (programEnds || held || QFileInfo(dataFile).size() <= sizeBefore)
                return;
            held = true;
            std::printf("folding\n");
            std::fflush(stdout);
            while (!programEnds)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    if (mode == "worker-fails" || mode == "held-write" || mode == "held-write-bounded"
        || mode == "held-until-end" || slowed) {
        if (mode == "held-write-bounded")
            foundation::setEndBoundForTesting(std::chrono::seconds(2));
        // The first background work after the send: the answer's.
        storage::sharedPersistentContainer().setBlockHookForTesting([mode](store::Context& context) {
            if (!sent.exchange(false))
                return;
            if (mode == "worker-fails")
                context.failNextCommitForTesting(QStringLiteral("worker could not write"));
            std::printf("storing\n");
            std::fflush(stdout);
            while (!programEnds)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            slowDisk = true;
            if (mode == "held-write") {
                char line[64];
                while (std::fgets(line, sizeof line, stdin) && std::strcmp(line, "go\n") != 0) { }
            }
            while (mode == "held-write-bounded")
                std::this_thread::sleep_for(std::chrono::seconds(1));
        });
    }
    std::shared_ptr<test::PromptingKeychain> cookieKeychain;
    std::unique_ptr<betterauth::CookieStorage> jar;
    if (mode == "sign-in-held" || mode == "sign-in-lost") {
        cookieKeychain = std::make_shared<test::PromptingKeychain>(keychain);
        cookieKeychain->setReadFailure(security::KeychainStatus::NoAnswer);
        jar = std::make_unique<betterauth::CookieStorage>(std::make_shared<betterauth::KeychainStorage>(
            QStringLiteral("BetterAuth"), std::nullopt, cookieKeychain));
        // Only the end tries again.
        jar->setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
        QObject::connect(jar.get(), &betterauth::CookieStorage::notKeptChanged, jar.get(), [&jar] {
            if (jar->notKept()) {
                std::printf("sign-in held\n");
                std::fflush(stdout);
            }
        });
        jar->setSessionCookie(QStringLiteral("better-auth.session_token=s3cret; Path=/"),
            QUrl(QStringLiteral("https://app.example.com/")));
    }
    std::shared_ptr<security::InMemoryKeychain> accountKeychain = keychain;
    if (mode == "sign-out-lost") {
        accountKeychain = std::make_shared<security::InMemoryKeychain>();
        accountKeychain->setStoredValue(
            { QStringLiteral("BetterAuth"), QString::fromLatin1(betterauth::CookieStorage::kCookieKey), {} },
            QByteArray(R"([{"name":"better-auth.session_token","value":"s3cret","domain":"app.example.com",)"
                       R"("path":"/","isSecure":true,"isHTTPOnly":true}])"));
        jar = std::make_unique<betterauth::CookieStorage>(std::make_shared<betterauth::KeychainStorage>(
            QStringLiteral("BetterAuth"), std::nullopt, accountKeychain));
        jar->setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
        QObject::connect(jar.get(), &betterauth::CookieStorage::notKeptChanged, jar.get(), [&jar] {
            if (jar->notKept()) {
                std::printf("sign-out held\n");
                std::fflush(stdout);
            }
        });
        auto* signOut = new QTimer(jar.get());
        QObject::connect(signOut, &QTimer::timeout, signOut, [&jar, accountKeychain, signOut] {
            if (!jar->isLoaded())
                return;
            signOut->stop();
            accountKeychain->setWriteFailure(security::KeychainStatus::NoAnswer);
            jar->removeCookiesSinceDate(QDateTime::currentDateTimeUtc());
        });
        signOut->start(5);
    }
    // Before the program's own work, which waits for the store's.
    foundation::atProcessEnd([cookieKeychain, mode] {
        std::printf("ending\n");
        std::fflush(stdout);
        programEnds = true;
        if (mode == "sign-in-held")
            cookieKeychain->setReadFailure(std::nullopt);
    });
    app::prepareProgramEnd();
    auto chat = std::make_unique<chat::ChatSessionViewModel>(bot);
    bool asked = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        if (!asked && !chat->isLoading()) {
            asked = true;
            sent = true;
            chat->setInput(QStringLiteral("Tell me"));
            chat->send();
        }
        if (prompting) {
            if (asked && chat->isSending() && prompting->waiting()) {
                poll.stop();
                std::printf("waiting for the key\n");
                std::fflush(stdout);
            }
            return;
        }
        const auto messages = chat->messages()->messages();
        if (asked && messages.size() >= 2 && !messages[1].text.isEmpty()) {
            poll.stop();
            std::printf("streaming\n");
            std::fflush(stdout);
        }
    });
    poll.start(5);
    const int status = app::endProgram(app.exec());
    if (jar) {
        const auto stored = accountKeychain->storedValue(
            { QStringLiteral("BetterAuth"), QString::fromLatin1(betterauth::CookieStorage::kCookieKey), {} });
        std::printf("stored cookies: %s\n", stored ? stored->constData() : "none");
    }
    // Qt names each network access manager's thread so (cut to the fifteen characters a name keeps).
    const auto countNetworkThreads = [] {
        int count = 0;
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QFileInfo& task : tasks.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile name(task.filePath() + QStringLiteral("/comm"));
            if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("QNetworkAccessM"))
                ++count;
        }
        return count;
    };
    // Qt's threads are detached: one whose wait() has returned leaves the list a moment later, once
    // the system has ended it. Waited for, up to a hang.
    int networkThreads = countNetworkThreads();
    for (const QDeadlineTimer hang(10000); networkThreads > 0 && !hang.hasExpired();) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        networkThreads = countNetworkThreads();
    }
    std::printf("network threads %d\n", networkThreads);
    std::printf("ended %d\n", status);
    std::fflush(stdout);
    return status;
}
