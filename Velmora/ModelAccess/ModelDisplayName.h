#pragma once

#include <QString>

namespace velmora::modelaccess {

class ModelSelectionManager;
struct CustomModelInstance;

// The model chats use when neither the bot nor the settings name one.
inline constexpr char kBuiltInModelId[] = "velmora-1-mini";

// How every screen names an account model, so the composer, the bot editor and Settings never call
// one model by different names: its name in the account catalogue, else the fixed name of the
// built-in model, else its id. With a provider only that provider's list is looked in; without one,
// the catalogue's providers in its own order, then any others by name.
QString modelDisplayName(
    const QString& modelId, const QString& provider, const ModelSelectionManager& catalogue);

// A custom instance by its name, or by its model id while it has no name.
QString instanceDisplayName(const CustomModelInstance& instance);

} // namespace velmora::modelaccess
