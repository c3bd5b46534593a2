#include "Velmora/MainWindow/MessageList/MessageListView.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/FocusRing.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/Markdown/MarkdownView.h"
#include "Velmora/MainWindow/MessageList/MessageBubbleDelegate.h"
#include "Velmora/MainWindow/MessageList/MessageListAccessible.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

namespace velmora::messagelist {

using foundation::L;

MessageListView::MessageListView(QWidget* parent)
    : CurrentRowHeardWithKeys(parent)
    , m_delegate(new MessageBubbleDelegate(this))
    , m_caretTimer(new QTimer(this))
{
    setItemDelegate(m_delegate);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff); // until there are rows
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(false);
    setLayoutMode(QListView::SinglePass);
    setResizeMode(QListView::Adjust);
    setFrameShape(QFrame::NoFrame);
    setSpacing(0);
    setMouseTracking(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::StrongFocus);
    // A click or a new current bubble must not move what the user reads (a long answer would jump
    // to its top under the mouse); the keyboard scrolls explicitly.
    setAutoScroll(false);
    setAccessibleName(L(QStringLiteral("messages")));
    verticalScrollBar()->setSingleStep(fontMetrics().height() * 2);
    viewport()->setAutoFillBackground(true);
    const int pad = fontMetrics().height() / 3;
    setViewportMargins(0, pad, 0, pad);

    m_caretTimer->setSingleShot(true);
    connect(m_caretTimer, &QTimer::timeout, this, &MessageListView::blinkCaret);
    connect(m_delegate, &MessageBubbleDelegate::heightsCorrected, this, &MessageListView::scheduleLayout);
    m_delegate->setRowWidth(viewport()->width());

    // The bubbles as list items with a text of their own, for screen readers. An interface made
    // while the list was still being built is the plain list's: ours replaces it.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&MessageListAccessible::create);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(this);
    if (accessible && !dynamic_cast<MessageListAccessible*>(accessible))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(accessible));
}

MessageListView::~MessageListView()
{
    // The text view would go with the viewport, after the document it shows: it goes first.
    delete m_overlay;
}

void MessageListView::setModel(QAbstractItemModel* model)
{
    hideOverlay();
    QListView::setModel(model);
}

void MessageListView::reset()
{
    hideOverlay();
    QListView::reset();
}

void MessageListView::keyboardSearch(const QString&)
{
    // Typing does not jump between bubbles by their Markdown source.
}

QMenu* MessageListView::actionsMenu() const
{
    return m_menu;
}

widgets::MarkdownView* MessageListView::textOverlay() const
{
    return m_overlay && m_overlay->isVisible() ? m_overlay : nullptr;
}

void MessageListView::setActionContextProvider(
    std::function<MessageActionContext(const MessageItem&)> provider)
{
    m_contextProvider = std::move(provider);
}

bool MessageListView::isAtBottom() const
{
    const QScrollBar* bar = verticalScrollBar();
    return bar->value() >= bar->maximum() - 2;
}

void MessageListView::scrollToBottomSoon()
{
    scrollToBottom();
    m_wasAtBottom = true;
    if (!m_followsBottom) {
        // Once, for this request.
        m_followsBottom = true;
        QTimer::singleShot(0, this, [this] {
            executeDelayedItemsLayout();
            m_followsBottom = false;
        });
    }
}

void MessageListView::scheduleLayout()
{
    scheduleDelayedItemsLayout();
}

void MessageListView::rememberAnchor()
{
    m_wasAtBottom = isAtBottom();
    // The first row whose top the user sees; a row cut at the top edge may still be measured again,
    // and should grow upwards, not push the rest down.
    QModelIndex anchor = indexAt(QPoint(viewport()->width() / 2, 0));
    if (anchor.isValid() && visualRect(anchor).top() < 0 && model()
        && anchor.row() + 1 < model()->rowCount()) {
        const QModelIndex next = model()->index(anchor.row() + 1, 0);
        if (visualRect(next).top() < viewport()->height())
            anchor = next;
    }
    m_anchor = anchor;
    m_anchorOffset = m_anchor.isValid() ? visualRect(m_anchor).top() : 0;
}

void MessageListView::restoreAnchor()
{
    m_restoring = true;
    if (m_followsBottom && m_wasAtBottom) {
        scrollToBottom();
    } else if (m_anchor.isValid()) {
        // Rows above the first visible one were measured again: keep that row where the user sees it.
        const int delta = visualRect(m_anchor).top() - m_anchorOffset;
        if (delta != 0)
            verticalScrollBar()->setValue(verticalScrollBar()->value() + delta);
    }
    m_restoring = false;
    rememberAnchor();
}

void MessageListView::doItemsLayout()
{
    // An empty list has nothing to scroll, so it shows no bar; a list with rows keeps its bar whether
    // or not they fill the view, so a growing answer never changes the width the bubbles are laid out for.
    const bool empty = !model() || model()->rowCount(rootIndex()) == 0;
    const Qt::ScrollBarPolicy policy = empty ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAlwaysOn;
    if (verticalScrollBarPolicy() != policy)
        setVerticalScrollBarPolicy(policy);
    m_delegate->prepareLayout();
    QListView::doItemsLayout();
    restoreAnchor();
    if (m_overlay && m_overlay->isVisible())
        placeOverlay(m_overlayIndex);
    scheduleCaret();
}

void MessageListView::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    if (!m_restoring)
        rememberAnchor();
}

void MessageListView::resizeEvent(QResizeEvent* event)
{
    rememberAnchor();
    m_delegate->setRowWidth(viewport()->width());
    QListView::resizeEvent(event);
    scheduleDelayedItemsLayout();
}

void MessageListView::dataChanged(
    const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    if (!m_restoring)
        m_wasAtBottom = isAtBottom();
    QListView::dataChanged(topLeft, bottomRight, roles);
    if (m_overlay && m_overlay->isVisible() && m_overlayIndex.isValid()
        && m_overlayIndex.row() >= topLeft.row() && m_overlayIndex.row() <= bottomRight.row())
        placeOverlay(m_overlayIndex);
    scheduleCaret();
}

void MessageListView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    m_wasAtBottom = isAtBottom();
    QListView::rowsInserted(parent, start, end);
}

void MessageListView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    if (m_overlayIndex.isValid() && m_overlayIndex.row() >= start && m_overlayIndex.row() <= end)
        hideOverlay();
    // A bubble's document lives as long as its row: a long answer's takes megabytes, and the cache would
    // keep the document of a streamed answer's row beside the one of the row that shows it stored.
    if (!parent.isValid()) {
        for (int row = start; row <= end; ++row)
            m_delegate->forget(model()->index(row, 0).data(KeyRole).toString());
    }
    QListView::rowsAboutToBeRemoved(parent, start, end);
}

void MessageListView::hideOverlay()
{
    if (!m_overlay)
        return;
    // Hiding a focused text view moves the focus, and the focus change reads its document: hand the
    // focus to the list while that document is still there.
    if (m_overlay->hasFocus())
        setFocus(Qt::OtherFocusReason);
    m_overlay->hide();
    m_overlay->setDocument(nullptr);
    m_overlayDocument.reset();
    m_overlayIndex = QPersistentModelIndex();
    m_delegate->cache().pin({});
}

void MessageListView::placeOverlay(const QModelIndex& index)
{
    if (!index.isValid()) {
        hideOverlay();
        return;
    }
    if (!m_overlay) {
        m_overlay = new widgets::MarkdownView(viewport());
        m_overlay->setFrameShape(QFrame::NoFrame);
        m_overlay->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_overlay->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_overlay->setContextMenuPolicy(Qt::NoContextMenu);
        m_overlay->viewport()->setAutoFillBackground(false);
        m_overlay->setAutoFillBackground(false);
        QPalette palette = m_overlay->palette();
        palette.setColor(QPalette::Base, Qt::transparent);
        m_overlay->setPalette(palette);
        m_overlay->setFocusPolicy(Qt::ClickFocus);
    }
    const QString key = index.data(KeyRole).toString();
    m_delegate->documentFor(index);
    std::shared_ptr<QTextDocument> doc = m_delegate->cache().share(key);
    m_delegate->cache().pin(key);
    const auto geometry = m_delegate->geometry(visualRect(index), index);
    m_overlayIndex = index;
    if (m_overlay->document() != doc.get()) {
        // The previous document is still held here, so the text view can let go of it safely.
        m_overlay->setDocument(doc.get());
    }
    m_overlayDocument = std::move(doc);
    m_overlay->setGeometry(geometry.content);
    m_overlay->show();
}

void MessageListView::mouseMoveEvent(QMouseEvent* event)
{
    QListView::mouseMoveEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid())
        return;
    const auto geometry = m_delegate->geometry(visualRect(index), index);
    if (!geometry.card.contains(event->position().toPoint()))
        return;
    if (index != m_overlayIndex || !m_overlay || !m_overlay->isVisible())
        placeOverlay(index);
}

bool MessageListView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::Paint)
        scheduleCaret();
    return QListView::viewportEvent(event);
}

std::vector<MessageActionEntry> MessageListView::actionEntries(const QModelIndex& index) const
{
    const MessageItem item = MessageBubbleDelegate::itemAt(index);
    MessageActionContext context;
    if (m_contextProvider)
        context = m_contextProvider(item);
    context.isAnswer = !item.isUser;
    return MessageActions::entries(context);
}

void MessageListView::showActionsMenu(const QModelIndex& index, const QPoint& globalPos)
{
    if (!index.isValid())
        return;
    const MessageItem item = MessageBubbleDelegate::itemAt(index);
    const bool isAnswer = !item.isUser;
    const MessageActionHandler handler = m_handler;
    if (m_menu)
        m_menu->close();
    // Not run in a nested loop: the list may change under an open menu, and the entries hold copies.
    auto* menuWidget = new QMenu(this);
    // Gone once it hides, whichever way it was dismissed; a chosen entry runs before that.
    connect(menuWidget, &QMenu::aboutToHide, menuWidget, &QObject::deleteLater);
    m_menu = menuWidget;
    QMenu& menu = *menuWidget;
    using Kind = MessageActionEntry::Kind;
    for (const MessageActionEntry& entry : actionEntries(index)) {
        switch (entry.kind) {
        case Kind::Separator:
            menu.addSeparator();
            break;
        case Kind::RunWithBotMenu:
        case Kind::NewChatWithBotMenu: {
            QMenu* sub = menu.addMenu(MessageActions::menuTitle(L(entry.titleKey)));
            const bool run = entry.kind == Kind::RunWithBotMenu;
            for (const BotEntry& bot : entry.bots) {
                const QUuid id = bot.id;
                sub->addAction(MessageActions::menuTitle(bot.name), this, [=] {
                    handler.withWholeText(item, [=](const QString& text) {
                        if (run)
                            MessageActions::runWithBot(id, isAnswer, text, handler);
                        else
                            MessageActions::newChatWithBot(id, isAnswer, text, handler);
                    });
                });
            }
            break;
        }
        default: {
            const Kind kind = entry.kind;
            menu.addAction(
                widgets::symbolIcon(entry.iconName), MessageActions::menuTitle(L(entry.titleKey)), this, [=] {
                    handler.withWholeText(item, [=](const QString& text) {
                        switch (kind) {
                        case Kind::Copy:
                            MessageActions::copy(text, handler);
                            break;
                        case Kind::CopyAsMarkdown:
                            MessageActions::copyAsMarkdown(text, handler);
                            break;
                        case Kind::UseAsContext:
                            MessageActions::useAsContext(text, handler);
                            break;
                        case Kind::SetAsSystemPromptAndRegenerate:
                            MessageActions::setAsSystemPromptAndRegenerate(text, handler);
                            break;
                        default:
                            break;
                        }
                    });
                });
            break;
        }
        }
    }
    menu.popup(globalPos);
}

QModelIndex MessageListView::keyboardIndex() const
{
    if (m_overlay && m_overlay->hasFocus() && m_overlayIndex.isValid())
        return m_overlayIndex;
    return currentIndex();
}

QPoint MessageListView::keyboardMenuPosition(const QModelIndex& index) const
{
    const QRect card = m_delegate->geometry(visualRect(index), index).card;
    const QRect shown = card.intersected(viewport()->rect());
    const int inset = fontMetrics().height();
    const QRect area = shown.isEmpty() ? viewport()->rect() : shown;
    const QPoint at(std::min(area.left() + inset, area.right()), std::min(area.top() + inset, area.bottom()));
    return viewport()->mapToGlobal(at);
}

void MessageListView::contextMenuEvent(QContextMenuEvent* event)
{
    QModelIndex index;
    QPoint at = event->globalPos();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        index = keyboardIndex();
        if (index.isValid())
            at = keyboardMenuPosition(index);
    } else {
        index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
    }
    if (!index.isValid())
        return;
    if (index != currentIndex())
        setCurrentIndex(index);
    showActionsMenu(index, at);
    event->accept();
}

void MessageListView::focusInEvent(QFocusEvent* event)
{
    // Arriving by the keyboard, the focus lands on a bubble the user sees: the current one when it
    // shows, else the newest one in view (the list usually sits at its end).
    if (model() && event->reason() != Qt::MouseFocusReason) {
        const QRect shown = viewport()->rect();
        const QModelIndex current = currentIndex();
        if (!current.isValid() || !visualRect(current).intersects(shown)) {
            QModelIndex newest = indexAt(QPoint(shown.width() / 2, shown.bottom()));
            if (!newest.isValid() && model()->rowCount() > 0)
                newest = model()->index(model()->rowCount() - 1, 0);
            if (newest.isValid())
                selectionModel()->setCurrentIndex(newest, QItemSelectionModel::ClearAndSelect);
        }
    }
    QListView::focusInEvent(event);
    viewport()->update();
}

void MessageListView::focusOutEvent(QFocusEvent* event)
{
    QListView::focusOutEvent(event);
    viewport()->update();
}

void MessageListView::paintEvent(QPaintEvent* event)
{
    // The documents of the bubbles out of view are kept within the cache's budget: what a paint of the
    // whole view asks for is in view.
    if (event->rect().contains(viewport()->rect()))
        m_delegate->cache().beginPass();
    QListView::paintEvent(event);
    m_delegate->cache().trim();
    // The focused bubble shows the list's focus; with no bubble in sight that could (an empty
    // chat), the list itself is outlined, so the Tab stop is never invisible.
    if (!hasFocus())
        return;
    const QModelIndex current = currentIndex();
    if (current.isValid() && visualRect(current).intersects(viewport()->rect()))
        return;
    QPainter painter(viewport());
    widgets::paintFocusRing(painter, viewport()->rect(), palette());
}

bool MessageListView::stepThroughBubble(int direction)
{
    const QModelIndex current = currentIndex();
    if (!current.isValid())
        return false;
    const QRect rect = visualRect(current);
    const QRect shown = viewport()->rect();
    // Scrolled away from the focused bubble (the wheel, new content): start again from what shows.
    if (!rect.intersects(shown)) {
        const QModelIndex seen
            = indexAt(QPoint(shown.width() / 2, direction > 0 ? shown.top() : shown.bottom()));
        if (!seen.isValid())
            return false;
        setCurrentIndex(seen);
        return true;
    }
    // A bubble taller than the list is read by scrolling through it before the next one is reached.
    QScrollBar* bar = verticalScrollBar();
    const int step = bar->singleStep();
    if (direction > 0 && rect.bottom() > shown.bottom()) {
        bar->setValue(bar->value() + std::min(step, rect.bottom() - shown.bottom()));
        return true;
    }
    if (direction < 0 && rect.top() < shown.top()) {
        bar->setValue(bar->value() - std::min(step, shown.top() - rect.top()));
        return true;
    }
    return false;
}

void MessageListView::revealCurrent(bool showEnd)
{
    const QModelIndex current = currentIndex();
    if (!current.isValid())
        return;
    const QRect rect = visualRect(current);
    const QRect shown = viewport()->rect();
    // The list's own hints show a tall bubble's top; coming from below, its end is what comes next.
    if (showEnd && rect.height() > shown.height()) {
        verticalScrollBar()->setValue(verticalScrollBar()->value() + rect.bottom() - shown.bottom());
        return;
    }
    scrollTo(current, EnsureVisible);
}

void MessageListView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        const QModelIndex index = keyboardIndex();
        if (index.isValid()) {
            if (index != currentIndex())
                setCurrentIndex(index);
            showActionsMenu(index, keyboardMenuPosition(index));
        }
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Copy) && currentIndex().isValid()) {
        m_handler.withWholeText(MessageBubbleDelegate::itemAt(currentIndex()),
            [handler = m_handler](const QString& text) { MessageActions::copy(text, handler); });
        event->accept();
        return;
    }
    int direction = 0;
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_PageUp:
    case Qt::Key_Home:
        direction = -1;
        break;
    case Qt::Key_Down:
    case Qt::Key_PageDown:
    case Qt::Key_End:
        direction = 1;
        break;
    default:
        QListView::keyPressEvent(event);
        return;
    }
    const bool arrow = event->key() == Qt::Key_Up || event->key() == Qt::Key_Down;
    if (arrow && event->modifiers() == Qt::NoModifier && stepThroughBubble(direction)) {
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
    revealCurrent(event->key() == Qt::Key_Up || event->key() == Qt::Key_End);
}

void MessageListView::scheduleCaret()
{
    if (m_caretTimer->isActive())
        return;
    bool streaming = false;
    const QModelIndex first = indexAt(QPoint(viewport()->width() / 2, 0));
    const int lastRow = model() ? model()->rowCount() - 1 : -1;
    for (int row = first.isValid() ? first.row() : 0; row <= lastRow && !streaming; ++row) {
        const QModelIndex index = model()->index(row, 0);
        if (visualRect(index).top() > viewport()->height())
            break;
        streaming = index.data(IsStreamingRole).toBool();
    }
    if (!streaming)
        return;
    const qint64 now = m_delegate->now();
    m_caretTimer->start(int(std::clamp<qint64>(m_delegate->caret().nextToggle(now) - now, 10, 1000)));
}

void MessageListView::blinkCaret()
{
    if (!model())
        return;
    const QModelIndex first = indexAt(QPoint(viewport()->width() / 2, 0));
    for (int row = first.isValid() ? first.row() : 0; row < model()->rowCount(); ++row) {
        const QModelIndex index = model()->index(row, 0);
        const QRect rect = visualRect(index);
        if (rect.top() > viewport()->height())
            break;
        if (index.data(IsStreamingRole).toBool())
            viewport()->update(m_delegate->caretRect(rect, index).adjusted(-1, -1, 1, 1));
    }
    scheduleCaret();
}

} // namespace velmora::messagelist
