#pragma once

#include "Velmora/App/MenuBarItem.h"

#include <QAction>
#include <QIcon>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QWidget>

class QSystemTrayIcon;

namespace velmora::app {

// Quit's key (Ctrl+Q) for the whole program: it ends the program from any of its windows (the main
// window, Settings, the bot editor, a picker, a sheet over a window, the quick command panel), as the
// tray's Quit does. A window's own shortcut does nothing while another window or a sheet over it has
// the keys, so one action on the key is given to every window as it shows; the menus of the item list
// that action as their Quit entry, so that no second action on the key makes Qt act on neither. A
// field that takes every key (the shortcut recorder while it records) keeps Ctrl+Q. Main thread.
class QuitEverywhere final : public QObject {
    Q_OBJECT
public:
    explicit QuitEverywhere(MenuBarItem& item);
    ~QuitEverywhere() override;

    // The one made for `item`, if any.
    static QuitEverywhere* of(const MenuBarItem& item);

    QAction* action() const { return m_action; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void host(QWidget* window);

    QAction* m_action;
};

// Fills a QMenu with the entries of the menu-bar item for one placement and keeps it current. With a
// `shortcutHost` (the main window) the entries' shortcuts act while that window is active; Quit's acts
// in every window once the item has its QuitEverywhere.
class MenuBarMenu final : public QObject {
    Q_OBJECT
public:
    MenuBarMenu(
        MenuBarItem& item, MenuBarItem::Placement placement, QMenu* menu, QWidget* shortcutHost = nullptr);

    QMenu* menu() const { return m_menu; }

private:
    void rebuild();

    MenuBarItem& m_item;
    MenuBarItem::Placement m_placement;
    QPointer<QMenu> m_menu;
    QPointer<QWidget> m_shortcutHost;
    QList<QPointer<QAction>> m_hostedActions;
    // The state the menu was last built for: the dots change three times a second and must not
    // rebuild an open menu.
    int m_builtFor = -1;
};

// The tray item: the image, the tooltip with the typing label and the menu.
class TrayIcon final : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(MenuBarItem& item, QObject* parent = nullptr);
    ~TrayIcon() override;

    QSystemTrayIcon* trayIcon() const { return m_tray; }
    QMenu* menu() const { return m_menu; }

private:
    void update();
    // Opens the menu at `at` once the click that asked for it is over.
    void popUpAfterTheClick(QPoint at);

    MenuBarItem& m_item;
    QMenu* m_menu;
    QSystemTrayIcon* m_tray;
    QString m_iconName;
};

// An image of the program's own ("velmora", "menubar", "typing") from its resources, drawn at the
// usual icon sizes.
QIcon applicationImage(const QString& name);
// A red dot, the mark of a known update.
QIcon updateDotIcon();

} // namespace velmora::app
