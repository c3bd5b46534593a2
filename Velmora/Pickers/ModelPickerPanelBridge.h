#pragma once

#include "Velmora/Pickers/ModelPicks.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>

namespace velmora::widgets {
class AnchoredPopoverPanel;
}

namespace velmora::pickers {

class ModelPickerPopover;

// The floating model picker beside an anchor widget: a frameless tool window kept above the anchor's
// window, made on the first show and hidden, not destroyed, afterwards. It closes on a click outside
// it (anywhere in this program; a click in another program reaches us as the panel losing
// activation), when it loses activation for good, and after a pick. When the anchor's window moves, the panel
// follows it, below the anchor.
class ModelPickerPanelBridge final : public QObject {
    Q_OBJECT
public:
    static ModelPickerPanelBridge& shared();

    // How long a loss of the activation may last before it counts. The window manager may take the
    // focus from a window it has just activated and give it back at once; on a busy machine Qt
    // reports that as a loss, and the panel would close under the user's pointer.
    static constexpr std::chrono::milliseconds kActivationSettle { 400 };

    // What each show hands to the picker. `showHoverDetail` set: a pick closes the panel.
    struct ModelPickerConfig {
        bool showHoverDetail = true;
        PickerConfig picker;
    };

    // Shows (or shows again) the panel beside `anchor` with a picker built from `config`. While the
    // anchor's window is not shown yet, the show waits for it; a later show or hide, or the anchor's
    // end, drops the wait.
    void show(QWidget* anchor, ModelPickerConfig config);
    void hide();

    bool isVisible() const;
    // The panel window, once made.
    QWidget* panel() const;
    ModelPickerPopover* picker() const;
    // Whether a show waits for its anchor's window.
    bool isWaitingForWindow() const { return !m_waitingAnchor.isNull(); }
    // How many application-wide click filters are installed (0 or 1).
    int clickFilterCount() const { return m_clickFilterInstalled ? 1 : 0; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ModelPickerPanelBridge();
    void makePanel(QWidget* parentWindow);
    void place();
    void reanchor();
    void dropWait();
    void installClickFilter();
    void removeClickFilter();
    void activationLost();

    QPointer<widgets::AnchoredPopoverPanel> m_panel;
    QPointer<QWidget> m_parentWindow;
    QPointer<QWidget> m_anchor;
    QPointer<QWidget> m_waitingAnchor;
    QPointer<QWidget> m_waitingWindow;
    ModelPickerConfig m_waitingConfig;
    bool m_clickFilterInstalled = false;
    QTimer m_activationSettle;
};

} // namespace velmora::pickers
