/*
 * Presents the message list to assistive technology as a list with one read-only text item per
 * row. The list makes an item when child() is first asked for its row, registers it with
 * QAccessible and keeps only its id, so later calls find the same item again. An item holds a
 * guarded view pointer and a persistent index, and reads text, geometry and state from them at
 * each call. Since rows and models can go while an item is still held outside, items check
 * isValid() before they touch the view, and child() replaces those whose index no longer fits.
 */
#include "Velmora/MainWindow/MessageList/MessageListAccessible.h"

#include "Velmora/MainWindow/MessageList/MessageBubbleDelegate.h"
#include "Velmora/MainWindow/MessageList/MessageItem.h"
#include "Velmora/MainWindow/MessageList/MessageListView.h"

#include <QAbstractTextDocumentLayout>
#include <QItemSelectionModel>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QWindow>

namespace velmora::messagelist {

namespace {

// One bubble: a list item with a read-only text.
class MessageItemAccessible final : public QAccessibleInterface, public QAccessibleTextInterface {
public:
    MessageItemAccessible(MessageListView* view, const QModelIndex& index)
        : m_view(view)
        , m_index(index)
    {
    }

    // Persistent, so it follows the bubble when rows are inserted or removed above it; child() and
    // indexOfChild() rely on that.
    const QPersistentModelIndex& index() const { return m_index; }

    // False once the view is destroyed or the row is gone, for example after a model reset. Code
    // that uses m_view must ask this first.
    bool isValid() const override { return m_view && m_index.isValid(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override
    {
        return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        switch (t) {
        case QAccessible::Name:
            return readable();
        case QAccessible::Description:
            return m_index.data(Qt::AccessibleDescriptionRole).toString();
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override { }

    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect row = m_view->visualRect(m_index);
        // The delegate places the card inside the row, in viewport coordinates. The card is
        // reported rather than the row, so the empty space beside a bubble is not part of it.
        const QRect card = m_view->bubbleDelegate()->geometry(row, m_index).card;
        return QRect(m_view->viewport()->mapToGlobal(card.topLeft()), card.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        // Returns before any use of m_view, which may be null here.
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.focusable = true;
        state.selectable = true;
        state.readOnly = true;
        state.multiLine = true;
        state.selectableText = true;
        state.focused = m_view->hasFocus() && m_view->currentIndex() == m_index;
        state.selected = m_view->selectionModel() && m_view->selectionModel()->isSelected(m_index);
        // Tested with the whole row, not the card: a row that shows even in part counts as on
        // screen.
        if (!m_view->visualRect(m_index).intersects(m_view->viewport()->rect()))
            state.offscreen = true;
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return nullptr;
    }

    // The text: read-only, no selection of its own (the list's text view does that under the mouse).
    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override { }
    void removeSelection(int) override { }
    void setSelection(int, int, int) override { }
    int cursorPosition() const override { return m_cursor; }
    // The position after the last character is allowed, so a text of 10 characters takes 0 to 10.
    void setCursorPosition(int position) override { m_cursor = std::clamp(position, 0, characterCount()); }
    QString text(int startOffset, int endOffset) const override
    {
        const QString all = readable();
        // The start is clamped first and then serves as the lower bound of the end, so the length
        // below is never negative: for 10 characters, 12 and 4 become 10 and 10, an empty string.
        startOffset = std::clamp(startOffset, 0, int(all.size()));
        endOffset = std::clamp(endOffset, startOffset, int(all.size()));
        return all.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(readable().size()); }

    QRect characterRect(int offset) const override
    {
        // Offsets count characters of the readable text. They may be used in the document only
        // when both texts are equal; otherwise the whole card stands in for the character.
        QTextDocument* doc = documentMatching();
        if (!doc)
            return rect();
        const QTextBlock block = doc->findBlock(offset);
        if (!block.isValid() || !block.layout())
            return rect();
        const QTextLayout* layout = block.layout();
        // Layout positions start at 0 in each block: offset 23 in a block that starts at 20 is
        // position 3.
        const int inBlock = offset - block.position();
        const QTextLine line = layout->lineForTextPosition(inBlock);
        if (!line.isValid())
            return rect();
        // A line's y is relative to its block's layout, so the block's place in the document has
        // to be added.
        const QPointF origin = doc->documentLayout()->blockBoundingRect(block).topLeft();
        const qreal left = line.cursorToX(inBlock);
        // A block's length counts its separator: "abc" has length 4, and 3 is the last cursor
        // position. At that position left and right are equal, and the width below is raised to 1
        // so that the rectangle is not empty.
        const qreal right = line.cursorToX(std::min(inBlock + 1, block.length() - 1));
        const QRectF local(
            origin.x() + left, origin.y() + line.y(), std::max<qreal>(1, right - left), line.height());
        return QRect(contentTopLeft() + local.topLeft().toPoint(), local.size().toSize());
    }
    int offsetAtPoint(const QPoint& point) const override
    {
        QTextDocument* doc = documentMatching();
        if (!doc)
            return -1;
        // The point comes in screen coordinates and hitTest wants the document's, hence the
        // subtraction. The fuzzy hit gives the nearest position for a point beside the text.
        return doc->documentLayout()->hitTest(QPointF(point - contentTopLeft()), Qt::FuzzyHit);
    }
    void scrollToSubstring(int, int) override
    {
        if (isValid())
            m_view->scrollTo(m_index);
    }
    QString attributes(int, int* startOffset, int* endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        // The whole text is reported as a single run without attributes, so a reader has no
        // boundaries to look for inside it.
        return {};
    }

private:
    // An index that became invalid gives an empty string, so the text methods need no validity
    // check: the count is then 0 and the offsets clamp to 0.
    QString readable() const { return m_index.data(Qt::AccessibleTextRole).toString(); }

    // The bubble's document when its text is the text given here, so offsets are the same in both
    // (a plain answer); none for text laid out otherwise (tables, lists).
    QTextDocument* documentMatching() const
    {
        if (!isValid())
            return nullptr;
        // The comparison goes through the whole text at each call. The pointer is for use at once,
        // since the cache may drop the document at its next change.
        QTextDocument* doc = m_view->bubbleDelegate()->documentFor(m_index);
        return doc && doc->toPlainText() == readable() ? doc : nullptr;
    }
    QPoint contentTopLeft() const
    {
        const QRect content
            = m_view->bubbleDelegate()->geometry(m_view->visualRect(m_index), m_index).content;
        return m_view->viewport()->mapToGlobal(content.topLeft());
    }

    QPointer<MessageListView> m_view;
    QPersistentModelIndex m_index;
    int m_cursor = 0;
};

QString itemKey(const QModelIndex& index)
{
    // The model's address is part of the key because two models may use the same bubble key. An
    // address can be reused after a model is deleted, so a hit in m_items still has to be checked
    // against the index.
    return QString::number(quintptr(index.model()), 16) + QLatin1Char('/') + index.data(KeyRole).toString();
}

} // namespace

MessageListAccessible::MessageListAccessible(MessageListView* view)
    : QAccessibleWidget(view, QAccessible::List)
{
}

MessageListAccessible::~MessageListAccessible()
{
    // The items were registered by child(), so QAccessible holds them until they are deleted by
    // id.
    for (const QAccessible::Id id : std::as_const(m_items))
        QAccessible::deleteAccessibleInterface(id);
}

QAccessibleInterface* MessageListAccessible::create(const QString& className, QObject* object)
{
    // Null tells Qt that this factory does not serve the class. The name check is also what makes
    // the cast below valid.
    if (className != QLatin1String(MessageListView::staticMetaObject.className()) || !object)
        return nullptr;
    return new MessageListAccessible(static_cast<MessageListView*>(object));
}

MessageListView* MessageListAccessible::view() const
{
    return static_cast<MessageListView*>(widget());
}

int MessageListAccessible::childCount() const
{
    const QAbstractItemModel* model = view()->model();
    return model ? model->rowCount() : 0;
}

QAccessibleInterface* MessageListAccessible::child(int index) const
{
    const QAbstractItemModel* model = view()->model();
    if (!model || index < 0 || index >= model->rowCount())
        return nullptr;
    const QModelIndex item = model->index(index, 0);
    const QString key = itemKey(item);
    if (const auto it = m_items.constFind(key); it != m_items.constEnd()) {
        // The cast holds because child() puts only ids of MessageItemAccessible into m_items. The
        // result is null when the interface was deleted elsewhere.
        auto* known = static_cast<MessageItemAccessible*>(QAccessible::accessibleInterface(*it));
        // The same key can come with a dead index, for example after a reset of the same model.
        // Such an item would stay invalid for good, so it is replaced.
        if (known && known->index() == item)
            return known;
        m_items.erase(it);
        if (known)
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(known));
    }
    // Bubbles that went away (another session, a cleared chat) leave their interfaces here: drop
    // them once they outnumber the bubbles.
    if (m_items.size() > 2 * model->rowCount() + 64) {
        // With 10 bubbles the sweep starts above 84 entries. It removes only items that are
        // deleted or invalid; one whose row still exists keeps its id.
        for (auto it = m_items.begin(); it != m_items.end();) {
            auto* old = static_cast<MessageItemAccessible*>(QAccessible::accessibleInterface(*it));
            if (!old || !old->isValid()) {
                if (old)
                    QAccessible::deleteAccessibleInterface(*it);
                it = m_items.erase(it);
            } else {
                ++it;
            }
        }
    }
    auto* made = new MessageItemAccessible(view(), item);
    // Registering hands the interface to QAccessible and gives the id by which later calls and the
    // destructor find it.
    m_items.insert(key, QAccessible::registerAccessibleInterface(made));
    return made;
}

int MessageListAccessible::indexOfChild(const QAccessibleInterface* child) const
{
    // Role and parent are checked before the cast below: together they mark the child as one of
    // this list's items.
    if (!child || child->role() != QAccessible::ListItem || child->parent() != this)
        return -1;
    const auto* item = static_cast<const MessageItemAccessible*>(child);
    // An item of a model the view no longer shows gets -1, even while its own index is still
    // valid.
    return item->isValid() && item->index().model() == view()->model() ? item->index().row() : -1;
}

QAccessibleInterface* MessageListAccessible::childAt(int x, int y) const
{
    const QPoint local = view()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = view()->indexAt(local);
    // Goes through child(), so a hit gives the same interface as asking by row; a point outside
    // the rows gives null.
    return index.isValid() ? child(index.row()) : nullptr;
}

} // namespace velmora::messagelist
