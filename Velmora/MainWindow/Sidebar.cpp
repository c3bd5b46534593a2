#include "Velmora/MainWindow/Sidebar.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/CurrentRowHeardWithKeys.h"
#include "Platform/Widgets/EmojiImages.h"
#include "Platform/Widgets/FocusRing.h"
#include "Platform/Widgets/IconSet.h"
#include "Velmora/MainWindow/BotListModel.h"
#include "Velmora/MainWindow/BotStore.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::mainwindow {

using foundation::L;

namespace {

// A row: the bot's emoji, then its name, with the spacing of the style.
class BotRowDelegate final : public QStyledItemDelegate {
public:
    explicit BotRowDelegate(QListView* view)
        : QStyledItemDelegate(view)
    {
        view->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The ring shows a focus the keyboard gave (Tab, Shift+Tab, a shortcut), not the one the
        // window hands the list as it opens, nor a click; the window's return keeps what was there.
        if (event->type() == QEvent::FocusIn) {
            if (const auto rings
                = widgets::focusRings(*static_cast<QFocusEvent*>(event), *static_cast<QWidget*>(watched)))
                m_byKeyboard = *rings;
        } else if (event->type() == QEvent::KeyPress) {
            // Arrows moving the current row are the keyboard's too.
            m_byKeyboard = true;
        }
        // Not the delegate's own filter: that one takes its watched object for an editor.
        return false;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString name = opt.text;
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : nullptr;
        if (style)
            style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

        const int margin = opt.fontMetrics.height() / 2;
        QRect rect = opt.rect.adjusted(margin, 0, -margin, 0);
        // The emoji a little larger than the name, as an icon; drawn from the emoji image cache,
        // which spares the first paint the colour emoji font.
        QFont emoji = opt.font;
        emoji.setPointSizeF(opt.font.pointSizeF() * 1.25);
        const QPixmap icon = widgets::EmojiImages::shared().pixmap(
            index.data(BotListModel::IconRole).toString(), emoji, painter->device()->devicePixelRatioF());
        const QSizeF iconSize = icon.deviceIndependentSize();
        const int iconWidth = qRound(iconSize.height()) + margin / 2;
        painter->save();
        // A sequence the font cannot join comes out as several glyphs: the first stays in the icon's column.
        const qreal shown = std::min<qreal>(iconSize.width(), iconWidth);
        painter->drawPixmap(QRectF(rect.left(), rect.top() + (rect.height() - iconSize.height()) / 2, shown,
                                iconSize.height()),
            icon, QRectF(0, 0, shown * icon.devicePixelRatio(), icon.height()));
        painter->setFont(opt.font);
        const bool selected = opt.state & QStyle::State_Selected;
        painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        rect.setLeft(rect.left() + iconWidth + margin / 2);
        painter->drawText(rect, Qt::AlignVCenter | Qt::AlignLeft,
            opt.fontMetrics.elidedText(name, Qt::ElideRight, rect.width()));
        // The selection looks the same whether or not the list has the keyboard, and the style's
        // focus frame vanishes on the selection's colour: a ring of its own says where the keys go.
        if ((opt.state & QStyle::State_HasFocus) && m_byKeyboard) {
            const qreal pen = std::max<qreal>(2.0, opt.fontMetrics.height() / 8.0);
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(opt.palette.color(QPalette::Text), pen));
            painter->setBrush(Qt::NoBrush);
            const qreal inset = pen / 2 + 1;
            painter->drawRoundedRect(QRectF(opt.rect).adjusted(inset, inset, -inset, -inset), 4, 4);
        }
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height(), option.fontMetrics.height() * 2));
        return size;
    }

private:
    bool m_byKeyboard = false;
};

// The list of bots. A bot chosen from outside the list (a quick chat, the palette, a new bot) is not
// read aloud as if the user had moved to it.
using BotList = widgets::CurrentRowHeardWithKeys<QListView>;

} // namespace

Sidebar::Sidebar(BotStore* store, std::function<void()> openTemplatePicker, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_model(new BotListModel(store, this))
    , m_list(new BotList(this))
    , m_addButton(new QToolButton(this))
{
    auto* title = new QLabel(L(QStringLiteral("agents")), this);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);

    auto* addMenu = new QMenu(m_addButton);
    QAction* blank
        = addMenu->addAction(widgets::symbolIcon(QStringLiteral("plus")), L(QStringLiteral("新建空白Bot")));
    blank->setObjectName(QStringLiteral("newBlankBot"));
    connect(blank, &QAction::triggered, store, [store] { store->createBot(); });
    QAction* fromTemplate = addMenu->addAction(
        widgets::symbolIcon(QStringLiteral("rectangle.stack.badge.plus")), L(QStringLiteral("从模板添加…")));
    fromTemplate->setObjectName(QStringLiteral("addFromTemplate"));
    connect(fromTemplate, &QAction::triggered, this, [open = std::move(openTemplatePicker)] {
        if (open)
            open();
    });
    m_addButton->setObjectName(QStringLiteral("addBot"));
    m_addButton->setIcon(widgets::symbolIcon(QStringLiteral("plus")));
    m_addButton->setMenu(addMenu);
    m_addButton->setPopupMode(QToolButton::InstantPopup);
    m_addButton->setAutoRaise(true);
    m_addButton->setAccessibleName(L(QStringLiteral("add")));
    m_addButton->setToolTip(L(QStringLiteral("add")));

    auto* header = new QHBoxLayout;
    header->addWidget(title);
    header->addStretch();
    header->addWidget(m_addButton);

    m_list->setObjectName(QStringLiteral("bots"));
    m_list->setAccessibleName(L(QStringLiteral("agents")));
    // While the model applies a reload the view moves its current row by itself (to the next row when
    // the current one goes): that is not the user's choice, and the store's own repair decides.
    const auto modelChanging = [this] { m_syncing = true; };
    connect(m_model, &QAbstractItemModel::rowsAboutToBeInserted, this, modelChanging);
    connect(m_model, &QAbstractItemModel::rowsAboutToBeRemoved, this, modelChanging);
    connect(m_model, &QAbstractItemModel::rowsAboutToBeMoved, this, modelChanging);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new BotRowDelegate(m_list));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setUniformItemSizes(true);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QWidget::customContextMenuRequested, this, &Sidebar::showContextMenu);
    // The Menu key reaches customContextMenuRequested by itself; Shift+F10 is the other common key.
    auto* shiftF10 = new QShortcut(QKeySequence(Qt::ShiftModifier | Qt::Key_F10), m_list);
    shiftF10->setContext(Qt::WidgetShortcut);
    connect(shiftF10, &QShortcut::activated, this,
        [this] { showContextMenu(m_list->visualRect(m_list->currentIndex()).center()); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(header);
    layout->addWidget(m_list);
    header->setContentsMargins(
        fontMetrics().height() / 2, fontMetrics().height() / 3, fontMetrics().height() / 4, 0);

    // The user's choice writes the store; the store's changes (quick chat, a new bot, a reload's
    // repair) move the list's selection.
    connect(
        m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &Sidebar::selectionFromList);
    connect(store, &BotStore::selectedIDChanged, this, &Sidebar::selectionFromStore);
    const auto modelChanged = [this] {
        m_syncing = false;
        selectionFromStore();
    };
    connect(m_model, &QAbstractItemModel::rowsInserted, this, modelChanged);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, modelChanged);
    connect(m_model, &QAbstractItemModel::rowsMoved, this, modelChanged);

    selectionFromStore();
}

void Sidebar::selectionFromStore()
{
    const int row = m_model->rowOf(m_store->selectedID());
    const QModelIndex wanted = row >= 0 ? m_model->index(row) : QModelIndex();
    const QModelIndexList alone = wanted.isValid() ? QModelIndexList { wanted } : QModelIndexList {};
    if (m_list->currentIndex() == wanted && m_list->selectionModel()->selectedIndexes() == alone)
        return;
    m_syncing = true;
    if (wanted.isValid()) {
        m_list->selectionModel()->setCurrentIndex(wanted, QItemSelectionModel::ClearAndSelect);
        m_list->scrollTo(wanted);
    } else {
        m_list->selectionModel()->clear();
    }
    m_syncing = false;
}

void Sidebar::selectionFromList(const QItemSelection& added)
{
    if (m_syncing)
        return;
    // A click and the keys select the row they make current, alone. An assistive technology's Toggle
    // or row selection selects a row beside the one selected and leaves the current row where it was;
    // its deselection leaves none. Whichever it was, the row selected last is the choice: the one row
    // selected, and the current row, so that the arrows go on from there. With none, the list shows the
    // store's choice again: a bot is always chosen.
    const QModelIndexList rows = added.indexes();
    if (rows.isEmpty()) {
        selectionFromStore();
        return;
    }
    const QModelIndex chosen = rows.constLast();
    m_syncing = true;
    m_list->selectionModel()->setCurrentIndex(chosen, QItemSelectionModel::ClearAndSelect);
    m_syncing = false;
    m_store->setSelectedID(chosen.data(BotListModel::UuidRole).toUuid());
}

void Sidebar::showContextMenu(const QPoint& at)
{
    const QModelIndex index = m_list->indexAt(at).isValid() ? m_list->indexAt(at) : m_list->currentIndex();
    if (!index.isValid())
        return;
    const auto bot = m_model->botAt(index.row());
    QMenu menu(this);
    QAction* remove
        = menu.addAction(widgets::symbolIcon(QStringLiteral("trash")), L(QStringLiteral("delete")));
    remove->setObjectName(QStringLiteral("deleteBot"));
    connect(remove, &QAction::triggered, m_store, [store = m_store, bot] { store->deleteBot(bot); });
    menu.exec(m_list->viewport()->mapToGlobal(at));
}

} // namespace velmora::mainwindow
