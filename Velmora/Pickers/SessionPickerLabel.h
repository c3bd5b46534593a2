#pragma once

#include "Velmora/ModelAccess/CustomModelInstance.h"
#include "Velmora/ModelAccess/RemoteModelItem.h"

#include <QMap>

#include <optional>

namespace velmora::pickers {

// A bot's model as its model button names it: a custom instance by its name (else its model id), an
// account model by its catalogue name with "provider:" in front unless the provider is "openai", and
// the application's default model ("selectedModelId"/"selectedProvider", else "velmora-1-mini" of
// "openai") for everything else.
QString sessionPickerLabel(const std::optional<QString>& modelSource,
    const std::optional<QString>& modelInstanceId, const std::optional<QString>& modelId,
    const QList<modelaccess::CustomModelInstance>& instances,
    const QMap<QString, QList<modelaccess::RemoteModelItem>>& modelsByProvider,
    const QString& selectedModelId, const QString& selectedProvider);

} // namespace velmora::pickers
