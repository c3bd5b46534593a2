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

// Fills a QMenu with the entries of the menu-bar item for one placement and keeps it current. With a
// `shortcutHost` (the main window) the entries' shortcuts act while that window is active.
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
