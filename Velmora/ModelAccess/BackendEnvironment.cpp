#include "Velmora/ModelAccess/BackendEnvironment.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Network/LoopbackHost.h"
#include "velmora/BuildSettings.h"

#include <cstdio>

namespace velmora::modelaccess::BackendEnvironment {

namespace {

bool mayCarryCredentials(const QUrl& url)
{
    if (url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    // QUrl keeps hosts in lower case, so "LOCALHOST" typed by the user is "localhost" here.
    return url.scheme() == QLatin1String("http") && network::isLoopbackHost(url.host());
}

} // namespace

QUrl defaultBaseURL()
{
    return QUrl(QString::fromUtf8(build::kWebsiteURL));
}

QUrl baseURL()
{
    const QString text
        = foundation::UserDefaults::standard().string(QString::fromLatin1(kBaseURLOverrideKey));
    if (!text.isEmpty()) {
        const QUrl url(text, QUrl::StrictMode);
        if (url.isValid()) {
            if (mayCarryCredentials(url))
                return url;
            const QByteArray line
                = QStringLiteral("[BACKEND] ignoring %1=%2: only https, or http to this machine, may "
                                 "carry the account's credentials")
                      .arg(QString::fromLatin1(kBaseURLOverrideKey), foundation::urlForLog(url))
                      .toUtf8();
            std::fprintf(stderr, "%s\n", line.constData());
        } else {
            // The text itself may hold a key or a password in its user part: say only its length.
            std::fprintf(stderr, "[BACKEND] ignoring %s: not a valid URL (%lld characters)\n",
                kBaseURLOverrideKey, static_cast<long long>(text.size()));
        }
    }
    return defaultBaseURL();
}

} // namespace velmora::modelaccess::BackendEnvironment
