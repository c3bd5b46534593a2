#pragma once

#include "Velmora/Pickers/ModelPickerViewModel.h"
#include "Velmora/Pickers/PickerFrame.h"

namespace velmora::pickers {

class PickerListView;

// The compact model list that the input bar, the bot editor and the providers settings page show in
// an anchored popover: custom instances first, then the account models under "推荐" and "全部模型".
//
// A host builds it with its own predicates and picks (or PickerConfig::defaultModel() to edit the
// default model) and an `onDismiss` that closes its popover, puts it into an AnchoredPopover as
// content, and bumps `resetKey` each time it opens the popover. Picks run after the click, to their
// end, even when the host has closed the picker by then.
class QuickModelPickerView final : public PickerFrame {
    Q_OBJECT
public:
    // Its width, and the height it grows to before its list scrolls.
    static constexpr QSize kSize { 350, 600 };

    explicit QuickModelPickerView(PickerConfig config, std::function<void()> onDismiss = {},
        QWidget* parent = nullptr, modelaccess::ModelSelectionManager* manager = nullptr,
        modelaccess::ProviderStore* store = nullptr, desktop::Scheduler* scheduler = nullptr);

    ModelPickerViewModel* viewModel() const { return m_model; }
    PickerListView* listView() const { return m_list; }

    // The host changes it whenever it opens the picker anew: the list starts at the top, nothing
    // hovered.
    int resetKey() const { return m_resetKey; }
    void setResetKey(int key);

    void setConfig(PickerConfig config) { m_model->setConfig(std::move(config)); }

    // As high as its rows, at most kSize's height and the screen's: a short list is a short panel.
    QSize sizeHint() const override;
    // Squeezed beside its button (a short screen, a large scale factor), it keeps its first few rows
    // in view and scrolls to the rest.
    QSize minimumSizeHint() const override;
    static constexpr int kMinimumRows = 4;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    ModelPickerViewModel* m_model;
    PickerListView* m_list;
    int m_resetKey = 0;
};

} // namespace velmora::pickers
