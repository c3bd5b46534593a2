#pragma once

#include "Velmora/Storage/Persistence.h"

namespace velmora::bots {

// A bot for the editor's add and trial modes: it lives in the scratch context, so nothing it does
// reaches the store (an icon change saves nothing); Done in add mode stores a copy of it.
storage::GPTConversation makeScratchBot(const QString& name = QString(), const QString& prompt = QString());

} // namespace velmora::bots
