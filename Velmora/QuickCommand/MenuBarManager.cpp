/*
 * Opens the tray menu's links through one gate and forwards its stop command. Each link slot
 * fetches its text from the build settings and passes it to openLink, which checks the URL before
 * handing it to the replaceable openURL. Stopping goes to the shared typing object.
 */
#include "Velmora/QuickCommand/MenuBarManager.h"

#include "Velmora/QuickCommand/TypingInPlace.h"
#include "velmora/BuildSettings.h"

#include <QDesktopServices>
#include <QMenu>
#include <QSystemTrayIcon>

namespace velmora::quickcommand {

MenuBarManager::MenuBarManager(QSystemTrayIcon* statusItem, QMenu* menu, QObject* parent)
    : QObject(parent)
    , openURL([](const QUrl& url) { QDesktopServices::openUrl(url); })
    , m_statusItem(statusItem)
    , m_menu(menu)
{
}

QString MenuBarManager::twitterLink()
{
    return QString::fromUtf8(build::kSocialURL);
}

QString MenuBarManager::websiteLink()
{
    return QString::fromUtf8(build::kWebsiteURL);
}

QString MenuBarManager::telegramLink()
{
    return QString::fromUtf8(build::kChatChannelURL);
}

QString MenuBarManager::feedbackLink()
{
    return QStringLiteral("mailto:") + QString::fromUtf8(build::kFeedbackEmail);
}

void MenuBarManager::openLink(const QString& text)
{
    // Strict parsing keeps QUrl from repairing malformed text, so a link with a stray space is
    // refused rather than opened in altered form.
    const QUrl url(text, QUrl::StrictMode);
    // The links are build settings: a distributor's typo must not open a file or run a handler.
    if (!url.isValid())
        return;
    // QUrl stores the scheme in lower case, so HTTPS written in capitals still matches below.
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https") && !url.host().isEmpty()) {
        openURL(url);
    } else if (scheme == QLatin1String("mailto") && !url.path().isEmpty()) {
        openURL(url);
    }
}

void MenuBarManager::goTwitter()
{
    openLink(twitterLink());
}

void MenuBarManager::goWebsite()
{
    openLink(websiteLink());
}

void MenuBarManager::goTelegram()
{
    openLink(telegramLink());
}

void MenuBarManager::goFeedback()
{
    openLink(feedbackLink());
}

void MenuBarManager::stopTyping()
{
    TypingInPlace::shared().cancelTyping();
}

} // namespace velmora::quickcommand
