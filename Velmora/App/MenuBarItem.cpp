/*
 * Holds the state behind the program's menu and turns it into a list of entries, an icon name and
 * a tooltip. Setters and the dots timer change that state and emit changed(), after which
 * listeners read it again. A chosen entry comes back through trigger(), which calls the matching
 * std::function or opens a link through openURL.
 */
#include "Velmora/App/MenuBarItem.h"

#include "Platform/Foundation/Localizer.h"

#include "velmora/BuildSettings.h"

namespace velmora::app {

MenuBarItem::MenuBarItem(QObject* parent)
    : QObject(parent)
{
    // The timer is only configured here; setTyping() starts and stops it, so nothing ticks while
    // the program is idle.
    m_dotsTimer.setInterval(kDotsInterval);
    connect(&m_dotsTimer, &QTimer::timeout, this, &MenuBarItem::advanceDots);
}

// Built afresh on each call, so a list already handed out does not follow later changes. In the
// tray with no typing there are six entries, Open to Quit; in the window while typing there are
// eight, with Stop first and Settings before Quit.
std::vector<MenuBarItem::Item> MenuBarItem::entries(Placement placement) const
{
    std::vector<Item> items;
    if (m_typing)
        items.push_back({ Entry::Stop, QStringLiteral("stop"), QKeySequence() });
    items.push_back({ Entry::OpenVelmora, QStringLiteral("open_velmora"), QKeySequence() });
    items.push_back({ Entry::Website, QStringLiteral("website"), QKeySequence(), true });
    items.push_back({ Entry::Twitter, QStringLiteral("twitter"), QKeySequence() });
    items.push_back({ Entry::Feedback, QStringLiteral("feedback"), QKeySequence() });
    items.push_back({ Entry::CheckForUpdates, QStringLiteral("check_for_updates"), QKeySequence(), true,
        m_updateAvailable });
    if (placement == Placement::Window)
        items.push_back({ Entry::Settings, QStringLiteral("settings_menu"),
            QKeySequence(Qt::ControlModifier | Qt::Key_Comma), true });
    items.push_back(
        { Entry::Quit, QStringLiteral("quit"), QKeySequence(Qt::ControlModifier | Qt::Key_Q), true });
    return items;
}

void MenuBarItem::setTyping(bool typing)
{
    // A repeated value returns early, so it neither restarts the running interval nor makes
    // listeners update for nothing.
    if (m_typing == typing)
        return;
    // Stored before the signal, because listeners read typing(), iconName() and toolTip() from
    // inside it.
    m_typing = typing;
    if (typing)
        m_dotsTimer.start();
    else
        m_dotsTimer.stop();
    Q_EMIT changed();
}

void MenuBarItem::advanceDots()
{
    // The length of the string is the animation's state: four steps of 333 ms make a round of
    // about 1.3 seconds. Only this method writes m_dots, so the length stays between 0 and 3.
    switch (m_dots.size()) {
    case 0:
        m_dots = QStringLiteral(".");
        break;
    case 1:
        m_dots = QStringLiteral("..");
        break;
    case 2:
        m_dots = QStringLiteral("...");
        break;
    case 3:
        m_dots.clear();
        break;
    default:
        return;
    }
    // Listeners get the same signal for a dot as for a real state change, so anything costly they
    // do should first check what changed.
    Q_EMIT changed();
}

void MenuBarItem::setUpdateAvailable(bool available)
{
    if (m_updateAvailable == available)
        return;
    m_updateAvailable = available;
    Q_EMIT changed();
}

QString MenuBarItem::iconName() const
{
    return m_typing ? QStringLiteral("typing") : QStringLiteral("menubar");
}

QString MenuBarItem::toolTip() const
{
    if (!m_typing)
        return QStringLiteral("Velmora");
    // While typing with two dots this gives the localized label, then "..", then the localized
    // symbol.
    return foundation::L(QStringLiteral("typing")) + m_dots
        + foundation::L(QStringLiteral("\U0001F58C\uFE0F"));
}

QUrl MenuBarItem::websiteURL()
{
    // Strict parsing leaves a malformed address invalid instead of repairing it, which is what the
    // isValid() test in trigger() relies on.
    return QUrl(QString::fromUtf8(build::kWebsiteURL), QUrl::StrictMode);
}

QUrl MenuBarItem::socialURL()
{
    return QUrl(QString::fromUtf8(build::kSocialURL), QUrl::StrictMode);
}

QUrl MenuBarItem::feedbackURL()
{
    return QUrl(QStringLiteral("mailto:") + QString::fromUtf8(build::kFeedbackEmail), QUrl::StrictMode);
}

void MenuBarItem::trigger(Entry entry)
{
    // Calling an empty std::function throws, so each callback is tested first and an entry without
    // one does nothing.
    const auto open = [this](const QUrl& url) {
        // A deployment value that does not parse opens nothing.
        if (url.isValid() && openURL)
            openURL(url);
    };
    switch (entry) {
    case Entry::Stop:
        if (stopTyping)
            stopTyping();
        break;
    case Entry::OpenVelmora:
        if (openMainWindow)
            openMainWindow();
        break;
    case Entry::Website:
        open(websiteURL());
        break;
    case Entry::Twitter:
        open(socialURL());
        break;
    case Entry::Feedback:
        open(feedbackURL());
        break;
    case Entry::CheckForUpdates:
        if (openSettings)
            openSettings(QStringLiteral("update"));
        break;
    case Entry::Settings:
        if (openSettings)
            openSettings(QString());
        break;
    case Entry::Quit:
        if (quit)
            quit();
        break;
    }
}

} // namespace velmora::app
