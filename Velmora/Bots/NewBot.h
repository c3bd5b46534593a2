#pragma once

#include "Velmora/Bots/PromptTemplate.h"
#include "Velmora/Storage/Persistence.h"

namespace velmora::bots {

// A bot for the editor's add and trial modes: it lives in the scratch context, so nothing it does
// reaches the store (an icon change saves nothing); Done in add mode stores a copy of it.
storage::GPTConversation makeScratchBot(const QString& name = QString(), const QString& prompt = QString());

// A new stored bot made from a template: its title as the name, its prompt as the system prompt, the
// default model. Saved at once and listed by the agent store; null when the save failed.
storage::GPTConversation storeBotFromTemplate(const PromptTemplate& prompt);

} // namespace velmora::bots
