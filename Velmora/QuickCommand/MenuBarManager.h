#pragma once

#include <QList>
#include <QMenu>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QUrl>

#include <functional>

class QTimer;

namespace velmora::quickcommand {

// The actions of the tray item's menu: the maker's links and stopping typing in place. It works over
// the tray icon the application shows (it makes no second one).
class MenuBarManager final : public QObject {
    Q_OBJECT
public:
    explicit MenuBarManager(
        QSystemTrayIcon* statusItem = nullptr, QMenu* menu = nullptr, QObject* parent = nullptr);

    QSystemTrayIcon* statusItem() const { return m_statusItem; }
    // The tray icon and its menu, when they come after the manager.
    void setStatusItem(QSystemTrayIcon* statusItem, QMenu* menu)
    {
        m_statusItem = statusItem;
        m_menu = menu;
    }
    QMenu* menu() const { return m_menu; }
    QString dots() const { return m_dots; }
    QTimer* menuAnimateTimer() const { return m_menuAnimateTimer; }

    // The link texts: build settings of the maker's addresses.
    static QString twitterLink();
    static QString websiteLink();
    static QString telegramLink();
    static QString feedbackLink();

    // Opens `text` when it forms an https or mailto: URL; anything else does nothing, silently.
    void openLink(const QString& text);

    // Where links go: the desktop's browser or mail program; tests replace it.
    std::function<void(const QUrl&)> openURL;

public Q_SLOTS:
    void goTwitter();
    void goWebsite();
    void goTelegram();
    void goFeedback();
    // Stops a running typing in place; nothing happens when none runs.
    void stopTyping();

private:
    QPointer<QSystemTrayIcon> m_statusItem;
    QPointer<QMenu> m_menu;
    QList<QMetaObject::Connection> m_cancellables;
    QString m_dots;
    QTimer* m_menuAnimateTimer = nullptr;
};

} // namespace velmora::quickcommand
