#pragma once

#include "BetterAuth/Middleware.h"

#include <QtGlobal>

#include <memory>
#include <utility>
#include <vector>

namespace velmora::betterauth {

// The plugins of one account client, at most one per id, in registration order. Main-thread state.
class PluginRegistry {
public:
    explicit PluginRegistry(std::vector<PluginFactory> factories = {});

    // Creates and registers the plugin of every factory, in list order. A repeated id (or a second
    // activation) is a programming error and stops the program.
    void activate(BetterAuthClient& client);

    // The plugin under `id` as T; stops the program when there is none or it is of another type.
    template <typename T> std::shared_ptr<T> plugin(const QString& id) const
    {
        auto found = pluginIfPresent<T>(id);
        if (!found)
            qFatal("No account client plugin \"%s\" of the requested type is registered", qPrintable(id));
        return found;
    }
    // The same, nullptr when absent or of another type.
    template <typename T> std::shared_ptr<T> pluginIfPresent(const QString& id) const
    {
        for (const auto& [key, plugin] : m_plugins) {
            if (key == id)
                return std::dynamic_pointer_cast<T>(plugin);
        }
        return nullptr;
    }

    std::vector<std::shared_ptr<Pluggable>> allPlugins() const;
    const std::vector<PluginFactory>& factories() const { return m_factories; }

private:
    std::vector<std::pair<QString, std::shared_ptr<Pluggable>>> m_plugins;
    std::vector<PluginFactory> m_factories;
};

} // namespace velmora::betterauth
