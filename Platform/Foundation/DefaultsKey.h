#pragma once

#include "Platform/Foundation/UserDefaults.h"

#include <QStringList>
#include <QVariant>

namespace velmora::foundation {

namespace detail {
template <typename T> T fromDefaults(const UserDefaults& defaults, const QString& name, const T& fallback)
{
    if constexpr (std::is_same_v<T, QString>)
        return defaults.string(name);
    else if constexpr (std::is_same_v<T, bool>)
        return defaults.boolean(name);
    else if constexpr (std::is_integral_v<T>)
        return static_cast<T>(defaults.integer(name));
    else if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(defaults.doubleValue(name));
    else if constexpr (std::is_same_v<T, QStringList>)
        return defaults.stringArray(name);
    else
        return defaults.object(name).template value<T>();
}
} // namespace detail

// A settings key with a value type and a default. The default goes into the registration domain of
// the user defaults the first time the key is used there, so plain reads of the key see it too.
template <typename T> class DefaultsKey {
public:
    DefaultsKey(QString name, T defaultValue)
        : m_name(std::move(name))
        , m_default(std::move(defaultValue))
    {
    }

    const QString& name() const { return m_name; }
    const T& defaultValue() const { return m_default; }

    T get() const
    {
        UserDefaults& defaults = ensureRegistered();
        return detail::fromDefaults<T>(defaults, m_name, m_default);
    }

    void set(const T& value) const
    {
        UserDefaults& defaults = ensureRegistered();
        if constexpr (std::is_same_v<T, QStringList>)
            defaults.set(m_name, QVariant(QVariantList(value.begin(), value.end())));
        else
            defaults.set(m_name, QVariant::fromValue(value));
    }

    void reset() const { ensureRegistered().remove(m_name); }

    // Registers the default in the current standard user defaults.
    UserDefaults& ensureRegistered() const
    {
        UserDefaults& defaults = UserDefaults::standard();
        if (!defaults.hasRegisteredDefault(m_name)) {
            if constexpr (std::is_same_v<T, QStringList>)
                defaults.registerDefaults({ { m_name, QVariantList(m_default.begin(), m_default.end()) } });
            else
                defaults.registerDefaults({ { m_name, QVariant::fromValue(m_default) } });
        }
        return defaults;
    }

private:
    QString m_name;
    T m_default;
};

} // namespace velmora::foundation
