/*
 * Puts a model list into a fixed-size frame and shows a detail card beside the hovered account
 * row. The view model decides which item has a card; its showHoverItemChanged signal leads to
 * syncCard(), which moves the anchor, fills the card and presents it. Dismissing the card or
 * pressing Escape goes the other way, through cardDismissed(), so the model's state and the card
 * stay in step. Showing the widget starts the model's work and hiding it ends the hover.
 */
#include "Velmora/Pickers/ModelPickerPopover.h"

#include "Platform/Widgets/AnchoredPopover.h"
#include "Velmora/Pickers/ModelDetailCard.h"
#include "Velmora/Pickers/ModelDetailPanelBridge.h"
#include "Velmora/Pickers/PickerListView.h"
#include "Velmora/Pickers/ProviderIcons.h"

#include <QVBoxLayout>

namespace velmora::pickers {

ModelPickerPopover::ModelPickerPopover(PickerConfig config, bool showHoverDetail, QWidget* parent,
    modelaccess::ModelSelectionManager* manager, modelaccess::ProviderStore* store,
    desktop::Scheduler* scheduler)
    : PickerFrame(kSize, parent)
    , m_model(new ModelPickerViewModel(
          ModelPickerViewModel::Form::Popover, std::move(config), manager, store, scheduler, this))
{
    m_model->setShowHoverDetail(showHoverDetail);
    m_list = new PickerListView(m_model, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(m_list);
    setFocusProxy(m_list);

    // The card stands beside the hovered row: an invisible anchor follows that row.
    m_rowAnchor = new QWidget(m_list->viewport());
    // The anchor covers the whole hovered row; without this attribute it would take the row's
    // mouse events and end the hover that placed it.
    m_rowAnchor->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_rowAnchor->hide();
    m_card = new widgets::AnchoredPopover(m_rowAnchor, this);
    m_card->setPreferredDirection(widgets::AnchoredPopoverDirection::Trailing);
    m_card->setEdgeInset(8);
    m_card->setDismissOnOutsideClick(false);
    m_card->setDismissOnEsc(true);
    m_card->setCornerRadius(12);
    m_card->setLevel(widgets::AnchoredPopover::StatusLevel);
    m_card->setCanBecomeKey(false);

    // The detail panel goes before anything else a pick closes.
    auto hideDetail = [] { ModelDetailPanelBridge::shared().hide(); };
    connect(m_model, &ModelPickerViewModel::detailPanelHideRequested, this, hideDetail);
    // Qt calls slots in the order they were connected. Connecting in the constructor puts this one
    // ahead of a host that connects to the view model of the finished picker.
    connect(m_model, &ModelPickerViewModel::closePanelsRequested, this, hideDetail);
    connect(m_model, &ModelPickerViewModel::showHoverItemChanged, this, &ModelPickerPopover::syncCard);
    connect(m_card, &widgets::AnchoredPopover::dismissed, this, [this] {
        if (const auto& shown = m_model->showHoverItem())
            m_model->cardDismissed(*shown);
    });
    // The card never has the keyboard: Escape in the list closes it.
    connect(m_list, &PickerListView::escapePressed, this, [this] {
        if (const auto& shown = m_model->showHoverItem())
            m_model->cardDismissed(*shown);
    });
}

ModelPickerPopover::~ModelPickerPopover()
{
    // The card's panel goes first, while the anchor it watches still exists.
    delete m_card;
    m_card = nullptr;
}

// Null while the popover has no content or other content than a detail card.
ModelDetailCard* ModelPickerPopover::card() const
{
    return qobject_cast<ModelDetailCard*>(m_card->contentWidget());
}

// Brings the card in line with the model's hover item. A row of -1 means there is no item, or that
// the current rows no longer hold it; either way the card closes.
void ModelPickerPopover::syncCard()
{
    if (!m_card)
        return;
    const int row = m_model->showHoverRow();
    if (row < 0 || !isVisible()) {
        m_card->setPresented(false);
        return;
    }
    // visualRect() is in viewport coordinates, and the anchor is a child of the viewport, so the
    // rectangle fits without mapping.
    const QRect rowRect = m_list->visualRect(m_model->index(row));
    m_rowAnchor->setGeometry(rowRect);
    m_rowAnchor->show();
    ModelDetailCard* current = card();
    // A row of 0 or more implies that the item is set, so it can be dereferenced. The card is
    // built anew only when the item differs from the one it shows.
    if (!current || current->item() != *m_model->showHoverItem())
        m_card->setContentWidget(new ModelDetailCard(*m_model->showHoverItem()));
    // A card that is already up is closed first, so that it is presented afresh against the moved
    // anchor.
    if (m_card->isPresented())
        m_card->setPresented(false);
    m_card->setPresented(true);
}

void ModelPickerPopover::showEvent(QShowEvent* event)
{
    PickerFrame::showEvent(event);
    // Its rows draw provider icons, as an icon view does.
    SVGIconCache::shared().prewarm();
    m_model->appear();
}

// disappear() signals a change only if an item had a card, so the card is closed here directly as
// well. The pointer is null once the destructor has deleted the card.
void ModelPickerPopover::hideEvent(QHideEvent* event)
{
    PickerFrame::hideEvent(event);
    m_list->clearHover();
    m_model->disappear();
    if (m_card)
        m_card->setPresented(false);
}

} // namespace velmora::pickers
