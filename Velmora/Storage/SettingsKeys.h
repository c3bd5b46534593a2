#pragma once

#include "Platform/Foundation/DefaultsKey.h"
#include "Platform/Foundation/KeyModifiers.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace velmora::storage {

// The typed settings of the program, each created on first use with its default registered in the
// standard user defaults.
namespace Defaults {
// Model identifier of the application's default model.
const foundation::DefaultsKey<QString>& selectedModelId();
// Token budget of a request when no better one is known.
const foundation::DefaultsKey<qint64>& maxToken();
// Provider of the default model.
const foundation::DefaultsKey<QString>& selectedProvider();
// Base URL of the custom instance chosen as default.
const foundation::DefaultsKey<QString>& proxyAddress();
// "account" or "provider": where the default model comes from.
const foundation::DefaultsKey<QString>& defaultSource();
// Id of the custom instance chosen as default.
const foundation::DefaultsKey<QString>& selectedProviderInstanceId();
const foundation::DefaultsKey<bool>& launchAtLogin();
// UUID texts of bots in their display order.
const foundation::DefaultsKey<QStringList>& conversationOrder();

// Registers all eight defaults at once (start-up).
void registerAll();
} // namespace Defaults

// The plain key of the wake-up gesture's modifier.
inline constexpr const char* kAppShortcutOptionKey = "appShortcutOption";

// The modifier whose double tap brings up the main window, from "appShortcutOption" ("option" when
// unset). "function" and any other text select none: see KeyModifiers.h.
std::optional<foundation::ModifierFlags> appShortcutModifierFlags();

} // namespace velmora::storage
