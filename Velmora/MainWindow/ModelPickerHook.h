#pragma once

#include "Velmora/ModelAccess/CustomModelInstance.h"
#include "Velmora/ModelAccess/RemoteModelItem.h"
#include "Velmora/Storage/Persistence.h"

#include <QString>

#include <functional>

class QWidget;

namespace velmora::chat {
class ChatSessionViewModel;
}

namespace velmora::mainwindow {

// What the input bar gives the model picker it shows in its popover.
struct ModelPickerParams {
    std::function<void()> onDismiss;
    // A new value each time the popover opens: the picker starts afresh.
    int resetKey = 0;
    std::function<bool(const modelaccess::CustomModelInstance&)> isInstanceSelected;
    std::function<bool(const QString& provider, const QString& modelId)> isAccountSelected;
    std::function<void(const modelaccess::CustomModelInstance&)> onPickInstance;
    std::function<void(const modelaccess::RemoteModelItem&)> onPickRemote;
};

// The input bar shows the quick model picker; a factory set here builds another picker instead
// (tests, or a host that wants its own).
using ModelPickerFactory = std::function<QWidget*(const ModelPickerParams& params)>;
void setModelPickerFactory(ModelPickerFactory factory);
const ModelPickerFactory& modelPickerFactory();

// The bot's choice of model as the picker marks and changes it.
namespace modelchoice {
// The bot's chats go to this instance: its own, or the default for a bot that follows the default.
bool isInstanceSelected(
    const storage::GPTConversation& bot, const modelaccess::CustomModelInstance& instance);
// The bot's chats go to this account model, its own or the default's; the provider is not compared.
bool isAccountSelected(const storage::GPTConversation& bot, const QString& provider, const QString& modelId);
// Stores the choice in the bot, saves it, then applies the bot to the chat.
void pickInstance(const storage::GPTConversation& bot, const modelaccess::CustomModelInstance& instance,
    chat::ChatSessionViewModel& viewModel);
void pickRemote(const storage::GPTConversation& bot, const modelaccess::RemoteModelItem& model,
    chat::ChatSessionViewModel& viewModel);
} // namespace modelchoice

} // namespace velmora::mainwindow
