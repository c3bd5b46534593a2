#include "Velmora/Pickers/ModelPicks.h"

#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/SettingsKeys.h"

namespace velmora::pickers {

using namespace storage;

PickerConfig PickerConfig::defaultModel()
{
    PickerConfig config;
    config.isInstanceSelected = &defaultIsInstanceSelected;
    config.isAccountSelected = &defaultIsAccountSelected;
    return config;
}

bool defaultIsInstanceSelected(const modelaccess::CustomModelInstance& instance)
{
    return Defaults::defaultSource().get() == QLatin1String("provider")
        && Defaults::selectedProviderInstanceId().get() == instance.id;
}

bool defaultIsAccountSelected(const QString& provider, const QString& modelId)
{
    // The default is an instance, chosen or gone: no account model is the default.
    if (Defaults::defaultSource().get() == QLatin1String("provider"))
        return false;
    // Before the first pick the settings name no model: bots get the built-in one, and that is the
    // default the list marks. Without a provider named the model id alone says which.
    const QString chosenProvider = Defaults::selectedProvider().get();
    return (chosenProvider.isEmpty() || chosenProvider == provider)
        && storage::defaultAccountModelId() == modelId;
}

void writeDefaultInstance(const modelaccess::CustomModelInstance& instance)
{
    Defaults::selectedModelId().set(instance.modelId);
    Defaults::selectedProvider().set(instance.provider);
    Defaults::proxyAddress().set(instance.baseURL);
    Defaults::selectedProviderInstanceId().set(instance.id);
    Defaults::defaultSource().set(QStringLiteral("provider"));
}

void writeDefaultRemote(const modelaccess::RemoteModelItem& item)
{
    Defaults::selectedModelId().set(item.slug);
    Defaults::selectedProvider().set(item.provider);
    if (item.contextTokens)
        Defaults::maxToken().set(*item.contextTokens);
    Defaults::defaultSource().set(QStringLiteral("account"));
    Defaults::selectedProviderInstanceId().set(QString());
}

} // namespace velmora::pickers
