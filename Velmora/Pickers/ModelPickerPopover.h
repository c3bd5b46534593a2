#pragma once

#include "Velmora/Pickers/ModelPickerViewModel.h"
#include "Velmora/Pickers/PickerFrame.h"

#include <QPointer>

namespace velmora::widgets {
class AnchoredPopover;
}

namespace velmora::pickers {

class PickerListView;
class ModelDetailCard;

// The model list of the per-bot model button and of the floating picker panel: the same rows as the
// quick picker, plus a detail card beside the account model under the pointer (after 80 ms; Escape
// closes it). With `showHoverDetail` a pick closes the floating panels.
class ModelPickerPopover final : public PickerFrame {
    Q_OBJECT
public:
    static constexpr QSize kSize { 320, 440 };

    ModelPickerPopover(PickerConfig config, bool showHoverDetail, QWidget* parent = nullptr,
        modelaccess::ModelSelectionManager* manager = nullptr, modelaccess::ProviderStore* store = nullptr,
        desktop::Scheduler* scheduler = nullptr);
    ~ModelPickerPopover() override;

    ModelPickerViewModel* viewModel() const { return m_model; }
    PickerListView* listView() const { return m_list; }
    // The card's popover (for placement checks); its content is the shown item's card.
    widgets::AnchoredPopover* cardPopover() const { return m_card; }
    ModelDetailCard* card() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void syncCard();

    ModelPickerViewModel* m_model;
    PickerListView* m_list;
    QWidget* m_rowAnchor;
    widgets::AnchoredPopover* m_card;
};

} // namespace velmora::pickers
