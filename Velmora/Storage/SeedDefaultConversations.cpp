#include "Velmora/Storage/SeedDefaultConversations.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/Storage/BuiltInBots.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/HotKeyRegistrar.h"
#include "Velmora/Storage/Persistence.h"

namespace velmora::storage {

void seedDefaultConversationsTask()
{
    auto& defaults = foundation::UserDefaults::standard();
    const QString flag = QString::fromLatin1(kDefaultConversationsSeededKey);
    const bool seeded = defaults.boolean(flag);
    bool fetchFailed = false;
    const auto bots = migrateConversationUUIDs(sharedPersistentContainer(), &fetchFailed);
    // A store that could not be read is not an empty store: seeding it would add the built-in
    // set next to the user's own bots.
    if (seeded || fetchFailed || !bots.empty())
        return;

    // The first of the user's languages that the program ships, else "en".
    const QString language = foundation::Localizer::shared().preferredLocalization().toLower();
    const BuiltInBotSet set = builtInBotSetForLanguage(language);
    // Only a stored set counts: after a failed save the next start tries again. The set is written off
    // the main thread, and counts once it is.
    const auto stored = [flag](const store::SaveResult& written) {
        if (!written.isFailed())
            foundation::UserDefaults::standard().set(flag, true);
    };
    const store::SaveResult saved = seedDefaultBots(set, &store::Timestamp::now, stored);
    if (saved.isWritten())
        stored(saved);

    // The hot-key registration walks the agent store's list, so the list is reloaded first.
    ConversationViewModel::shared().loadCommands();
    HotKeyRegistrar::installed().registerAllHotKeys();
    foundation::diag(QStringLiteral("[SEED] language=%1 bots=%2%3")
                         .arg(language)
                         .arg(ConversationViewModel::shared().conversations().size())
                         .arg(saved ? QString() : QStringLiteral(" (not saved)")));
}

} // namespace velmora::storage
