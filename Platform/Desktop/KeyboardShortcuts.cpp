/*
 * Reads and writes named shortcuts as small maps in the user defaults, falling back to default
 * shortcuts registered in memory. Every stored change passes through store, which compares the old
 * and new meaning and emits shortcutChanged only when they differ. Three stored states matter
 * throughout: nothing, which lets the default apply; an empty map, which turns the name off; and a
 * map with a key symbol.
 */
#include "Platform/Desktop/KeyboardShortcuts.h"

#include "Platform/Foundation/UserDefaults.h"

#include <QVariantMap>

namespace velmora::desktop {

using foundation::Modifier;
using foundation::UserDefaults;

namespace {

const QString kKeysym = QStringLiteral("keysym");
const QString kModifiers = QStringLiteral("modifiers");

struct ModifierName {
    Modifier modifier;
    const char* name;
};
// Used in both directions: encode leaves out a modifier not listed here, and decode ignores a name
// not listed. Renaming an entry would drop that modifier from shortcuts already saved.
constexpr ModifierName kModifierNames[] = {
    { Modifier::Shift, "shift" },
    { Modifier::Control, "control" },
    { Modifier::Alt, "alt" },
    { Modifier::Super, "super" },
};

QVariantMap encode(const Shortcut& shortcut)
{
    QStringList modifiers;
    for (const auto& entry : kModifierNames) {
        if (shortcut.modifiers.testFlag(entry.modifier))
            modifiers << QString::fromLatin1(entry.name);
    }
    return { { kKeysym, qint64(shortcut.keysym) }, { kModifiers, modifiers } };
}

// An empty map is the explicit "none"; anything that does not read as a shortcut counts as none
// too, so a hand-edited settings file cannot grab a nonsense key.
std::optional<Shortcut> decode(const QVariantMap& map)
{
    bool ok = false;
    // An empty map has no keysym, so the conversion fails and ok is false. The range check
    // precedes the narrowing to quint32, which therefore loses nothing.
    const qint64 keysym = map.value(kKeysym).toLongLong(&ok);
    if (!ok || keysym <= 0 || keysym > 0x1fffffff)
        return std::nullopt;
    Shortcut shortcut { quint32(keysym), {} };
    for (const auto& name : map.value(kModifiers).toStringList()) {
        for (const auto& entry : kModifierNames) {
            if (name == QLatin1String(entry.name))
                shortcut.modifiers |= entry.modifier;
        }
    }
    return shortcut;
}

} // namespace

KeyboardShortcuts& KeyboardShortcuts::shared()
{
    static auto* instance = new KeyboardShortcuts;
    return *instance;
}

QString KeyboardShortcuts::defaultsKey(const QString& name)
{
    return QStringLiteral("KeyboardShortcuts_") + name;
}

std::optional<Shortcut> KeyboardShortcuts::shortcut(const QString& name) const
{
    auto& defaults = UserDefaults::standard();
    const QString key = defaultsKey(name);
    // What decides is whether a value is stored, not whether it decodes: an explicit none must not
    // fall back to the default.
    if (defaults.hasStoredValue(key))
        return decode(defaults.dictionary(key));
    return defaultShortcut(name);
}

void KeyboardShortcuts::setShortcut(const QString& name, const std::optional<Shortcut>& shortcut)
{
    if (shortcut)
        store(name, encode(*shortcut));
    else if (defaultShortcut(name))
        store(name, QVariantMap());
    else
        store(name, QVariant());
}

void KeyboardShortcuts::reset(const QString& name)
{
    store(name, QVariant());
}

void KeyboardShortcuts::registerDefault(const QString& name, const Shortcut& shortcut)
{
    std::lock_guard lock(m_mutex);
    m_defaults.insert(name, shortcut);
}

std::optional<Shortcut> KeyboardShortcuts::defaultShortcut(const QString& name) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_defaults.constFind(name);
    if (it == m_defaults.cend())
        return std::nullopt;
    return *it;
}

void KeyboardShortcuts::store(const QString& name, const QVariant& value)
{
    auto& defaults = UserDefaults::standard();
    const QString key = defaultsKey(name);
    // What is stored, as far as anyone can tell: nothing, an explicit none, or a shortcut. Values
    // read back from the file differ in type from freshly built ones, so compare decoded.
    using State = std::optional<std::optional<Shortcut>>;
    // The outer optional says whether anything is stored, the inner one whether it is a shortcut.
    // Turning off a name that had nothing stored goes from an empty State to one holding nullopt,
    // which counts as a change.
    const State before = defaults.hasStoredValue(key) ? State(decode(defaults.dictionary(key))) : State();
    const State after = value.isValid() ? State(decode(value.toMap())) : State();
    if (before == after)
        return;
    // Written before the signal, so that a listener calling shortcut() gets the new value.
    defaults.set(key, value);
    Q_EMIT shortcutChanged(name);
}

} // namespace velmora::desktop
