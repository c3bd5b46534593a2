/*
 * Checks a URL before anything can open it, then hands an accepted one to a single opener. That is
 * the replacement when one is set, else the desktop service in a GUI program, else a separate
 * xdg-open process. A refusal and a failed start throw different types.
 */
#include "BetterAuth/ExternalURL.h"

#include "BetterAuth/BetterAuthError.h"
#include "Platform/Foundation/Log.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHostAddress>
#include <QProcess>

namespace velmora::betterauth {

namespace {

// Returned by reference so that the setter can replace it; an empty function selects the system's
// opener.
std::function<bool(const QUrl&)>& openerSlot()
{
    static std::function<bool(const QUrl&)> opener;
    return opener;
}

bool isLoopback(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

bool isOpenableExternalURL(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && isLoopback(url.host());
}

void openExternalURL(const QUrl& url)
{
    if (!isOpenableExternalURL(url))
        throw BetterAuthSwiftError(
            QStringLiteral("Refused to open %1: only https pages (or http on this computer) are opened")
                .arg(foundation::urlForLog(url)));
    const auto& opener = openerSlot();
    bool opened = false;
    if (opener)
        opened = opener(url);
    else if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        opened = QDesktopServices::openUrl(url);
    else // a program without a GUI (the developer tools) starts the desktop's opener itself
        opened
            = QProcess::startDetached(QStringLiteral("xdg-open"), { QString::fromLatin1(url.toEncoded()) });
    // For xdg-open, true means only that the process started, not that a page appeared.
    if (!opened)
        throw BrowserSignInError(BrowserSignInError::Reason::BrowserNotOpened,
            QStringLiteral("Could not open the browser for %1").arg(foundation::urlForLog(url)));
}

void setExternalURLOpenerForTesting(std::function<bool(const QUrl&)> opener)
{
    openerSlot() = std::move(opener);
}

} // namespace velmora::betterauth
