#pragma once

#include <QKeySequence>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <vector>

namespace velmora::app {

// The program's menu for the whole session: the tray item's menu, and the same entries in a menu at the
// end of the main window's toolbar (desktops without a tray still reach them there). Headless: the
// tray and the window build their menus from entries() and call trigger(). Main thread.
class MenuBarItem final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool typing READ typing WRITE setTyping NOTIFY changed)
    Q_PROPERTY(QString dots READ dots NOTIFY changed)
    Q_PROPERTY(bool updateAvailable READ updateAvailable WRITE setUpdateAvailable NOTIFY changed)
public:
    static constexpr std::chrono::milliseconds kDotsInterval { 333 };

    enum class Entry { Stop, OpenVelmora, Website, Twitter, Feedback, CheckForUpdates, Settings, Quit };
    // The tray lists the entries; the window's menu adds the settings window.
    enum class Placement { Tray, Window };

    struct Item {
        Entry entry;
        QString textKey; // localization key of its label
        QKeySequence shortcut; // shown beside it; the window's menu also acts on it
        bool separatorBefore = false;
        bool dot = false; // the red dot of a known update
    };

    explicit MenuBarItem(QObject* parent = nullptr);

    // The entries in menu order for the current state.
    std::vector<Item> entries(Placement placement) const;

    bool typing() const { return m_typing; }
    // Follows typing in place; while it runs the dots advance three times a second.
    void setTyping(bool typing);
    QString dots() const { return m_dots; }
    // "", ".", "..", "..." and round again; the dots keep their place between two runs.
    void advanceDots();

    bool updateAvailable() const { return m_updateAvailable; }
    void setUpdateAvailable(bool available);

    // The tray has no text of its own: the image ("menubar", or "typing" while typing in place) and
    // this tooltip, which carries the animated typing label.
    QString iconName() const;
    QString toolTip() const;

    void trigger(Entry entry);

    // What the entries do; start-up fills them in.
    std::function<void()> stopTyping;
    std::function<void()> openMainWindow;
    std::function<void(const QString& section)> openSettings;
    std::function<void()> quit;
    // Opens a web or mail link in the user's programs.
    std::function<void(const QUrl&)> openURL;

    static QUrl websiteURL();
    static QUrl socialURL();
    static QUrl feedbackURL();

Q_SIGNALS:
    void changed();

private:
    bool m_typing = false;
    bool m_updateAvailable = false;
    QString m_dots;
    QTimer m_dotsTimer;
};

} // namespace velmora::app
