/*
 * Keeps redirects on the first request's origin by making Qt ask and answering each question. The
 * policy must be set before sending and the handler connected right after. A refusal is recorded
 * on the reply itself, where error reporting finds it after the transfer has ended.
 */
#include "Platform/Network/RedirectRule.h"

#include <QCoreApplication>

namespace velmora::network {

namespace {

constexpr const char* kRefusedTargetProperty = "velmora.refusedRedirectTarget";

int effectivePort(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    // An https URL without a port and one with 443 compare equal; other schemes without a port
    // give -1.
    return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}

} // namespace

bool isSameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && effectivePort(a) == effectivePort(b);
}

void sameOriginRedirectsOnly(QNetworkRequest& request)
{
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
}

void guardRedirects(QNetworkReply* reply)
{
    // Every followed redirect stayed on this origin, so the first request's URL is the one to match.
    const QUrl origin = reply->request().url();
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, origin](const QUrl& target) {
        if (isSameOrigin(origin, target)) {
            Q_EMIT reply->redirectAllowed();
            return;
        }
        // Recorded before abort, because finished handlers run inside it and look for this
        // property.
        reply->setProperty(kRefusedTargetProperty, target);
        reply->abort();
    });
}

std::optional<QUrl> refusedRedirectTarget(const QNetworkReply& reply)
{
    const QVariant target = reply.property(kRefusedTargetProperty);
    if (!target.isValid())
        return std::nullopt;
    return target.toUrl();
}

QString refusedRedirectMessage(const QUrl& target)
{
    // The port is shown only when the URL names one explicitly.
    const QString host
        = target.port() >= 0 ? QStringLiteral("%1:%2").arg(target.host()).arg(target.port()) : target.host();
    return QCoreApplication::translate(
        "velmora::network", "The server redirected the request to another host (%1); it was not followed.")
        .arg(host);
}

} // namespace velmora::network
