#include "Velmora/Bots/EmojiPickerView.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/EmojiFont.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/SearchBar.h"
#include "Velmora/Bots/EmojiCellDelegate.h"
#include "Velmora/Bots/EmojiGridModel.h"
#include "Velmora/Bots/EmojiManager.h"
#include "Velmora/Bots/EmojiPickerViewModel.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QToolButton>

namespace velmora::bots {

using foundation::L;

namespace {

constexpr int kColumns = 10;

QLabel* header(const QString& key, QWidget* parent)
{
    auto* label = new QLabel(L(key), parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QToolButton* symbolButton(const QString& symbol, const QString& key, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setIcon(widgets::symbolIcon(symbol));
    button->setAutoRaise(true);
    button->setToolTip(L(key));
    button->setAccessibleName(L(key));
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

} // namespace

EmojiPickerView::EmojiPickerView(EmojiPickerViewModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model ? model : new EmojiPickerViewModel(nullptr, nullptr, this))
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);

    m_search = new widgets::SearchBar(this);
    m_shuffle = symbolButton(QStringLiteral("shuffle"), QStringLiteral("random_emoji"), this);
    m_clear = symbolButton(QStringLiteral("xmark"), QStringLiteral("remove_icon"), this);
    m_recentGrid = makeGrid();
    m_allGrid = makeGrid();
    m_recentModel = new EmojiGridModel(this);
    m_allModel = new EmojiGridModel(this);
    m_recentGrid->setModel(m_recentModel);
    m_allGrid->setModel(m_allModel);
    // The few recent emoji never scroll: two rows at most.
    m_recentGrid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_recentGrid->setFixedHeight(m_recentGrid->gridSize().height() * 2 + 2 * m_recentGrid->frameWidth());

    auto* top = new QHBoxLayout;
    top->addWidget(m_search, 1);
    top->addWidget(m_shuffle);
    top->addWidget(m_clear);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(header(QStringLiteral("recently_used"), this));
    layout->addWidget(m_recentGrid);
    layout->addWidget(header(QStringLiteral("all"), this));
    layout->addWidget(m_allGrid, 1);

    setTabOrder(m_search->lineEdit(), m_shuffle);
    setTabOrder(m_shuffle, m_clear);
    setTabOrder(m_clear, m_recentGrid);
    setTabOrder(m_recentGrid, m_allGrid);
    setFocusProxy(m_search->lineEdit());

    connect(m_search, &widgets::SearchBar::textChanged, m_model, &EmojiPickerViewModel::setSearchText);
    connect(m_shuffle, &QToolButton::clicked, m_model, &EmojiPickerViewModel::shuffle);
    connect(m_clear, &QToolButton::clicked, m_model, &EmojiPickerViewModel::clear);
    connect(m_allGrid, &QListView::activated, this, [this](const QModelIndex& index) {
        const auto& emojis = m_model->filteredEmojis();
        if (index.row() < emojis.size())
            m_model->pick(emojis.at(index.row()));
    });
    // Styles that activate on a single click report the click as activation already.
    const bool clickActivates
        = style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick, nullptr, this);
    if (!clickActivates)
        connect(m_allGrid, &QListView::clicked, m_allGrid, &QListView::activated);
    connect(m_recentGrid, &QListView::activated, this,
        [this](const QModelIndex& index) { m_model->pickRecent(m_recentModel->emojiAt(index.row())); });
    if (!clickActivates)
        connect(m_recentGrid, &QListView::clicked, m_recentGrid, &QListView::activated);
    connect(m_model, &EmojiPickerViewModel::filteredEmojisChanged, this, &EmojiPickerView::refreshAll);
    connect(m_model, &EmojiPickerViewModel::recentEmojisChanged, this, &EmojiPickerView::refreshRecent);
    refreshAll();
    refreshRecent();
}

QListView* EmojiPickerView::makeGrid()
{
    auto* grid = new QListView(this);
    QFont font = widgets::emojiFont(this->font());
    font.setPixelSize(24);
    grid->setFont(font);
    const int cell = QFontMetrics(font).height() + 8;
    grid->setViewMode(QListView::IconMode);
    grid->setUniformItemSizes(true);
    grid->setGridSize(QSize(cell, cell));
    grid->setMovement(QListView::Static);
    grid->setResizeMode(QListView::Adjust);
    grid->setWrapping(true);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setFrameShape(QFrame::NoFrame);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setMouseTracking(true);
    grid->setItemDelegate(new EmojiCellDelegate(grid));
    grid->setMinimumWidth(cell * kColumns + grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    return grid;
}

void EmojiPickerView::refreshRecent()
{
    const QStringList recent = m_model->recentEmojis();
    QStringList descriptions;
    for (const QString& emoji : recent) {
        const auto entry = m_model->catalogue().emoji(emoji);
        descriptions << (entry ? entry->description : QString());
    }
    m_recentModel->setEntries(recent, descriptions);
}

void EmojiPickerView::refreshAll()
{
    QStringList emojis;
    QStringList descriptions;
    for (const Emoji& entry : m_model->filteredEmojis()) {
        emojis << entry.emoji;
        descriptions << entry.description;
    }
    m_allModel->setEntries(emojis, descriptions);
}

QSize EmojiPickerView::sizeHint() const
{
    const QSize least(400, 300);
    return least.expandedTo(QWidget::sizeHint());
}

} // namespace velmora::bots
