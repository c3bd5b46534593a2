#include "Velmora/ModelAccess/ChatGPTAPI.h"

#include "BetterAuth/TokenAuth.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Platform/Tokenizer/TokenEncoder.h"
#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/TempHome.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace velmora::modelaccess;
using velmora::test::awaitTask;
using velmora::test::FakeChatCompletionsServer;

// Its own program: the vocabulary is loaded once per process, and this is about the first load.
TEST(FirstSend, TheWindowGoesOnWhileTheVocabularyLoadsForTheFirstSend)
{
    ASSERT_FALSE(velmora::tokenizer::isVocabularyLoaded()) << "nothing may count before this test";
    velmora::test::TempHome home;
    auto keychain = std::make_shared<velmora::security::InMemoryKeychain>();
    velmora::security::Keychain::setSharedForTesting(keychain);
    velmora::betterauth::TokenAuth::resetSharedForTesting();
    FakeChatCompletionsServer server;
    server.setScript(FakeChatCompletionsServer::eventStream({ QStringLiteral("hi") }));

    // The load is held until the test lets it go, as a slow disk or a busy machine holds it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    velmora::tokenizer::setVocabularyLoadHookForTesting([gate] {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
    });

    auto client = ChatGPTAPI::create(QStringLiteral("sk-test"), QStringLiteral("gpt-test"),
        QStringLiteral("You are terse."), 0.5, 4096, true, QStringLiteral("openai"), server.baseURL(), false);
    bool ticked = false;
    QTimer::singleShot(0, [&ticked] { ticked = true; });
    QElapsedTimer held;
    held.start();
    auto send = client->sendMessageStream(QStringLiteral("question"));
    QTRY_VERIFY_WITH_TIMEOUT(ticked, 10000);
    EXPECT_LT(held.elapsed(), 10000) << "the main thread waited for the vocabulary";
    EXPECT_TRUE(server.requests().isEmpty()) << "sent before the tokens were counted";

    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->opened.notify_all();
    }
    const auto stream = awaitTask(std::move(send), std::chrono::seconds(30));
    EXPECT_TRUE(velmora::tokenizer::isVocabularyLoaded());
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 30000);
    // Read to its end: a stream still being fed when the test returns outlives the event loop.
    ASSERT_TRUE(stream);
    QTRY_VERIFY_WITH_TIMEOUT(stream->isFinished(), 30000);

    velmora::tokenizer::setVocabularyLoadHookForTesting({});
    velmora::betterauth::TokenAuth::resetSharedForTesting();
    velmora::security::Keychain::setSharedForTesting(nullptr);
}
