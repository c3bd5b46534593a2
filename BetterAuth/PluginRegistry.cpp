/*
 * Builds the client's plugins from their factories and hands them out, and also holds the header
 * lookup of HTTPURLResponse.
 */
#include "BetterAuth/PluginRegistry.h"

namespace velmora::betterauth {

// Header names ignore case, and the first of several equal fields wins.
std::optional<QByteArray> HTTPURLResponse::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

PluginRegistry::PluginRegistry(std::vector<PluginFactory> factories)
    : m_factories(std::move(factories))
{
}

void PluginRegistry::activate(BetterAuthClient& client)
{
    // While a factory runs, the registry holds only the plugins listed before it.
    for (const PluginFactory& factory : m_factories) {
        std::shared_ptr<Pluggable> plugin = factory.create ? factory.create(client) : nullptr;
        for (const auto& entry : m_plugins) {
            if (entry.first == factory.id)
                qFatal("Account client plugin \"%s\" is registered twice", qPrintable(factory.id));
        }
        if (!plugin)
            qFatal("Account client plugin factory \"%s\" made no plugin", qPrintable(factory.id));
        m_plugins.emplace_back(factory.id, std::move(plugin));
    }
}

// The copied list shares ownership, so its plugins stay alive for as long as the caller keeps it.
std::vector<std::shared_ptr<Pluggable>> PluginRegistry::allPlugins() const
{
    std::vector<std::shared_ptr<Pluggable>> plugins;
    plugins.reserve(m_plugins.size());
    for (const auto& entry : m_plugins)
        plugins.push_back(entry.second);
    return plugins;
}

} // namespace velmora::betterauth
