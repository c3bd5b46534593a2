/*
 * Turns a bot's stored model choice into a one-line label. sessionPickerLabel settles the model
 * and provider, and accountLabel joins that pair into text. A custom instance returns its own text
 * without passing through accountLabel.
 */
#include "Velmora/Pickers/SessionPickerLabel.h"

namespace velmora::pickers {

using modelaccess::RemoteModelItem;

namespace {

QString accountLabel(const QString& modelId, const QString& provider,
    const QMap<QString, QList<RemoteModelItem>>& modelsByProvider)
{
    // The raw id stays as the name when the provider's list is absent or lacks the slug.
    QString name = modelId;
    for (const RemoteModelItem& item : modelsByProvider.value(provider)) {
        if (item.slug == modelId) {
            name = item.name;
            break;
        }
    }
    return provider == QLatin1String("openai") ? name : provider + QLatin1Char(':') + name;
}

QString fallbackProvider(const QString& selectedProvider)
{
    return selectedProvider.isEmpty() ? QStringLiteral("openai") : selectedProvider;
}

} // namespace

QString sessionPickerLabel(const std::optional<QString>& modelSource,
    const std::optional<QString>& modelInstanceId, const std::optional<QString>& modelId,
    const QList<modelaccess::CustomModelInstance>& instances,
    const QMap<QString, QList<RemoteModelItem>>& modelsByProvider, const QString& selectedModelId,
    const QString& selectedProvider)
{
    const QString source = modelSource.value_or(QStringLiteral("default"));
    const QString instanceId = modelInstanceId.value_or(QString());
    const QString model = modelId.value_or(QString());

    // An instance id that matches nothing falls through to the default model below.
    if (source == QLatin1String("instance")) {
        for (const auto& instance : instances) {
            if (instance.id == instanceId)
                return instance.name.isEmpty() ? instance.modelId : instance.name;
        }
    } else if (source == QLatin1String("account") && !model.isEmpty()) {
        // The map is ordered by provider id, so a model listed by several providers takes the first.
        std::optional<QString> provider;
        // The !provider test stops the outer loop, since break leaves only the inner one.
        for (auto it = modelsByProvider.begin(); it != modelsByProvider.end() && !provider; ++it) {
            for (const RemoteModelItem& item : it.value()) {
                if (item.slug == model) {
                    provider = it.key();
                    break;
                }
            }
        }
        // An unlisted model takes the selected provider: "m1" with "p" selected reads "p:m1", with
        // none selected "m1".
        return accountLabel(model, provider.value_or(fallbackProvider(selectedProvider)), modelsByProvider);
    }

    // Model and provider fall back separately, so an empty model id with "p" selected gives
    // "p:velmora-1-mini" if p lists no such slug.
    const QString defaultModel
        = selectedModelId.isEmpty() ? QStringLiteral("velmora-1-mini") : selectedModelId;
    return accountLabel(defaultModel, fallbackProvider(selectedProvider), modelsByProvider);
}

} // namespace velmora::pickers
