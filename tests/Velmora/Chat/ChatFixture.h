#pragma once

#include "BetterAuth/TokenAuth.h"
#include "Platform/Desktop/FakeDesktop.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/ModelAccess/BackendEnvironment.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/Persistence.h"

#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/fakes/FakeServiceServer.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/CapturedStdout.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include <unistd.h>

namespace velmora::test {

// A chat's world on 127.0.0.1: a store in a temporary home, the fake desktop on a virtual clock, the
// account gateway and a custom instance served by one fake chat-completions server, the title
// endpoint by a fake service server, a signed-in account with an in-memory token.
class ChatFixture : public ::testing::Test {
protected:
    static constexpr const char* kInstanceId = "7E57C0DE-0000-4000-8000-000000000001";
    static constexpr const char* kInstanceKey = "sk-check-0123456789";

    void SetUp() override
    {
        storage::resetSharedPersistenceForTesting();
        auto desktop = std::make_unique<desktop::FakeDesktop>();
        fakeDesktop = desktop.get();
        desktop::Desktop::setShared(std::move(desktop));
        security::Keychain::setSharedForTesting(keychain);
        betterauth::TokenAuth::resetSharedForTesting();
        modelaccess::ProviderStore::resetSharedForTesting();
        catalogue = std::make_unique<modelaccess::ModelSelectionManager>(home.cacheHome() + "/none.json");
        modelaccess::ModelSelectionManager::setSharedForTesting(catalogue.get());
        modelaccess::ChatGPTAPI::setFixedBaseURLsForTesting(
            chat.websiteURL(), chat.baseURL(), chat.baseURL());
        foundation::UserDefaults::standard().set(
            QString::fromLatin1(modelaccess::BackendEnvironment::kBaseURLOverrideKey),
            service.baseURL().toString());
        service.setTitleReply(200, R"({"success":true,"data":{"title":"Greeting"}})");
        signIn(QStringLiteral("account-token-abc"));

        auto& providers = modelaccess::ProviderStore::shared();
        providers.upsert({ QString::fromLatin1(kInstanceId), QStringLiteral("Local"),
            QStringLiteral("local-model"), chat.baseURL(), QStringLiteral("openai"), std::nullopt });
        ASSERT_FALSE(::velmora::test::awaitTask(
            providers.storeToken(QString::fromLatin1(kInstanceKey), QString::fromLatin1(kInstanceId))));
        answerWith({ QStringLiteral("Hi"), QStringLiteral(" there"), QStringLiteral("!") });
    }

    void TearDown() override
    {
        // Loads and titles of the chats (deleted ones too) end before the store they use goes.
        EXPECT_TRUE(waitUntil([] { return chat::ChatSessionViewModel::workInFlight() == 0; }));
        modelaccess::ChatGPTAPI::setFixedBaseURLsForTesting({}, {}, {});
        modelaccess::ModelSelectionManager::setSharedForTesting(nullptr);
        modelaccess::ProviderStore::resetSharedForTesting();
        betterauth::TokenAuth::resetSharedForTesting();
        security::Keychain::setSharedForTesting(nullptr);
        storage::resetSharedPersistenceForTesting();
        desktop::Desktop::setShared(nullptr);
    }

    static void signIn(const QString& token)
    {
        const QDateTime created = QDateTime::fromString(QStringLiteral("2025-03-01T10:00:00Z"), Qt::ISODate);
        ::velmora::test::offMainThread([&] {
            betterauth::TokenAuth::shared().save(token,
                { QStringLiteral("u1"), QStringLiteral("a@example.com"), QStringLiteral("Ada"), std::nullopt,
                    true, created, created });
        });
    }

    // The next answers of the server: these pieces, `delayMs` apart, then the end.
    void answerWith(const QStringList& pieces, int delayMs = 0)
    {
        chat.setScript(FakeChatCompletionsServer::eventStream(pieces, delayMs));
    }

    store::Context& view() { return storage::sharedPersistentContainer().viewContext(); }

    // A saved bot: the account gateway by default, or the custom instance.
    storage::GPTConversation makeBot(const QString& name, const QString& source = QStringLiteral("default"),
        const QString& instanceId = {})
    {
        auto bot = storage::GPTConversation::insert(view());
        bot.setUuid_(QUuid::createUuid());
        bot.setName_(name);
        bot.setPrompt_(QStringLiteral("You are ") + name + QLatin1Char('.'));
        bot.setModelSource_(source);
        if (!instanceId.isEmpty())
            bot.setModelInstanceId_(instanceId);
        bot.setWithContext_(true);
        bot.setTimestamp_(store::Timestamp::now());
        EXPECT_TRUE(bot.save());
        return bot;
    }

    // A saved bot whose model is a custom instance on a port where nothing listens: its sends fail
    // with "Connection refused".
    storage::GPTConversation unreachableBot(const QString& name)
    {
        const QString id = QStringLiteral("7E57C0DE-0000-4000-8000-0000000000DE");
        auto& providers = modelaccess::ProviderStore::shared();
        providers.upsert({ id, QStringLiteral("Nowhere"), QStringLiteral("nowhere-model"),
            QStringLiteral("http://127.0.0.1:1/v1"), QStringLiteral("openai"), std::nullopt });
        EXPECT_FALSE(::velmora::test::awaitTask(providers.storeToken(QStringLiteral("sk-nowhere"), id)));
        return makeBot(name, QStringLiteral("instance"), id);
    }

    std::vector<storage::GPTAnswer> answersOf(const storage::GPTConversation& bot)
    {
        return storage::GPTAnswer::fetch(view(),
            { storage::GPTAnswer::kEntityName, storage::Predicates::belongsTo(bot),
                { { QStringLiteral("timestamp_"), true } } });
    }

    // Runs the event loop (real time) until `done` or the time-out; the fake clock moves along, so
    // the views' refresh timers fire too.
    // Generous: a loaded machine (a sanitized build loading the token vocabulary) can take seconds.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            fakeDesktop->clock().advance(std::chrono::milliseconds(5));
            QThread::msleep(1);
        }
        return true;
    }
    void settle(int ms)
    {
        waitUntil([] { return false; }, ms);
    }

    // The sentences of `banner` that `line` says again (a full stop before a blank ends one in English,
    // any full stop in Chinese; the dots of a name such as "org.freedesktop.Secret" end none).
    static QStringList repeatedSentences(const QString& banner, const QString& line)
    {
        QStringList repeated;
        static const QRegularExpression end(QStringLiteral("(?<=\\.)\\s+|(?<=\u3002)"));
        for (QString sentence : banner.split(end, Qt::SkipEmptyParts)) {
            sentence = sentence.trimmed();
            while (sentence.endsWith(QLatin1Char('.')) || sentence.endsWith(QChar(0x3002)))
                sentence.chop(1);
            if (!sentence.isEmpty() && line.contains(sentence))
                repeated << sentence;
        }
        return repeated;
    }

    // A send that the configuration banner refuses: the text waits in the composer, no error is said
    // beside the banner, the line under the composer says it was refused without saying the banner's
    // words again, and nothing goes out or is stored.
    void expectSendRefusedByTheBanner(chat::ChatSessionViewModel& vm, const storage::GPTConversation& bot)
    {
        vm.setInput(QStringLiteral("Hello"));
        vm.send();
        EXPECT_FALSE(vm.isSending());
        EXPECT_EQ(vm.input(), QStringLiteral("Hello"));
        EXPECT_TRUE(vm.error().isEmpty()) << "said twice: " << vm.error().toStdString();
        EXPECT_FALSE(vm.sendRefusal().isEmpty()) << "the refused send was not answered";
        const QStringList repeated = repeatedSentences(vm.configHintText(), vm.sendRefusal());
        EXPECT_TRUE(repeated.isEmpty())
            << "said twice: " << repeated.join(QStringLiteral(" | ")).toStdString();
        EXPECT_EQ(vm.messages()->count(), 0);
        settle(200);
        EXPECT_TRUE(chat.requests().isEmpty());
        EXPECT_TRUE(answersOf(bot).empty());
    }

    // For a worker thread (a store job held by a test): polls `done` without running an event loop.
    static bool pollUntil(const std::function<bool()>& done, int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QThread::msleep(1);
        }
        return true;
    }

    // The messages of the last chat request the server saw.
    QJsonArray lastRequestMessages()
    {
        const auto requests = chat.requests();
        if (requests.isEmpty())
            return {};
        return QJsonDocument::fromJson(requests.last().body)
            .object()
            .value(QStringLiteral("messages"))
            .toArray();
    }

    TempHome home;
    desktop::FakeDesktop* fakeDesktop = nullptr;
    std::shared_ptr<security::InMemoryKeychain> keychain = std::make_shared<security::InMemoryKeychain>();
    std::unique_ptr<modelaccess::ModelSelectionManager> catalogue;
    FakeChatCompletionsServer chat;
    FakeServiceServer service;
};

} // namespace velmora::test
