// A chat of the program in a process of its own that ends the program's way (the same process-end
// work, the same handling of termination signals):
//   velmora-program-end-probe <chat-completions base URL> [worker-fails]
// It sends "Tell me" to a bot of a custom instance at that URL, prints "streaming" once the first
// piece of the answer is in the chat, runs until its event loop ends and prints "ended <status>".
// The store lives under the XDG data folder it is given.
// With "worker-fails", the store's background work is held at its start (it prints "storing" then)
// until the program's end begins, and its save fails: a long answer then reaches the program's end
// on its way to the store.

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/ProcessEnd.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/App/ProgramEnd.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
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
    auto keychain = std::make_shared<security::InMemoryKeychain>();
    security::Keychain::setSharedForTesting(keychain);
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

    static std::atomic<bool> programEnds { false };
    static std::atomic<bool> sent { false };
    if (argc > 2 && QByteArray(argv[2]) == "worker-fails") {
        // The first background work after the send: the answer's.
        storage::sharedPersistentContainer().setBlockHookForTesting([](store::Context& context) {
            if (!sent.exchange(false))
                return;
            context.failNextCommitForTesting(QStringLiteral("worker could not write"));
            std::printf("storing\n");
            std::fflush(stdout);
            while (!programEnds)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    // Before the program's own work, which waits for the store's.
    foundation::atProcessEnd([] { programEnds = true; });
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
        const auto messages = chat->messages()->messages();
        if (asked && messages.size() >= 2 && !messages[1].text.isEmpty()) {
            poll.stop();
            std::printf("streaming\n");
            std::fflush(stdout);
        }
    });
    poll.start(5);
    const int status = app.exec();
    app::endProgram();
    std::printf("ended %d\n", status);
    std::fflush(stdout);
    return status;
}
