/*
 * Builds the messages of the updater's error types and answers two questions about a captured
 * exception: what text to show for it, and whether it means cancellation. The constructors compose
 * their text up front and hand it as UTF-8 to std::runtime_error, so what() works without knowing
 * the type. The HTTP error also keeps status, body and headers, and formats them on demand. The
 * two free functions at the end rethrow the captured exception to recover its type and pick the
 * matching handler.
 */
#include "Packages/Tollwick/TollwickErrors.h"

#include "Packages/Tollwick/URLRequestProxy.h"

#include "Platform/Foundation/Log.h"

#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <system_error>

namespace velmora::tollwick {

namespace {
QString tollwickMessage(TollwickError::Kind kind, const QString& typeName, const QString& value)
{
    // Only the first two kinds use typeName and value; the rest have fixed text. A value outside
    // the enum falls through to a null string.
    switch (kind) {
    case TollwickError::Kind::flatMap:
        return QStringLiteral("Could not `flatMap<%1>`: %2").arg(typeName, value);
    case TollwickError::Kind::compactMap:
        return QStringLiteral("Could not `compactMap<%1>`: %2").arg(typeName, value);
    case TollwickError::Kind::invalidCallingConvention:
        return QStringLiteral("A closure was called with an invalid calling convention, probably (nil, nil)");
    case TollwickError::Kind::returnedSelf:
        return QStringLiteral("A promise handler returned itself");
    case TollwickError::Kind::badInput:
        return QStringLiteral("Bad input was provided to the operation");
    case TollwickError::Kind::cancelled:
        return QStringLiteral("The asynchronous sequence was cancelled");
    case TollwickError::Kind::emptySequence:
        return QStringLiteral("The first or last element was requested for an empty sequence");
    case TollwickError::Kind::noWinner:
        return QStringLiteral("All thenables passed to race(fulfilled:) were rejected");
    }
    return {};
}

// Quoted as a property-list text is: inner quotes, backslashes and line ends escaped.
QString quoted(QString text)
{
    // Backslashes must be doubled first. Done later, this would also double the ones added below:
    // a quote turned into \" would become \\" and end the quoted text early.
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    text.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    return QLatin1Char('"') + text + QLatin1Char('"');
}
} // namespace

// The base is built before m_kind and m_detail exist, so the message uses the parameters only. A
// detail of "timeout" with downloadFailed gives "downloadFailed: timeout"; an empty detail leaves
// out the colon.
UpdaterError::UpdaterError(Kind kind, const QString& detail)
    : std::runtime_error(
        (detail.isEmpty() ? caseName(kind) : caseName(kind) + QStringLiteral(": ") + detail).toStdString())
    , m_kind(kind)
    , m_detail(detail)
{
}

QString UpdaterError::caseName(Kind kind)
{
    switch (kind) {
    case Kind::bundleExecutableURL:
        return QStringLiteral("bundleExecutableURL");
    case Kind::codeSigningIdentity:
        return QStringLiteral("codeSigningIdentity");
    case Kind::invalidDownloadedBundle:
        return QStringLiteral("invalidDownloadedBundle");
    case Kind::noValidUpdate:
        return QStringLiteral("noValidUpdate");
    case Kind::unzipFailed:
        return QStringLiteral("unzipFailed");
    case Kind::downloadFailed:
        return QStringLiteral("downloadFailed");
    case Kind::manifestMismatch:
        return QStringLiteral("manifestMismatch");
    case Kind::checksumMismatch:
        return QStringLiteral("checksumMismatch");
    case Kind::managedElsewhere:
        return QStringLiteral("managedElsewhere");
    }
    return {};
}

QString UpdaterError::description() const
{
    return QString::fromUtf8(what());
}

TollwickError::TollwickError(Kind kind, const QString& typeName, const QString& value)
    : std::runtime_error(tollwickMessage(kind, typeName, value).toStdString())
    , m_kind(kind)
{
}

TransferError::TransferError(const QString& message, QNetworkReply::NetworkError networkError)
    : std::runtime_error(message.toStdString())
    , m_networkError(networkError)
{
}

// what() carries only the status, such as "HTTP status 404". The URL is stored in the form
// urlForLog returns, so the texts below show that form and not the one passed in.
HttpStatusError::HttpStatusError(int status, QByteArray body, QString url, Headers headers)
    : std::runtime_error(QStringLiteral("HTTP status %1").arg(status).toStdString())
    , m_status(status)
    , m_body(std::move(body))
    , m_url(url.isEmpty() ? QString() : foundation::urlForLog(QUrl(url)))
    , m_headers(std::move(headers))
{
}

QString HttpStatusError::description() const
{
    QString body;
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    // The decoder does its work when its result converts to QString, so hasError() has a meaning
    // only after this line. Naming the type matters: with auto the conversion would not have
    // happened yet.
    const QString text = decoder(m_body);
    // A body that is not valid UTF-8 appears as its size alone, such as 2048 bytes, without
    // quotes. For long text the cut counts UTF-16 units, while the size added inside the quotes
    // counts the bytes of the whole body.
    if (decoder.hasError())
        body = QStringLiteral("%1 bytes").arg(m_body.size());
    else if (text.size() > kMaxDescribedBody)
        body = quoted(text.left(kMaxDescribedBody) + QStringLiteral("… (%1 bytes)").arg(m_body.size()));
    else
        body = quoted(text);
    // The layout of a dictionary's description: keys sorted, one "key = value;" a line.
    Headers headers = m_headers;
    // Sorts a copy, so m_headers keeps its order. Repeated names all stay, ordered by value.
    std::sort(headers.begin(), headers.end());
    QString headerLines;
    for (const auto& [name, value] : headers)
        headerLines += QStringLiteral("        %1 = %2;\n")
                           .arg(quoted(QString::fromLatin1(name)), quoted(QString::fromLatin1(value)));
    // One arg() call with all three strings fills the places in a single pass, so a "%2" inside
    // the body or a header stays as it is.
    QString result = QStringLiteral("<NSHTTPResponse> {\n    Body = %1;\n    Headers =     {\n%2    };\n"
                                    "    \"Status Code\" = %3;\n")
                         .arg(body, headerLines, QString::number(m_status));
    if (!m_url.isEmpty())
        result += QStringLiteral("    URL = %1;\n").arg(quoted(m_url));
    return result + QLatin1Char('}');
}

nlohmann::json HttpStatusError::bodyJSONObject() const
{
    // Throws nlohmann's parse_error when the body is empty or malformed; callers have to expect
    // it.
    return nlohmann::json::parse(m_body.constData(), m_body.constData() + m_body.size());
}

QString HttpStatusError::errorDescription() const
{
    const QString url = m_url.isEmpty() ? QStringLiteral("nil") : m_url;
    if (m_status == 401)
        return QStringLiteral("Unauthorized (%1)").arg(url);
    // The status goes in first because chained arg() calls rescan the result: a "%2F" in a URL
    // inserted earlier would be taken for the second place.
    return QStringLiteral("Invalid HTTP response (%1) for %2.").arg(m_status).arg(url);
}

QString HttpStatusError::failureReason() const
{
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    QString text = decoder(m_body);
    if (decoder.hasError())
        return {};
    // Null means the body is not text, so an empty body has to come back as an empty but non-null
    // string.
    return text.isNull() ? QStringLiteral("") : text;
}

QString describeError(const std::exception_ptr& error)
{
    // Rethrowing a null pointer is undefined, so it is caught here; lastErrorText() relies on this
    // when there is no error.
    if (!error)
        return {};
    try {
        // The first matching handler wins, so std::exception must stay below the specific types.
        // Above them, a 404 would read "HTTP status 404" instead of the sentence with its URL.
        std::rethrow_exception(error);
    } catch (const UpdaterError& e) {
        return e.description();
    } catch (const TollwickError& e) {
        return e.description();
    } catch (const HttpStatusError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

bool isCancelled(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const TollwickError& e) {
        // Its other cases are none of the kinds below.
        return e.kind() == TollwickError::Kind::cancelled;
    } catch (const CancellableError& e) {
        return e.isCancelled();
    } catch (const TransferError& e) {
        return e.networkError() == QNetworkReply::OperationCanceledError;
    } catch (const std::system_error& e) {
        // Comparing with std::errc matches by meaning across error categories, so an ECANCELED
        // from the system category counts too.
        return e.code() == std::errc::operation_canceled;
    } catch (...) {
        return false;
    }
}

} // namespace velmora::tollwick
