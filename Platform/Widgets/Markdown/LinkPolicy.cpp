/*
 * Vets a link by its scheme before handing it to the desktop, refusing whatever is not listed.
 */
#include "Platform/Widgets/Markdown/LinkPolicy.h"

#include "Platform/Network/LoopbackHost.h"

#include <QDesktopServices>

namespace velmora::widgets {

bool isOpenableLink(const QUrl& url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    if (scheme == QLatin1String("http"))
        return network::isLoopbackHost(url.host());
    // The address is the URL's path, not its host: a bare "mailto:" is refused.
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return false;
}

bool openLink(const QUrl& url)
{
    if (!isOpenableLink(url))
        return false;
    // False also when the desktop fails to open it.
    return QDesktopServices::openUrl(url);
}

} // namespace velmora::widgets
