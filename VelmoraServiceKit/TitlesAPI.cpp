/*
 * Asks the server for a chat title in one POST and turns the answer into a trimmed title or an
 * exception. The request is encoded as JSON, placed in a target and sent; a 2xx body is decoded
 * and checked for a usable title, while another status is logged and thrown without decoding the
 * JSON. Bodies go to the log through contentForLog(), since they can hold the user's text.
 */
#include "VelmoraServiceKit/TitlesAPI.h"

#include "Platform/Foundation/Log.h"
#include "VelmoraServiceKit/JsonCoding.h"

#include <QStringDecoder>
#include <QTextBoundaryFinder>

namespace velmora::servicekit {

using namespace json;

namespace {

constexpr qsizetype kMaxLoggedBodyCharacters = 600;

QString bodyText(const QByteArray& body)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The conversion runs when the result becomes a QString, so hasError() tells something only
    // after this line; with auto here it would be asked too early.
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        return QStringLiteral("<non-utf8>");
    return text;
}

// The first `limit` user-perceived characters, and "…" when there were more.
QString cutToCharacters(const QString& text, qsizetype limit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // Each step ends one grapheme, so a surrogate pair or a combined accent is not split. With
    // limit 3, "abcd" stops at position 3 of 4 and gives "abc…", while "abc" ends there and comes
    // back unchanged.
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) {
        if (++count == limit) {
            const qsizetype end = finder.position();
            if (end < text.size())
                return text.left(end) + QChar(0x2026);
            return text;
        }
    }
    return text;
}

} // namespace

QByteArray TitleRequest::encode() const
{
    OrderedJson object = OrderedJson::object();
    // A present but empty list is still sent, as "messages":[]; only nullopt leaves the key out.
    if (messages) {
        OrderedJson list = OrderedJson::array();
        for (const TitleMessage& message : *messages)
            list.push_back(
                OrderedJson { { "role", utf8(message.role) }, { "content", utf8(message.content) } });
        object["messages"] = list;
    }
    if (text)
        object["text"] = utf8(*text);
    if (maxLen)
        object["maxLen"] = *maxLen;
    return QByteArray::fromStdString(object.dump());
}

TitleResponse TitleResponse::decode(const QByteArray& bytes)
{
    const Json root = parse(bytes);
    requireObject(root, QString());
    TitleResponse response;
    response.success = requiredBool(root, "success", QString());
    if (const Json* data = optionalMember(root, "data")) {
        const QString path = QStringLiteral("data");
        requireObject(*data, path);
        response.data = TitleData { optionalString(*data, "title", path) };
    }
    response.error = optionalString(root, "error", QString());
    return response;
}

network::Target TitlesTarget::target() const
{
    network::Target target;
    target.baseURL = baseURL;
    target.path = QString::fromLatin1(kChatTitlePath);
    target.method = network::HttpMethod::Post;
    target.task = network::RequestTask::json(payload.encode());
    target.headers = { { "Accept", "application/json" }, { "Content-Type", "application/json" } };
    if (authHeader && !authHeader->isEmpty())
        target.headers.append({ "Authorization", authHeader->toUtf8() });
    return target;
}

TitleResponseError::TitleResponseError(QString description)
    : std::runtime_error(description.toStdString())
    , m_description(std::move(description))
{
}

// m_provider reads m_config, not the moved-from parameter, which relies on m_config being declared
// first in the class.
TitlesAPI::TitlesAPI(ServiceConfig config)
    : m_config(std::move(config))
    , m_provider(m_config.httpClientSession())
{
}

QCoro::Task<QString> TitlesAPI::generateChatTitle(std::optional<QList<TitleMessage>> messages,
    std::optional<QString> text, qint64 maxLen, std::optional<QString> authHeader)
{
    const TitlesTarget target = TitlesTarget::generate(m_config.baseURL(),
        TitleRequest { std::move(messages), std::move(text), maxLen }, std::move(authHeader));
    // The layer's own error passes through unchanged; the handle is not kept.
    const network::Response response = co_await m_provider.send(target.target());

    if (response.statusCode >= 200 && response.statusCode <= 299) {
        const TitleResponse decoded = TitleResponse::decode(response.data);
        if (decoded.success && decoded.data && decoded.data->title) {
            // A title of blanks only trims to nothing and falls through to the failure below, as
            // success=false or a missing title does.
            const QString title = decoded.data->title->trimmed();
            if (!title.isEmpty())
                co_return title;
        }
        // The body carries a title made from the user's conversation: content, not a diagnostic.
        foundation::diag(QStringLiteral("[TitlesAPI] Decode failure body=")
            + foundation::contentForLog(bodyText(response.data)));
        // describeError() has no handler for TitleResponseError and takes its what(), which holds
        // the same text. The server's error text is used even when success was true.
        throw APIError::decoding(std::make_exception_ptr(
            TitleResponseError(decoded.error.value_or(QStringLiteral("Invalid title response")))));
    }

    const QUrl sentURL = response.request.url();
    const QString urlText = sentURL.isEmpty() ? QStringLiteral("<unknown>") : foundation::urlForLog(sentURL);
    // Both texts go in with one arg() call, which fills the two markers in a single pass: with
    // chained calls a "%2F" in the URL would be taken for a marker and receive the body.
    foundation::diag(QStringLiteral("[TitlesAPI] HTTP %1 url=%2 body=%3")
                         .arg(response.statusCode)
                         .arg(urlText,
                             // Error bodies often echo the request, that is the user's text.
                             foundation::contentForLog(
                                 cutToCharacters(bodyText(response.data), kMaxLoggedBodyCharacters))));
    throw APIError::httpStatus(response.statusCode);
}

} // namespace velmora::servicekit
