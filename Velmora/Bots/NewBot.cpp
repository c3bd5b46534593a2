/*
 * Creates a bot record in the scratch context and gives it a fresh identity and default settings,
 * with only the name and prompt coming from the caller.
 */
#include "Velmora/Bots/NewBot.h"

#include "Platform/Store/Timestamp.h"

namespace velmora::bots {

using storage::GPTConversation;

namespace {

void fill(const GPTConversation& bot, const QString& name, const QString& prompt)
{
    // A new UUID on each call keeps two bots with the same name and prompt distinct.
    bot.setUuid_(QUuid::createUuid());
    bot.setName_(name);
    bot.setPrompt_(prompt);
    bot.setDesc_(QString());
    bot.setIcon_(QString());
    bot.setShortcut_(QString());
    bot.setTimestamp_(store::Timestamp::now());
    bot.setModelSource_(QStringLiteral("default"));
    bot.setModelId_(QString());
    bot.setModelInstanceId_(QString());
    bot.setWithContext_(true);
    bot.setAutoAddSelectedText_(false);
    bot.setTypingInPlace_(false);
}

} // namespace

GPTConversation makeScratchBot(const QString& name, const QString& prompt)
{
    const GPTConversation bot = GPTConversation::insert(storage::scratchMainQueueContext());
    fill(bot, name, prompt);
    return bot;
}

} // namespace velmora::bots
