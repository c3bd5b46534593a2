/*
 * Keeps the process-wide picker factory and turns a pick into the bot's stored choice of model.
 * The checks ask the storage layer which model the bot uses, while the picks write the bot's
 * fields, save it and hand it to the chat.
 */
#include "Velmora/MainWindow/ModelPickerHook.h"

#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/Storage/ConversationViewModel.h"

namespace velmora::mainwindow {

namespace {
ModelPickerFactory& factoryStorage()
{
    // Made on first use, so a factory can be set during static initialization too; it stays empty
    // until one is set.
    static ModelPickerFactory factory;
    return factory;
}
} // namespace

void setModelPickerFactory(ModelPickerFactory factory)
{
    factoryStorage() = std::move(factory);
}

const ModelPickerFactory& modelPickerFactory()
{
    return factoryStorage();
}

namespace modelchoice {

bool isInstanceSelected(const storage::GPTConversation& bot, const modelaccess::CustomModelInstance& instance)
{
    return storage::modelInUse(bot).isInstance(instance.id);
}

bool isAccountSelected(const storage::GPTConversation& bot, const QString&, const QString& modelId)
{
    return storage::modelInUse(bot).isAccountModel(modelId);
}

void pickInstance(const storage::GPTConversation& bot, const modelaccess::CustomModelInstance& instance,
    chat::ChatSessionViewModel& viewModel)
{
    bot.setModelSource_(QStringLiteral("instance"));
    bot.setModelInstanceId_(instance.id);
    // The other kind's id is emptied, so the bot never names an instance and an account model at
    // once.
    bot.setModelId_(QString());
    // A failed save was printed; the choice stays pending in the context and applies to this chat.
    (void)bot.save();
    viewModel.applyBot(bot);
}

void pickRemote(const storage::GPTConversation& bot, const modelaccess::RemoteModelItem& model,
    chat::ChatSessionViewModel& viewModel)
{
    bot.setModelSource_(QStringLiteral("account"));
    bot.setModelId_(model.slug);
    bot.setModelInstanceId_(QString());
    (void)bot.save();
    viewModel.applyBot(bot);
}

} // namespace modelchoice

} // namespace velmora::mainwindow
