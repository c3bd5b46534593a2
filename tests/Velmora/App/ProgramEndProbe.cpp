// A chat of the program in a process of its own that ends the program's way (the same process-end
// work, the same handling of termination signals):
//   velmora-program-end-probe <chat-completions base URL>
// It sends "Tell me" to a bot of a custom instance at that URL, prints "streaming" once the first
// piece of the answer is in the chat, runs until its event loop ends and prints "ended <status>".
// The store lives under the XDG data folder it is given.

#include "Platform/Foundation/Localizer.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/App/ProgramEnd.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace velmora;

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    storage::Defaults::registerAll();
    security::Keychain::setSharedForTesting(std::make_shared<security::InMemoryKeychain>());
    const QString instance = QStringLiteral("7E57C0DE-0000-4000-8000-000000000001");
    auto& providers = modelaccess::ProviderStore::shared();
    providers.upsert({ instance, QStringLiteral("Local"), QStringLiteral("local-model"),
        QString::fromLocal8Bit(argv[1]), QStringLiteral("openai"), std::nullopt });
    if (providers.setToken(QStringLiteral("sk-probe"), instance))
        return 3;

    auto& view = storage::sharedPersistentContainer().viewContext();
    auto bot = storage::GPTConversation::insert(view);
    bot.setUuid_(QUuid::createUuid());
    bot.setName_(QStringLiteral("Helper"));
    bot.setModelSource_(QStringLiteral("instance"));
    bot.setModelInstanceId_(instance);
    bot.setTimestamp_(store::Timestamp::now());
    if (!bot.save())
        return 4;

    app::prepareProgramEnd();
    auto chat = std::make_unique<chat::ChatSessionViewModel>(bot);
    bool sent = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        if (!sent && !chat->isLoading()) {
            sent = true;
            chat->setInput(QStringLiteral("Tell me"));
            chat->send();
        }
        const auto messages = chat->messages()->messages();
        if (sent && messages.size() >= 2 && !messages[1].text.isEmpty()) {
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
