/*
 * Turns model ids and custom instances into display text by linear searches that only read the
 * catalogue, so a name reflects what the catalogue holds at the time of the call.
 */
#include "Velmora/ModelAccess/ModelDisplayName.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/ModelAccess/CustomModelInstance.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"

namespace velmora::modelaccess {

namespace {

// nullopt means the id is not listed; an entry with an empty name still counts as found and ends
// the caller's search.
std::optional<QString> catalogueName(const QList<RemoteModelItem>& models, const QString& modelId)
{
    for (const RemoteModelItem& item : models) {
        if (item.slug == modelId)
            return item.name;
    }
    return std::nullopt;
}

} // namespace

QString modelDisplayName(
    const QString& modelId, const QString& provider, const ModelSelectionManager& catalogue)
{
    const auto& modelsByProvider = catalogue.modelsByProvider();
    std::optional<QString> name;
    if (!provider.isEmpty()) {
        // An unknown provider yields an empty list here, so the id falls through to the fallbacks
        // below.
        name = catalogueName(modelsByProvider.value(provider), modelId);
    } else {
        for (const QString& listed : catalogue.providers()) {
            if ((name = catalogueName(modelsByProvider.value(listed), modelId)))
                break;
        }
        // Skipped once a name is found. With providers [b, a] and map keys a, b, c, only c is
        // searched here.
        for (auto it = modelsByProvider.begin(); !name && it != modelsByProvider.end(); ++it) {
            if (!catalogue.providers().contains(it.key()))
                name = catalogueName(it.value(), modelId);
        }
    }
    if (name)
        return *name;
    if (modelId == QLatin1String(kBuiltInModelId))
        return foundation::L(QStringLiteral("velmora_default_model_name"));
    return modelId;
}

QString instanceDisplayName(const CustomModelInstance& instance)
{
    return instance.name.isEmpty() ? instance.modelId : instance.name;
}

} // namespace velmora::modelaccess
