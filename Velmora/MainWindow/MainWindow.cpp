#include "Velmora/MainWindow/MainWindow.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/ScreenFit.h"
#include "Velmora/MainWindow/MainSplitView.h"
#include "Velmora/MainWindow/Sidebar.h"
#include "Velmora/MainWindow/TabOrder.h"

#include <QAction>
#include <QListView>
#include <QMenu>
#include <QScrollArea>
#include <QToolBar>
#include <QToolButton>

namespace velmora::mainwindow {

using foundation::L;

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , m_splitView(new MainSplitView(this))
    , m_toolBar(new QToolBar(L(QStringLiteral("toolbar")), this))
    , m_appMenuButton(new QToolButton(this))
    , m_appMenu(new QMenu(this))
{
    setObjectName(QStringLiteral("main"));
    setMinimumSize(920, 600);
    // At a large scale factor the window's content can ask for more than the screen has: it
    // scrolls then, and the window stays within the screen.
    setCentralWidget(widgets::scrollableWhenCramped(m_splitView));
    // The content's own controls are the stops; the area scrolls to the one with the focus.
    centralWidget()->setFocusPolicy(Qt::NoFocus);
    widgets::fitMinimumSizeToScreen(this);

    m_toolBar->setObjectName(QStringLiteral("mainToolbar"));
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_toolBar->addAction(m_splitView->newSessionAction());
    m_toolBar->addAction(m_splitView->botSettingsAction());
    auto* spacer = new QWidget(m_toolBar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolBar->addWidget(spacer);
    m_appMenuButton->setObjectName(QStringLiteral("applicationMenu"));
    m_appMenuButton->setIcon(widgets::symbolIcon(QStringLiteral("line.3.horizontal")));
    m_appMenuButton->setMenu(m_appMenu);
    m_appMenuButton->setPopupMode(QToolButton::InstantPopup);
    m_appMenuButton->setAccessibleName(L(QStringLiteral("app_menu")));
    m_appMenuButton->setToolTip(L(QStringLiteral("app_menu")));
    m_toolBar->addWidget(m_appMenuButton);
    addToolBar(Qt::TopToolBarArea, m_toolBar);
    // A toolbar leaves the buttons it makes for its actions out of the Tab chain: the bot editor
    // would be reachable by the pointer alone.
    for (QAction* action : { m_splitView->newSessionAction(), m_splitView->botSettingsAction() }) {
        if (QWidget* button = m_toolBar->widgetForAction(action)) {
            button->setFocusPolicy(Qt::TabFocus);
            button->setAccessibleName(action->text());
        }
    }
    m_appMenuButton->setFocusPolicy(Qt::TabFocus);
    // The toolbar's actions act on their shortcuts anywhere in the window.
    addAction(m_splitView->newSessionAction());
    addAction(m_splitView->botSettingsAction());

    connect(m_splitView, &MainSplitView::titleChanged, this, &MainWindow::updateTitle);
    connect(m_splitView, &MainSplitView::tabStopsChanged, this, &MainWindow::orderTabStops);
    orderTabStops();
    // The window opens with the keyboard in the bot list, the first stop below the toolbar.
    m_splitView->sidebar()->list()->setFocus(Qt::OtherFocusReason);
    updateTitle();
    resize(1100, 720);
}

void MainWindow::orderTabStops()
{
    // Reading order: the toolbar, the bot list, then the chat screen from its top to its bottom.
    chainTabStops(tabStopsIn(m_toolBar) + m_splitView->tabStops());
}

void MainWindow::updateTitle()
{
    const QString title = m_splitView->navigationTitle();
    const QString subtitle = m_splitView->navigationSubtitle();
    QStringList parts;
    if (!title.isEmpty())
        parts << title;
    if (!subtitle.isEmpty())
        parts << subtitle;
    parts << QStringLiteral("Velmora");
    setWindowTitle(parts.join(QStringLiteral(" — ")));
}

} // namespace velmora::mainwindow
