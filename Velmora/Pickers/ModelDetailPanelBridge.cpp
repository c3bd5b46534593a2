/*
 * Keeps one detail panel, the widget shown in it and at most one piece of delayed work. setPanel()
 * and setHost() may come in either order: the second one puts the host into the panel. hide()
 * drops the delayed work before it takes the panel away, so a show still pending cannot bring it
 * back.
 */
#include "Velmora/Pickers/ModelDetailPanelBridge.h"

#include <QTimer>

namespace velmora::pickers {

ModelDetailPanelBridge& ModelDetailPanelBridge::shared()
{
    static auto* bridge = new ModelDetailPanelBridge(); // lives as long as the process
    return *bridge;
}

void ModelDetailPanelBridge::setPanel(ModelTooltipPanel* panel)
{
    // Without this return, setting the held panel again would delete the very panel that is to
    // stay.
    if (m_panel == panel)
        return;
    delete m_panel.data();
    m_panel = panel;
    if (m_panel && m_host)
        m_panel->setContentWidget(m_host);
}

void ModelDetailPanelBridge::setHost(QWidget* host)
{
    m_host = host;
    if (m_panel)
        m_panel->setContentWidget(host);
}

void ModelDetailPanelBridge::schedule(std::chrono::milliseconds delay, std::function<void()> work)
{
    cancelScheduledWork();
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer, work = std::move(work)] {
        // The slot is emptied before the work runs, so the work may call schedule() itself. The
        // timer is still emitting its signal here, hence deleteLater() and not delete.
        if (m_scheduledWork == timer)
            m_scheduledWork = nullptr;
        timer->deleteLater();
        if (work)
            work();
    });
    m_scheduledWork = timer;
    timer->start(delay);
}

void ModelDetailPanelBridge::cancelScheduledWork()
{
    if (!m_scheduledWork)
        return;
    QTimer* timer = m_scheduledWork;
    m_scheduledWork = nullptr;
    timer->stop();
    timer->deleteLater();
}

void ModelDetailPanelBridge::hide()
{
    cancelScheduledWork();
    if (!m_panel)
        return;
    m_panel->hide();
    m_panel->detachFromParentWindow();
    m_currentItemId.reset();
}

} // namespace velmora::pickers
