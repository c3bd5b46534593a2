/*
 * Builds the emoji picker: a search bar with shuffle and clear buttons above one scroll area that
 * holds the recent grid and the full grid. User input goes to the view model, whose change signals
 * come back to refreshAll and refreshRecent; these refill the grid models and then refit the
 * grids. Each grid is as tall as its rows and does not scroll, so followCursor moves the outer
 * scroll area for the keyboard. The constructor's order matters: models before selection signals,
 * and the column inside the scroll area before the tab order.
 */
#include "Velmora/Bots/EmojiPickerView.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/EmojiFont.h"
#include "Platform/Widgets/FocusRing.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/SearchBar.h"
#include "Platform/Widgets/SharedColors.h"
#include "Velmora/Bots/EmojiCellDelegate.h"
#include "Velmora/Bots/EmojiGridModel.h"
#include "Velmora/Bots/EmojiManager.h"
#include "Velmora/Bots/EmojiPickerViewModel.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionToolButton>
#include <QToolButton>

namespace velmora::bots {

using foundation::L;

namespace {

constexpr int kRowSpacing = 4;
constexpr int kEmojiPixels = 24;
constexpr int kMinimumColumnWidth = 10;

QLabel* header(const QString& key, QWidget* parent)
{
    auto* label = new QLabel(L(key), parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The shuffle and clear buttons: the symbol in the field's grey-blue, 8 px clear of a pale grey
// rounded background.
class PickerSymbolButton final : public QToolButton {
public:
    PickerSymbolButton(const QString& symbol, const QString& key, QWidget* parent)
        : QToolButton(parent)
        , m_symbol(symbol)
    {
        // The button shows only a symbol, so the localized text has to reach users through the
        // tooltip and the accessible name.
        setToolTip(L(key));
        setAccessibleName(L(key));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
    }

    QSize sizeHint() const override
    {
        // Padding on both sides: a style with 16 px small icons gives 16 + 2 * 8 = 32.
        const int side = glyphSide() + 2 * kPadding;
        return QSize(side, side);
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::Mid);
        fill.setAlphaF(isDown() ? 0.25 : 0.1);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
        painter.fillPath(path, fill);
        const int side = glyphSide();
        // Centred in the actual size, which a layout may make larger than the hint.
        const QRect glyph((width() - side) / 2, (height() - side) / 2, side, side);
        // Rendered for the device pixel ratio, so the symbol stays sharp on high-density screens.
        painter.drawPixmap(
            glyph, widgets::symbolPixmap(m_symbol, glyph.size(), devicePixelRatioF(), widgets::fieldGray));
        if (hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
        }
    }

private:
    static constexpr int kPadding = 8;
    static constexpr qreal kCornerRadius = 4;

    int glyphSide() const { return style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this); }

    QString m_symbol;
};

// A grid that shows every row it has and leaves the scrolling to the picker's one scroll view: ten
// columns share the width, each cell 30 px high with 4 px between rows.
class EmojiGrid final : public QListView {
public:
    explicit EmojiGrid(QWidget* parent)
        : QListView(parent)
    {
        QFont font = widgets::emojiFont(this->font());
        font.setPixelSize(kEmojiPixels);
        setFont(font);
        setViewMode(QListView::IconMode);
        setUniformItemSizes(true);
        // Icon mode lets items be dragged about by default; Static pins them to the grid.
        setMovement(QListView::Static);
        setResizeMode(QListView::Adjust);
        setWrapping(true);
        setSpacing(0);
        setSelectionMode(QAbstractItemView::SingleSelection);
        setFrameShape(QFrame::NoFrame);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setMouseTracking(true);
        setItemDelegate(new EmojiCellDelegate(this));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        viewport()->setAutoFillBackground(false);
        setMinimumWidth(kMinimumColumnWidth * EmojiPickerView::kColumns);
        // There is no model yet, so this gives a height of 0 and no keyboard focus until a refill
        // calls refit again.
        refit();
    }

    void refit()
    {
        // Rounding down keeps a full row within the width: a 305 px viewport with ten columns
        // gives 30 px cells and 5 px left over, where 31 px cells would push the tenth to the next
        // line.
        const int cellWidth = std::max(kMinimumColumnWidth, viewport()->width() / EmojiPickerView::kColumns);
        const QSize grid(cellWidth, EmojiCellDelegate::kCellSide + kRowSpacing);
        // Setting the grid size makes the view lay out again, so an unchanged size is skipped.
        if (gridSize() != grid)
            setGridSize(grid);
        const int count = model() ? model()->rowCount() : 0;
        // Rounds up so that a part-filled row counts: 23 emoji in ten columns give (23 + 9) / 10 =
        // 3 rows, and at 34 px each a height of 102.
        const int rows = (count + EmojiPickerView::kColumns - 1) / EmojiPickerView::kColumns;
        setFixedHeight(rows * grid.height());
        // An empty grid (no emoji used yet, none found) is no place for the keyboard to stop.
        setFocusPolicy(count > 0 ? Qt::StrongFocus : Qt::NoFocus);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QListView::resizeEvent(event);
        // Fixing the height can cause another resize, but it settles: the height depends only on
        // the number of emoji.
        refit();
    }
};

} // namespace

// Given no model, the view makes one as its own child, which is destroyed with it; a model passed
// in keeps its owner.
EmojiPickerView::EmojiPickerView(EmojiPickerViewModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model ? model : new EmojiPickerViewModel(nullptr, nullptr, this))
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    setFixedSize(kSize);

    m_search = new widgets::SearchBar(this);
    m_shuffle = new PickerSymbolButton(QStringLiteral("shuffle"), QStringLiteral("random_emoji"), this);
    m_clear = new PickerSymbolButton(QStringLiteral("xmark"), QStringLiteral("remove_icon"), this);

    // Made without a parent; setWidget below hands it to the scroll area, which then owns it.
    auto* column = new QWidget;
    column->setBackgroundRole(QPalette::Base);
    m_recentGrid = new EmojiGrid(column);
    m_allGrid = new EmojiGrid(column);
    m_recentModel = new EmojiGridModel(this);
    m_allModel = new EmojiGridModel(this);
    // setModel also creates the selection model that the cursor connections below attach to, so it
    // has to come first.
    m_recentGrid->setModel(m_recentModel);
    m_allGrid->setModel(m_allModel);
    // Named by their headers; a grid's cells look the same with and without the focus.
    m_recentGrid->setAccessibleName(L(QStringLiteral("recently_used")));
    m_allGrid->setAccessibleName(L(QStringLiteral("all")));
    widgets::ringFocusOf(m_recentGrid);
    widgets::ringFocusOf(m_allGrid);

    const int side = style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, this);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(side, 8, side, 16);
    columnLayout->setSpacing(kRowSpacing);
    m_recentHeader = header(QStringLiteral("recently_used"), column);
    columnLayout->addWidget(m_recentHeader);
    columnLayout->addWidget(m_recentGrid);
    columnLayout->addWidget(header(QStringLiteral("all"), column));
    columnLayout->addWidget(m_allGrid);
    // Takes up spare height, so the fixed-height grids stay at the top when few emoji are found.
    columnLayout->addStretch(1);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Lets the column follow the viewport's width; the grids are resized with it and work out
    // their cell width anew.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Keeps the scroll area itself out of the tab order; the focus goes to the grids inside it.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setWidget(column);
    m_scroll->viewport()->setBackgroundRole(QPalette::Base);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(side, side, side, 0);
    top->addWidget(m_search, 1);
    top->addWidget(m_shuffle);
    top->addWidget(m_clear);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(top);
    layout->addWidget(m_scroll, 1);

    // Chains search field, shuffle, clear, recent grid and full grid. setTabOrder needs its
    // widgets in the same window, so this runs after the column has been placed in the scroll
    // area.
    QWidget* previous = m_search->lineEdit();
    for (QWidget* next : std::initializer_list<QWidget*> { m_shuffle, m_clear }) {
        setTabOrder(previous, next);
        previous = next;
    }
    setTabOrder(previous, m_recentGrid);
    setTabOrder(m_recentGrid, m_allGrid);
    // Giving focus to the picker puts the cursor in the search field.
    setFocusProxy(m_search->lineEdit());

    connect(m_search, &widgets::SearchBar::textChanged, m_model, &EmojiPickerViewModel::setSearchText);
    connect(m_shuffle, &QToolButton::clicked, m_model, &EmojiPickerViewModel::shuffle);
    connect(m_clear, &QToolButton::clicked, m_model, &EmojiPickerViewModel::clear);
    connect(m_allGrid, &QListView::activated, this, [this](const QModelIndex& index) {
        // Rows match this list because refreshAll fills the grid in the same order; the range
        // check covers a list that has become shorter than the grid.
        const auto& emojis = m_model->filteredEmojis();
        if (index.row() < emojis.size())
            m_model->pick(emojis.at(index.row()));
    });
    // Styles that activate on a single click report the click as activation already.
    const bool clickActivates
        = style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick, nullptr, this);
    // Clicks are passed on as activation only where the style does not do so itself; connecting
    // them regardless would pick twice for one click.
    if (!clickActivates)
        connect(m_allGrid, &QListView::clicked, m_allGrid, &QListView::activated);
    // The recent grid holds plain emoji texts, so a pick passes the text from the row and not a
    // catalogue entry.
    connect(m_recentGrid, &QListView::activated, this,
        [this](const QModelIndex& index) { m_model->pickRecent(m_recentModel->emojiAt(index.row())); });
    if (!clickActivates)
        connect(m_recentGrid, &QListView::clicked, m_recentGrid, &QListView::activated);
    // The grids are as tall as their contents and cannot scroll to the cursor, so moving it has to
    // scroll the outer area.
    for (QListView* grid : { m_recentGrid, m_allGrid }) {
        connect(grid->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this, grid] { followCursor(grid); });
    }
    connect(m_model, &EmojiPickerViewModel::filteredEmojisChanged, this, &EmojiPickerView::refreshAll);
    connect(m_model, &EmojiPickerViewModel::recentEmojisChanged, this, &EmojiPickerView::refreshRecent);
    // The signals report only later changes, so the first contents are filled in by hand.
    refreshAll();
    refreshRecent();
}

void EmojiPickerView::followCursor(QListView* grid)
{
    const QModelIndex current = grid->currentIndex();
    if (!current.isValid())
        return;
    const QRect cell = grid->visualRect(current);
    // From the cell's edges rather than QRect::center(), which rounds down and would leave the last
    // line of a cell at the bottom of the view out of sight.
    const QPoint topLeft = grid->viewport()->mapTo(m_scroll->widget(), cell.topLeft());
    // Half the cell, rounded up, so that centre and margins together cover it: a height of 34 at y
    // 100 gives centre 117 and margin 17, reaching from 100 to 134. An odd width of 31 gives 15
    // and 16, which still covers both edges.
    const int xMargin = (cell.width() + 1) / 2;
    const int yMargin = (cell.height() + 1) / 2;
    m_scroll->ensureVisible(
        topLeft.x() + cell.width() / 2, topLeft.y() + cell.height() / 2, xMargin, yMargin);
}

void EmojiPickerView::refreshRecent()
{
    const QStringList recent = m_model->recentEmojis();
    QStringList descriptions;
    for (const QString& emoji : recent) {
        // An emoji the catalogue does not hold, for instance while it is still loading, gets an
        // empty description. That keeps both lists equally long, and the model then shows the
        // emoji as the tooltip.
        const auto entry = m_model->catalogue().emoji(emoji);
        descriptions << (entry ? entry->description : QString());
    }
    m_recentModel->setEntries(recent, descriptions);
    // The cast holds because the constructor makes this an EmojiGrid. refit must follow
    // setEntries, as the grid does not watch its model and would keep the height for the old row
    // count.
    static_cast<EmojiGrid*>(m_recentGrid)->refit();
    // Until something has been picked there is nothing to head: the catalogue starts at the top.
    m_recentHeader->setHidden(recent.isEmpty());
    // Hidden along with its header, so neither takes up spacing in the column.
    m_recentGrid->setHidden(recent.isEmpty());
}

void EmojiPickerView::refreshAll()
{
    // Both lists are built in the order of filteredEmojis, which the pick handler relies on when
    // it turns a row back into an entry.
    QStringList emojis;
    QStringList descriptions;
    for (const Emoji& entry : m_model->filteredEmojis()) {
        emojis << entry.emoji;
        descriptions << entry.description;
    }
    m_allModel->setEntries(emojis, descriptions);
    // A new search result usually changes the number of rows, so the height is worked out again.
    static_cast<EmojiGrid*>(m_allGrid)->refit();
}

} // namespace velmora::bots
