/*
 * Keeps keychain items in an ordered map and serves the reads, writes and removals that the base
 * class hands on. Each of those takes the mutex, counts itself and looks at the switched-on
 * failure before it touches the map, so a failing call is counted but changes nothing. Reads and
 * removals go through matches() and may hit several groups, while writes and storedValue() use the
 * one exact key from keyOf().
 */
#include "Platform/Security/InMemoryKeychain.h"

namespace velmora::security {

InMemoryKeychain::Key InMemoryKeychain::keyOf(const KeychainQuery& query)
{
    // The flag keeps a query without a group apart from one whose group is an empty string; the
    // third field is empty for both.
    return { query.service, query.account, query.accessGroup.value_or(QString()),
        query.accessGroup.has_value() };
}

bool InMemoryKeychain::matches(const Key& key, const KeychainQuery& query)
{
    const auto& [service, account, group, hasGroup] = key;
    if (service != query.service || account != query.account)
        return false;
    // An item stored without a group is not found by a query that names one, not even an empty
    // one.
    return !query.accessGroup || (hasGroup && group == *query.accessGroup);
}

KeychainReadResult InMemoryKeychain::readItem(const KeychainQuery& query)
{
    std::lock_guard lock(m_mutex);
    ++m_calls;
    KeychainReadResult result;
    if (m_failure) {
        // Only the base part is assigned, so the data stays empty.
        static_cast<KeychainResult&>(result)
            = KeychainResult::failure(*m_failure, QStringLiteral("in-memory failure"));
        return result;
    }
    // The first match in key order wins: of the groups "b" and "a", a query without group reads
    // "a", and an item stored without a group comes before both.
    for (const auto& [key, value] : m_items) {
        if (matches(key, query)) {
            result.data = value;
            return result;
        }
    }
    result.status = KeychainStatus::ItemNotFound;
    return result;
}

KeychainResult InMemoryKeychain::writeItem(const KeychainQuery& query, const QByteArray& data)
{
    std::lock_guard lock(m_mutex);
    ++m_calls;
    if (m_failure)
        return KeychainResult::failure(*m_failure, QStringLiteral("in-memory failure"));
    // Looked at second, so the general failure's status wins when both are set.
    if (m_writeFailure)
        return KeychainResult::failure(*m_writeFailure, QStringLiteral("in-memory write failure"));
    m_items[keyOf(query)] = data;
    return KeychainResult::success();
}

KeychainResult InMemoryKeychain::removeItem(const KeychainQuery& query)
{
    std::lock_guard lock(m_mutex);
    ++m_calls;
    if (m_failure)
        return KeychainResult::failure(*m_failure, QStringLiteral("in-memory failure"));
    const auto removed = std::erase_if(m_items, [&](const auto& item) { return matches(item.first, query); });
    return removed ? KeychainResult::success() : KeychainResult::failure(KeychainStatus::ItemNotFound);
}

void InMemoryKeychain::setFailure(std::optional<std::int32_t> status)
{
    std::lock_guard lock(m_mutex);
    m_failure = status;
}

void InMemoryKeychain::setWriteFailure(std::optional<std::int32_t> status)
{
    std::lock_guard lock(m_mutex);
    m_writeFailure = status;
}

std::optional<QByteArray> InMemoryKeychain::storedValue(const KeychainQuery& query) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_items.find(keyOf(query));
    if (found == m_items.end())
        return std::nullopt;
    return found->second;
}

void InMemoryKeychain::setStoredValue(const KeychainQuery& query, const std::optional<QByteArray>& data)
{
    std::lock_guard lock(m_mutex);
    if (data)
        m_items[keyOf(query)] = *data;
    else
        std::erase_if(m_items, [&](const auto& item) { return matches(item.first, query); });
}

int InMemoryKeychain::itemCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_items.size());
}

int InMemoryKeychain::callCount() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

} // namespace velmora::security
