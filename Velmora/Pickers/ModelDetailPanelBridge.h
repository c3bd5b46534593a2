#pragma once

#include "Velmora/Pickers/ModelTooltipPanel.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace velmora::pickers {

// The process-wide holder of a model's hover-detail panel, which the pickers clear whenever a detail
// should go: the pointer enters a custom model's row, a card's delay to close runs out, a pick closes
// the floating picker. It starts empty. Main thread.
class ModelDetailPanelBridge final : public QObject {
    Q_OBJECT
public:
    static ModelDetailPanelBridge& shared();

    // The detail panel, once one is held; the bridge owns it.
    ModelTooltipPanel* panel() const { return m_panel; }
    void setPanel(ModelTooltipPanel* panel);
    // The panel's content.
    QWidget* host() const { return m_host; }
    void setHost(QWidget* host);
    // The id of the item whose detail the panel holds.
    const std::optional<QString>& currentItemId() const { return m_currentItemId; }
    void setCurrentItemId(std::optional<QString> id) { m_currentItemId = std::move(id); }

    // The pending work of the panel (a delayed show, say): runs once after `delay` unless hide()
    // comes first. Scheduling again replaces the pending work.
    void schedule(std::chrono::milliseconds delay, std::function<void()> work);
    bool hasScheduledWork() const { return m_scheduledWork != nullptr; }
    QTimer* scheduledWork() const { return m_scheduledWork; }

    // Drops the pending work; hides the panel, detaches it from its window and forgets its item.
    // Safe at any time, also when nothing is held.
    void hide();

private:
    ModelDetailPanelBridge() = default;
    void cancelScheduledWork();

    QPointer<ModelTooltipPanel> m_panel;
    QPointer<QWidget> m_host;
    std::optional<QString> m_currentItemId;
    QPointer<QTimer> m_scheduledWork;
};

} // namespace velmora::pickers
