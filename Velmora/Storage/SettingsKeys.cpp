/*
 * Generates one accessor per typed setting from a macro, and maps the stored shortcut option to a
 * modifier flag. Each accessor builds its key on first call and returns the same object
 * afterwards, so callers may keep the reference. The shortcut option stays outside that scheme: it
 * is read as plain text.
 */
#include "Velmora/Storage/SettingsKeys.h"

namespace velmora::storage {

using foundation::DefaultsKey;

namespace Defaults {

// The accessor's name is also the key's text, so renaming one changes the key it uses.
#define VELMORA_SETTINGS_KEY(Type, name, defaultValue)                                                       \
    const DefaultsKey<Type>& name()                                                                          \
    {                                                                                                        \
        static const DefaultsKey<Type> key(QStringLiteral(#name), defaultValue);                             \
        key.ensureRegistered();                                                                              \
        return key;                                                                                          \
    }

VELMORA_SETTINGS_KEY(QString, selectedModelId, QString())
VELMORA_SETTINGS_KEY(qint64, maxToken, 4096)
VELMORA_SETTINGS_KEY(QString, selectedProvider, QString())
VELMORA_SETTINGS_KEY(QString, proxyAddress, QString())
VELMORA_SETTINGS_KEY(QString, defaultSource, QStringLiteral("account"))
VELMORA_SETTINGS_KEY(QString, selectedProviderInstanceId, QString())
VELMORA_SETTINGS_KEY(bool, launchAtLogin, false)
VELMORA_SETTINGS_KEY(QStringList, conversationOrder, QStringList())

#undef VELMORA_SETTINGS_KEY

void registerAll()
{
    // Called only for the registration inside; a setting missing here is registered when first
    // used.
    selectedModelId();
    maxToken();
    selectedProvider();
    proxyAddress();
    defaultSource();
    selectedProviderInstanceId();
    launchAtLogin();
    conversationOrder();
}

} // namespace Defaults

std::optional<foundation::ModifierFlags> appShortcutModifierFlags()
{
    using foundation::Modifier;
    auto& defaults = foundation::UserDefaults::standard();
    const QString key = QString::fromLatin1(kAppShortcutOptionKey);
    // The fallback lives here because registerAll() does not cover this key. It applies only when
    // nothing is stored, so a stored "custom" is not turned into "option".
    const QString option = defaults.hasStoredValue(key) ? defaults.string(key) : QStringLiteral("option");
    // Matching is case-sensitive: "Command" would select no modifier.
    if (option == QLatin1String("command"))
        return foundation::ModifierFlags(Modifier::Super);
    if (option == QLatin1String("option"))
        return foundation::ModifierFlags(Modifier::Alt);
    if (option == QLatin1String("control"))
        return foundation::ModifierFlags(Modifier::Control);
    // "function": the Fn key is invisible to X11 clients; anything else ("custom") selects none.
    return std::nullopt;
}

} // namespace velmora::storage
