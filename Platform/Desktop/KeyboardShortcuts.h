#pragma once

#include "Platform/Foundation/KeyModifiers.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <mutex>
#include <optional>

namespace velmora::desktop {

// A key combination: an X11 keysym (XK_space = 0x20, XK_m = 0x6d) and its modifiers.
struct Shortcut {
    quint32 keysym = 0;
    foundation::ModifierFlags modifiers;

    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// The named global keyboard shortcuts ("quickAsk", "<bot UUID>.edit" ...), kept in the user
// defaults under "KeyboardShortcuts_" + name. Storing a shortcut does not grab the key: the hot-key
// layer watches shortcutChanged and (un)registers what it owns.
//
// A name may have a default shortcut, used while the user has stored nothing; the user can still
// turn such a name off, which is stored as an explicit "none".
class KeyboardShortcuts : public QObject {
    Q_OBJECT
public:
    static KeyboardShortcuts& shared();

    std::optional<Shortcut> shortcut(const QString& name) const;
    // nullopt turns the name off (and forgets it entirely when it has no default).
    void setShortcut(const QString& name, const std::optional<Shortcut>& shortcut);
    // Removes what is stored under the name: back to its default, or to none.
    void reset(const QString& name);

    void registerDefault(const QString& name, const Shortcut& shortcut);
    std::optional<Shortcut> defaultShortcut(const QString& name) const;

    static QString defaultsKey(const QString& name);

Q_SIGNALS:
    // The shortcut of `name` may have changed. Emitted on the thread that made the change.
    void shortcutChanged(const QString& name);

private:
    void store(const QString& name, const QVariant& value);

    mutable std::mutex m_mutex;
    QHash<QString, Shortcut> m_defaults;
};

} // namespace velmora::desktop
