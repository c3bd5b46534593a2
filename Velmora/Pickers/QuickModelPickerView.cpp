/*
 * A panel of fixed width whose height follows its rows. The view model supplies the rows, the list
 * view shows them, and changes to the rows make the layout ask for the size hints again. Showing
 * the panel calls the model's appear(), while hiding it only clears the hover; disappear() is
 * called when the reset key changes.
 */
#include "Velmora/Pickers/QuickModelPickerView.h"

#include "Velmora/Pickers/PickerListView.h"
#include "Velmora/Pickers/ProviderIcons.h"

#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::pickers {

namespace {

// What the popover keeps free at the screen's edges.
constexpr int kScreenMargin = 8;

} // namespace

QuickModelPickerView::QuickModelPickerView(PickerConfig config, std::function<void()> onDismiss,
    QWidget* parent, modelaccess::ModelSelectionManager* manager, modelaccess::ProviderStore* store,
    desktop::Scheduler* scheduler)
    : PickerFrame(kSize, parent)
    , m_model(new ModelPickerViewModel(
          ModelPickerViewModel::Form::Quick, std::move(config), manager, store, scheduler, this))
{
    m_model->setOnDismiss(std::move(onDismiss));
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // Has to follow the two calls above, which set width limits as well; the height stays free to
    // follow sizeHint.
    setFixedWidth(kSize.width());
    m_list = new PickerListView(m_model, this);
    // The rows change as the catalogue loads: the panel follows.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { updateGeometry(); });
    connect(m_model, &QAbstractItemModel::layoutChanged, this, [this] { updateGeometry(); });
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this] { updateGeometry(); });
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, [this] { updateGeometry(); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(m_list);
    setFocusProxy(m_list);
}

QSize QuickModelPickerView::sizeHint() const
{
    int rows = 0;
    for (int row = 0; row < m_model->rowCount(); ++row)
        rows += m_list->sizeHintForRow(row);
    const QMargins margins = layout()->contentsMargins();
    // Ten rows of 34 px need 340 + 16 = 356 px; thirty would need 1036 and stop at 600. With 500
    // px available on the screen the limit is 500 - 16 = 484.
    int height = std::min(kSize.height(), rows + margins.top() + margins.bottom());
    if (const QScreen* shown = screen())
        height = std::min(height, shown->availableGeometry().height() - 2 * kScreenMargin);
    return QSize(kSize.width(), std::max(height, 1));
}

QSize QuickModelPickerView::minimumSizeHint() const
{
    int rows = 0;
    for (int row = 0; row < std::min(m_model->rowCount(), kMinimumRows); ++row)
        rows += m_list->sizeHintForRow(row);
    const QMargins margins = layout()->contentsMargins();
    const QSize full = sizeHint();
    // Four rows of 34 px give 136 + 16 = 152 px. Capping at the full height keeps the minimum from
    // exceeding sizeHint when the list is shorter.
    return QSize(full.width(), std::min(full.height(), rows + margins.top() + margins.bottom()));
}

void QuickModelPickerView::setResetKey(int key)
{
    // An unchanged key resets nothing, and the key starts at 0, so a host's first value must
    // differ from that.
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
