#include "Velmora/App/MenuBarMenu.h"

#include "Platform/Foundation/Localizer.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

namespace velmora::app {

using foundation::L;

QIcon applicationImage(const QString& name)
{
    QSvgRenderer renderer(QStringLiteral(":/velmora/app/%1.svg").arg(name));
    QIcon icon;
    for (int size : { 16, 22, 24, 32, 48, 64, 128 }) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon updateDotIcon()
{
    QIcon icon;
    for (int size : { 16, 24, 32 }) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xff, 0x3b, 0x30));
        const qreal dot = size / 2.0;
        painter.drawEllipse(QRectF((size - dot) / 2, (size - dot) / 2, dot, dot));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QuitEverywhere::QuitEverywhere(MenuBarItem& item)
    : QObject(&item)
    , m_action(new QAction(L(QStringLiteral("quit")), this))
{
    setObjectName(QStringLiteral("QuitEverywhere"));
    m_action->setObjectName(QStringLiteral("quit"));
    m_action->setShortcut(QKeySequence(Qt::ControlModifier | Qt::Key_Q));
    m_action->setShortcutContext(Qt::ApplicationShortcut);
    connect(
        m_action, &QAction::triggered, &item, [item = &item] { item->trigger(MenuBarItem::Entry::Quit); });
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible())
            host(window);
    qApp->installEventFilter(this);
}

QuitEverywhere::~QuitEverywhere()
{
    // The item goes with the application object's children, after the application itself.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

QuitEverywhere* QuitEverywhere::of(const MenuBarItem& item)
{
    return item.findChild<QuitEverywhere*>(QString(), Qt::FindDirectChildrenOnly);
}

bool QuitEverywhere::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->isWindow())
            host(widget);
    }
    return QObject::eventFilter(watched, event);
}

void QuitEverywhere::host(QWidget* window)
{
    // A menu lists its actions as entries: while one is open the key acts through the windows behind it.
    if (qobject_cast<QMenu*>(window) || window->actions().contains(m_action))
        return;
    window->addAction(m_action);
}

MenuBarMenu::MenuBarMenu(
    MenuBarItem& item, MenuBarItem::Placement placement, QMenu* menu, QWidget* shortcutHost)
    : QObject(menu)
    , m_item(item)
    , m_placement(placement)
    , m_menu(menu)
    , m_shortcutHost(shortcutHost)
{
    rebuild();
    connect(&item, &MenuBarItem::changed, this, &MenuBarMenu::rebuild);
}

void MenuBarMenu::rebuild()
{
    const int state = (m_item.typing() ? 1 : 0) | (m_item.updateAvailable() ? 2 : 0);
    if (!m_menu || state == m_builtFor)
        return;
    m_builtFor = state;
    // clear() keeps the actions another widget still shows: the window's shortcuts would pile up,
    // and two actions on one key sequence make Qt act on neither.
    for (const QPointer<QAction>& hosted : std::as_const(m_hostedActions)) {
        if (!hosted)
            continue;
        if (m_shortcutHost)
            m_shortcutHost->removeAction(hosted);
        // Later: the rebuild may run inside the signal of one of these actions.
        hosted->deleteLater();
    }
    m_hostedActions.clear();
    m_menu->clear();
    QuitEverywhere* everywhere = QuitEverywhere::of(m_item);
    for (const auto& entry : m_item.entries(m_placement)) {
        if (entry.separatorBefore)
            m_menu->addSeparator();
        if (entry.entry == MenuBarItem::Entry::Quit && everywhere) {
            m_menu->addAction(everywhere->action());
            continue;
        }
        QAction* action = m_menu->addAction(L(entry.textKey));
        action->setObjectName(entry.textKey);
        if (!entry.shortcut.isEmpty()) {
            action->setShortcut(entry.shortcut);
            action->setShortcutContext(Qt::WindowShortcut);
            if (m_shortcutHost) {
                m_shortcutHost->addAction(action);
                m_hostedActions.append(action);
            }
        }
        if (entry.entry == MenuBarItem::Entry::Stop)
            action->setIcon(applicationImage(QStringLiteral("typing")));
        if (entry.dot) {
            action->setIcon(updateDotIcon());
            action->setToolTip(L(QStringLiteral("update_available")));
            action->setStatusTip(L(QStringLiteral("update_available")));
        }
        const auto which = entry.entry;
        connect(action, &QAction::triggered, &m_item, [item = &m_item, which] { item->trigger(which); });
    }
}

TrayIcon::TrayIcon(MenuBarItem& item, QObject* parent)
    : QObject(parent)
    , m_item(item)
    , m_menu(new QMenu)
    , m_tray(new QSystemTrayIcon(this))
{
    new MenuBarMenu(item, MenuBarItem::Placement::Tray, m_menu);
    // The item is a menu, not a button: either click shows it. The menu opens once the click is over
    // and takes the focus: a popup opened during the click (Qt's own context menu) closes again at
    // once on an XEmbed tray while the program has no window of its own.
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context)
            return;
        popUpAfterTheClick(QCursor::pos());
    });
    connect(&item, &MenuBarItem::changed, this, &TrayIcon::update);
    update();
    m_tray->show();
}

void TrayIcon::popUpAfterTheClick(QPoint at)
{
    QTimer::singleShot(150, m_menu, [this, at] {
        if (m_menu->isVisible())
            return;
        // On a busy machine the release may not have been handled yet; a menu shown before it would
        // take it for a click outside and close again.
        if (QGuiApplication::mouseButtons() != Qt::NoButton) {
            popUpAfterTheClick(at);
            return;
        }
        m_menu->popup(at);
        m_menu->activateWindow();
    });
}

TrayIcon::~TrayIcon()
{
    delete m_menu;
}

void TrayIcon::update()
{
    if (m_iconName != m_item.iconName()) {
        m_iconName = m_item.iconName();
        m_tray->setIcon(applicationImage(m_iconName));
    }
    m_tray->setToolTip(m_item.toolTip());
}

} // namespace velmora::app
