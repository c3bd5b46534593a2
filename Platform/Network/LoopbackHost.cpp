/*
 * Recognises the local machine by name or by parsed address; other host names are not looked up.
 */
#include "Platform/Network/LoopbackHost.h"

#include <QHostAddress>

namespace velmora::network {

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace velmora::network
