#include "Velmora/Pickers/ModelPickerPanelBridge.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/AnchoredPopoverPanel.h"
#include "Velmora/Pickers/ModelDetailPanelBridge.h"
#include "Velmora/Pickers/ModelPickerPopover.h"
#include "Velmora/Pickers/PanelPlacement.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace velmora::pickers {

ModelPickerPanelBridge::ModelPickerPanelBridge()
{
    m_activationSettle.setSingleShot(true);
    m_activationSettle.setInterval(kActivationSettle);
    connect(&m_activationSettle, &QTimer::timeout, this, [this] {
        // Back with the panel by now: the window manager only passed the focus through.
        if (m_panel && m_panel->isVisible() && !m_panel->isActiveWindow())
            hide();
    });
}

ModelPickerPanelBridge& ModelPickerPanelBridge::shared()
{
    static auto* bridge = new ModelPickerPanelBridge(); // lives as long as the process
    return *bridge;
}

QWidget* ModelPickerPanelBridge::panel() const
{
    return m_panel;
}

ModelPickerPopover* ModelPickerPanelBridge::picker() const
{
    return m_panel ? qobject_cast<ModelPickerPopover*>(m_panel->contentWidget()) : nullptr;
}

bool ModelPickerPanelBridge::isVisible() const
{
    return m_panel && m_panel->isVisible();
}

void ModelPickerPanelBridge::dropWait()
{
    if (m_waitingWindow)
        m_waitingWindow->removeEventFilter(this);
    m_waitingWindow = nullptr;
    m_waitingAnchor = nullptr;
    // The picks' callbacks may hold the bot and its chat.
    m_waitingConfig = {};
}

void ModelPickerPanelBridge::makePanel(QWidget* parentWindow)
{
    // A tool window is kept above the window it belongs to; a panel made for another window is made
    // again for this one.
    if (m_panel && m_panel->parentWidget() == parentWindow)
        return;
    delete m_panel.data();
    m_panel = new widgets::AnchoredPopoverPanel(parentWindow, /*popup*/ false, /*allowsKeyFocus*/ true);
    m_panel->setCornerRadius(12);
    m_panel->setEscapeEnabled(false);
    m_panel->setObjectName(QStringLiteral("ModelPickerPanel"));
    m_panel->setAccessibleName(foundation::L(QStringLiteral("选择模型")));
    connect(
        m_panel, &widgets::AnchoredPopoverPanel::deactivated, this, &ModelPickerPanelBridge::activationLost);
}

void ModelPickerPanelBridge::activationLost()
{
    if (!m_activationSettle.isActive())
        m_activationSettle.start();
}

void ModelPickerPanelBridge::show(QWidget* anchor, ModelPickerConfig config)
{
    dropWait();
    if (!anchor)
        return;
    QWidget* window = anchor->window();
    if (!window->isVisible()) {
        // Wait for the anchor's window to be shown; no polling.
        m_waitingAnchor = anchor;
        m_waitingWindow = window;
        m_waitingConfig = std::move(config);
        window->installEventFilter(this);
        // A member function: Qt makes no unique connection to a lambda (it warns and connects nothing).
        connect(anchor, &QObject::destroyed, this, &ModelPickerPanelBridge::dropWait, Qt::UniqueConnection);
        return;
    }

    if (m_parentWindow && m_parentWindow != window)
        m_parentWindow->removeEventFilter(this);
    makePanel(window);
    auto* picker = new ModelPickerPopover(config.picker, config.showHoverDetail);
    connect(picker->viewModel(), &ModelPickerViewModel::closePanelsRequested, this,
        &ModelPickerPanelBridge::hide);
    m_panel->setContentWidget(picker);

    m_anchor = anchor;
    m_parentWindow = window;
    window->installEventFilter(this); // its moves carry the panel along
    place();
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
    picker->setFocus();
    installClickFilter();
}

void ModelPickerPanelBridge::place()
{
    if (!m_panel || !m_anchor)
        return;
    const QRect anchor(m_anchor->mapToGlobal(QPoint(0, 0)), m_anchor->size());
    QScreen* screen = m_anchor->window()->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect visible = screen ? screen->availableGeometry() : QRect();
    m_panel->setGeometry(pickerPanelFrame(anchor, visible));
}

void ModelPickerPanelBridge::reanchor()
{
    if (!m_panel || !m_panel->isVisible() || !m_anchor || !m_anchor->window()->isVisible())
        return;
    const QRect anchor(m_anchor->mapToGlobal(QPoint(0, 0)), m_anchor->size());
    const QRect target = reanchoredPanelFrame(anchor, m_panel->size());
    if (target != m_panel->geometry())
        m_panel->setGeometry(target);
}

void ModelPickerPanelBridge::hide()
{
    m_activationSettle.stop();
    dropWait();
    if (m_parentWindow)
        m_parentWindow->removeEventFilter(this);
    if (m_panel && m_panel->isVisible())
        m_panel->hide();
    ModelDetailPanelBridge::shared().hide();
    removeClickFilter();
}

void ModelPickerPanelBridge::installClickFilter()
{
    if (m_clickFilterInstalled)
        return;
    qApp->installEventFilter(this);
    m_clickFilterInstalled = true;
}

void ModelPickerPanelBridge::removeClickFilter()
{
    if (!m_clickFilterInstalled)
        return;
    qApp->removeEventFilter(this);
    m_clickFilterInstalled = false;
}

bool ModelPickerPanelBridge::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_waitingWindow && event->type() == QEvent::Show) {
        QPointer<QWidget> anchor = m_waitingAnchor;
        ModelPickerConfig config = m_waitingConfig;
        dropWait();
        // Shown on the next turn, once the window has its place on the screen.
        QTimer::singleShot(0, this, [this, anchor, config] {
            if (anchor && anchor->window()->isVisible())
                show(anchor, config);
        });
        return false;
    }
    if (watched == m_parentWindow && event->type() == QEvent::Move) {
        reanchor();
        return false;
    }
    if (m_clickFilterInstalled && event->type() == QEvent::MouseButtonPress && watched->isWindowType()) {
        // A press passes the filter once for its window and again for each widget on its way; the
        // window's turn is enough.
        const QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        if (m_panel && !m_panel->frameGeometry().contains(global))
            hide();
    }
    return false; // never eats the click
}

} // namespace velmora::pickers
