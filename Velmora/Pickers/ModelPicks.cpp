#include "Velmora/Pickers/ModelPicks.h"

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
    return Defaults::defaultSource().get() == QLatin1String("account")
        && Defaults::selectedProvider().get() == provider && Defaults::selectedModelId().get() == modelId;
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
