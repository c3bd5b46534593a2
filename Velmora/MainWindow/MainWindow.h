#pragma once

#include <QMainWindow>

class QMenu;
class QToolBar;
class QToolButton;

namespace velmora::mainwindow {

class MainSplitView;

// The main window: the split view under a toolbar with the new-session and bot-settings buttons and,
// at its end, the application's menu (the tray's entries, for desktops that show no tray). Its title
// is the shown bot's name and the chat's subtitle. Closing it ends its content; the program goes on.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    MainSplitView* splitView() const { return m_splitView; }
    QToolBar* toolBar() const { return m_toolBar; }
    // The menu shown by the toolbar's last button; the application fills it.
    QMenu* applicationMenu() const { return m_appMenu; }

private:
    void updateTitle();
    void orderTabStops();

    MainSplitView* m_splitView;
    QToolBar* m_toolBar;
    QToolButton* m_appMenuButton;
    QMenu* m_appMenu;
};

} // namespace velmora::mainwindow
