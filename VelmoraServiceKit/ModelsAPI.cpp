/*
 * Fetches the model catalogue over HTTP and falls back on stored answers. A fetch stores a 2xx
 * body once it has decoded and answers a 304 from the cache; a failed request or answer is kept in
 * `failure` while a stored copy is tried, and is thrown when none is found or allowed. Lookups by
 * request build their query from the same target as the request, so that the keys can match. A
 * separate read serves stored answers by age, without the network.
 */
#include "VelmoraServiceKit/ModelsAPI.h"

namespace velmora::servicekit {

network::Target ModelsTarget::target() const
{
    // An empty `provider` or `q` is left out like an absent one, so both give the same query and
    // the same recovery key. The order of the parameters is part of that key.
    QList<std::pair<QString, QString>> parameters { { QStringLiteral("mode"), rawValue(mode) } };
    if (provider && !provider->isEmpty())
        parameters.append({ QStringLiteral("provider"), *provider });
    if (q && !q->isEmpty())
        parameters.append({ QStringLiteral("q"), *q });

    network::Target target;
    target.baseURL = baseURL;
    target.path = QString::fromLatin1(kAvailableModelsPath);
    target.method = network::HttpMethod::Get;
    target.task = network::RequestTask::query(std::move(parameters));
    target.headers = { { "Accept", "application/json" } };
    return target;
}

// The plugin shares the cache object that fetches write to. Members are initialised in declaration
// order, so `m_config` must be declared before `m_cache`, and both before `m_provider`.
ModelsAPI::ModelsAPI(ServiceConfig config)
    : m_config(std::move(config))
    , m_cache(std::make_shared<ResponseCache>(m_config.cacheDirectory()))
    , m_provider(m_config.httpClientSession(),
          { std::make_shared<ETagRequestPlugin>(m_cache, m_config.enableETag()) })
{
}

QString ModelsAPI::queryString(
    Mode mode, const std::optional<QString>& provider, const std::optional<QString>& q)
{
    // Only the parameters are used, so an empty base URL will do.
    const network::Target target = ModelsTarget::available(QUrl(), mode, provider, q).target();
    return QLatin1Char('?') + network::encodeQuery(target.task.parameters);
}

QString ModelsAPI::endpointText() const
{
    return network::appendingPathComponent(m_config.baseURL(), QString::fromLatin1(kAvailableModelsPath))
        .toString(QUrl::FullyEncoded);
}

QString ModelsAPI::recoveryKey(
    Mode mode, const std::optional<QString>& provider, const std::optional<QString>& q) const
{
    return endpointText() + queryString(mode, provider, q);
}

QCoro::Task<network::Response> ModelsAPI::request(ModelsTarget target)
{
    // The operation's handle is not kept: a fetch runs to its end even when nobody waits.
    return m_provider.send(target.target());
}

QCoro::Task<AvailableModelsData> ModelsAPI::fetchAvailableModels(
    Mode mode, std::optional<QString> provider, std::optional<QString> q)
{
    std::exception_ptr failure;
    // Cleared first, so that a timestamp from an earlier fetch does not linger. It is set again
    // only when a stored copy stands in for a failed answer; a 304 leaves it empty.
    m_storedCopyTimestamp.reset();
    try {
        const network::Response response
            = co_await request(ModelsTarget::available(m_config.baseURL(), mode, provider, q));
        QString responseKey;
        if (response.response && !response.response->url.isEmpty())
            responseKey = response.response->url.toString(QUrl::FullyEncoded);
        else
            responseKey = endpointText();
        const int status = response.statusCode;

        if (status >= 200 && status <= 299) {
            std::optional<AvailableModelsResponse> decoded;
            try {
                decoded = AvailableModelsResponse::decode(response.data);
            } catch (...) {
                failure = std::make_exception_ptr(APIError::decoding(std::current_exception()));
            }
            if (decoded) {
                std::optional<QString> etag;
                if (response.response) {
                    if (const auto header = response.response->header("ETag"))
                        etag = QString::fromUtf8(*header);
                }
                // Written only after the body decoded, so a broken answer does not replace a good
                // entry. The raw bytes are kept and decoded again on each read.
                const CacheEntry entry { responseKey, secondsSince1970(m_config.dateProvider().now()), etag,
                    response.data };
                m_cache->write(entry, entry.urlKey);
                co_return std::move(decoded->data);
            }
        } else if (status == 304) {
            if (const auto entry = m_cache->read(responseKey)) {
                try {
                    co_return AvailableModelsResponse::decode(entry->data).data;
                } catch (...) {
                    failure = std::current_exception();
                }
            } else {
                failure = std::make_exception_ptr(APIError::emptyCache());
            }
        } else {
            // With stale answers off the cache is not read: a 503 becomes httpStatus(503) and ends
            // up inside the network error thrown last.
            const auto entry = m_config.allowStaleOnError() ? m_cache->read(responseKey) : std::nullopt;
            if (entry) {
                try {
                    auto data = AvailableModelsResponse::decode(entry->data).data;
                    m_storedCopyTimestamp = entry->timestamp;
                    co_return data;
                } catch (...) {
                    failure = std::current_exception();
                }
            } else {
                failure = std::make_exception_ptr(APIError::httpStatus(status));
            }
        }
    } catch (const network::RequestError&) {
        // Exceptions of other types leave the fetch as they are and skip the recovery below.
        failure = std::current_exception();
    }

    if (m_config.allowStaleOnError()) {
        // There may be no response at this point, so the key is built from the request itself.
        if (const auto entry = m_cache->read(recoveryKey(mode, provider, q))) {
            // A stored answer that no longer decodes fails with its own decoding error.
            auto data = AvailableModelsResponse::decode(entry->data).data;
            m_storedCopyTimestamp = entry->timestamp;
            co_return data;
        }
    }
    throw APIError::network(failure);
}

std::optional<AvailableModelsData> ModelsAPI::cachedAvailableModels(
    Mode mode, const std::optional<QString> provider, const std::optional<QString> q) const
{
    const auto entry = m_cache->read(recoveryKey(mode, provider, q));
    if (!entry)
        return std::nullopt;
    const double age = secondsSince1970(m_config.dateProvider().now()) - entry->timestamp;
    // An entry exactly as old as the TTL is still served: with a TTL of 300, an age of 300 passes
    // and 301 does not. Put this way round, an age that is not a number counts as expired.
    if (!(m_config.cacheTTL() >= age))
        return std::nullopt;
    try {
        return AvailableModelsResponse::decode(entry->data).data;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

} // namespace velmora::servicekit
