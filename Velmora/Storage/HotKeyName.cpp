#include "Velmora/Storage/HotKeyName.h"

#include "Velmora/Storage/Persistence.h"

namespace velmora::storage {

QString HotKeyName::editMode(const GPTConversation& bot)
{
    return store::uuidText(bot.uuid()) + QStringLiteral(".edit");
}

QString HotKeyName::chatMode(const GPTConversation& bot)
{
    return store::uuidText(bot.uuid()) + QStringLiteral(".chat");
}

} // namespace velmora::storage
