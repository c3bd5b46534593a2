#pragma once

#include "Platform/Network/RequestProvider.h"
#include "VelmoraServiceKit/ServiceConfig.h"

#include <QCoroTask>

#include <optional>
#include <stdexcept>

namespace velmora::servicekit {

inline constexpr const char* kChatTitlePath = "/api/chat/title";

struct TitleMessage {
    QString role;
    QString content;
    bool operator==(const TitleMessage&) const = default;
};

struct TitleRequest {
    std::optional<QList<TitleMessage>> messages;
    std::optional<QString> text;
    std::optional<qint64> maxLen;
    bool operator==(const TitleRequest&) const = default;

    // One compact JSON object; absent fields are left out.
    QByteArray encode() const;
};

struct TitleData {
    std::optional<QString> title;
    bool operator==(const TitleData&) const = default;
};

struct TitleResponse {
    bool success = false;
    std::optional<TitleData> data;
    std::optional<QString> error;
    bool operator==(const TitleResponse&) const = default;

    static TitleResponse decode(const QByteArray& json); // throws DecodingError
};

// POST /api/chat/title
struct TitlesTarget {
    QUrl baseURL;
    TitleRequest payload;
    std::optional<QString> authHeader;

    static TitlesTarget generate(QUrl baseURL, TitleRequest payload, std::optional<QString> authHeader)
    {
        return { std::move(baseURL), std::move(payload), std::move(authHeader) };
    }
    network::Target target() const;
};

// The answer was well-formed but held no usable title: the server's "error" text, or
// "Invalid title response".
class TitleResponseError : public std::runtime_error {
public:
    explicit TitleResponseError(QString description);
    static constexpr int kCode = -1;
    static constexpr const char* kDomain = "VelmoraServiceKit.TitlesAPI";
    int code() const { return kCode; }
    QString domain() const { return QString::fromLatin1(kDomain); }
    QString localizedDescription() const { return m_description; }

private:
    QString m_description;
};

// Turns the beginning of a conversation into a short title. Keeps no state between calls; the
// client must outlive its calls.
class TitlesAPI {
public:
    explicit TitlesAPI(ServiceConfig config);

    // The trimmed title. Fails with the layer's RequestError, the DecodingError of an answer that
    // is not a title response, APIError::decoding wrapping a TitleResponseError, or
    // APIError::httpStatus for any status outside 200-299.
    QCoro::Task<QString> generateChatTitle(std::optional<QList<TitleMessage>> messages,
        std::optional<QString> text, qint64 maxLen, std::optional<QString> authHeader);

    const ServiceConfig& config() const { return m_config; }

private:
    ServiceConfig m_config;
    network::RequestProvider m_provider;
};

} // namespace velmora::servicekit
