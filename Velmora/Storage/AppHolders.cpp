/*
 * Keeps a flag in memory, a key both in memory and in user defaults, and prefixed text values in
 * user defaults.
 */
#include "Velmora/Storage/AppHolders.h"

namespace velmora::storage {

void GlobalConfig::setShowShortcutHelp(bool show)
{
    if (m_showShortcutHelp == show)
        return;
    m_showShortcutHelp = show;
    Q_EMIT showShortcutHelpChanged();
}

void APIKeyManager::setKey(const QString& key)
{
    m_key = key;
    foundation::UserDefaults::standard().set(m_apiKeyKey, key);
    Q_EMIT keyChanged();
}

std::optional<QString> PlainStorage::get(const QString& key)
{
    const QVariant value = m_defaults.object(m_prefix + key);
    // An invalid variant means nothing is stored; a stored empty string still comes back as a
    // value.
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

bool PlainStorage::save(const QString& key, const QString& value)
{
    m_defaults.set(m_prefix + key, value);
    return true;
}

void PlainStorage::remove(const QString& key)
{
    m_defaults.remove(m_prefix + key);
}

} // namespace velmora::storage
