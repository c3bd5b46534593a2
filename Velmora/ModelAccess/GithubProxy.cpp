/*
 * Builds the proxy prefix once from the build settings and appends each address to it in
 * percent-encoded, hence plain ASCII, form.
 */
#include "Velmora/ModelAccess/GithubProxy.h"

#include "velmora/BuildSettings.h"

namespace velmora::modelaccess {

GithubProxy::GithubProxy()
    : m_proxyUrl(
        QStringLiteral("https://") + QString::fromUtf8(build::kRequestProxyHost) + QStringLiteral("?url="))
{
}

QString GithubProxy::mapString(const QString& string) const
{
    return m_proxyUrl + QString::fromLatin1(QUrl::toPercentEncoding(string));
}

} // namespace velmora::modelaccess
