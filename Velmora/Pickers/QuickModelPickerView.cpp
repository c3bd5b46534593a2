#include "Velmora/Pickers/QuickModelPickerView.h"

#include "Velmora/Pickers/PickerListView.h"
#include "Velmora/Pickers/ProviderIcons.h"

#include <QScrollBar>
#include <QVBoxLayout>

namespace velmora::pickers {

QuickModelPickerView::QuickModelPickerView(PickerConfig config, std::function<void()> onDismiss,
    QWidget* parent, modelaccess::ModelSelectionManager* manager, modelaccess::ProviderStore* store,
    desktop::Scheduler* scheduler)
    : PickerFrame(kSize, parent)
    , m_model(new ModelPickerViewModel(
          ModelPickerViewModel::Form::Quick, std::move(config), manager, store, scheduler, this))
{
    m_model->setOnDismiss(std::move(onDismiss));
    m_list = new PickerListView(m_model, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(m_list);
    setFocusProxy(m_list);
}

void QuickModelPickerView::setResetKey(int key)
{
    if (key == m_resetKey)
        return;
    m_resetKey = key;
    m_list->clearHover();
    m_model->disappear();
    m_list->verticalScrollBar()->setValue(0);
    m_list->setCurrentIndex({});
}

void QuickModelPickerView::showEvent(QShowEvent* event)
{
    PickerFrame::showEvent(event);
    // Its rows draw provider icons, as an icon view does.
    SVGIconCache::shared().prewarm();
    m_model->appear();
}

void QuickModelPickerView::hideEvent(QHideEvent* event)
{
    PickerFrame::hideEvent(event);
    m_list->clearHover();
}

} // namespace velmora::pickers
