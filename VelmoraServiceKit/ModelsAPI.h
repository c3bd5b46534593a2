#pragma once

#include "Platform/Network/RequestProvider.h"
#include "VelmoraServiceKit/AvailableModels.h"
#include "VelmoraServiceKit/ResponseCache.h"
#include "VelmoraServiceKit/ServiceConfig.h"

#include <QCoroTask>

#include <memory>
#include <optional>

namespace velmora::servicekit {

inline constexpr const char* kAvailableModelsPath = "/api/public/models/available";

// GET /api/public/models/available?mode=...[&provider=...][&q=...]
struct ModelsTarget {
    QUrl baseURL;
    Mode mode = Mode::Effective;
    std::optional<QString> provider;
    std::optional<QString> q;

    static ModelsTarget available(
        QUrl baseURL, Mode mode, std::optional<QString> provider, std::optional<QString> q)
    {
        return { std::move(baseURL), mode, std::move(provider), std::move(q) };
    }
    network::Target target() const;
};

// The catalogue of models the server offers. Keeps the last good answer per URL and revalidates
// it with its entity tag; with allowStaleOnError a failed fetch is answered from that copy.
// The client must outlive its fetches.
class ModelsAPI {
public:
    explicit ModelsAPI(ServiceConfig config);

    // The catalogue, or an APIError (nearly always Network wrapping the cause), or the
    // DecodingError of a stored answer that no longer decodes.
    QCoro::Task<AvailableModelsData> fetchAvailableModels(Mode mode = Mode::Effective,
        std::optional<QString> provider = std::nullopt, std::optional<QString> q = std::nullopt);

    // The stored answer while it is fresh (no older than cacheTTL), else none. No network.
    std::optional<AvailableModelsData> cachedAvailableModels(Mode mode = Mode::Effective,
        std::optional<QString> provider = std::nullopt, std::optional<QString> q = std::nullopt) const;

    const ServiceConfig& config() const { return m_config; }
    const ResponseCache& cache() const { return *m_cache; }

    // When the last fetch failed and was answered from the stored copy: the time that copy was
    // fetched (seconds since 1970). None after a fetch the server answered.
    std::optional<double> storedCopyTimestamp() const { return m_storedCopyTimestamp; }

    // "?mode=...&provider=...&q=..." as the request carries it.
    static QString queryString(
        Mode mode, const std::optional<QString>& provider, const std::optional<QString>& q);

private:
    QCoro::Task<network::Response> request(ModelsTarget target);
    QString recoveryKey(
        Mode mode, const std::optional<QString>& provider, const std::optional<QString>& q) const;
    QString endpointText() const;

    ServiceConfig m_config;
    std::shared_ptr<ResponseCache> m_cache;
    network::RequestProvider m_provider;
    std::optional<double> m_storedCopyTimestamp;
};

} // namespace velmora::servicekit
