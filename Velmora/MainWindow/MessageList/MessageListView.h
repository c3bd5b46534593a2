#pragma once

#include "Platform/Widgets/CurrentRowHeardWithKeys.h"
#include "Velmora/MainWindow/MessageList/MessageActions.h"
#include "Velmora/MainWindow/MessageList/MessageItem.h"

#include <QListView>
#include <QPersistentModelIndex>
#include <QPointer>

#include <functional>
#include <memory>

class QMenu;
class QTextDocument;
class QTimer;

namespace velmora::widgets {
class MarkdownView;
}

namespace velmora::messagelist {

class MessageBubbleDelegate;

// The message list of the chat screen: one QListView over either form's model, bubbles painted by
// MessageBubbleDelegate. The bubble under the mouse gets a read-only text view over its cached
// document (one at a time), so selection, Ctrl+C and links work as in any text view. Every bubble has
// the message actions as its context menu, also on the Menu key and Shift+F10.
//
// From the keyboard the list is one stop of the Tab chain: the focused bubble is outlined, the arrow
// keys move between bubbles (scrolling through a bubble taller than the list first), Ctrl+C copies
// the focused bubble. The list scrolls only for the keyboard and for new content, never because a
// bubble was clicked. A new current bubble is announced to assistive technology only while the list
// has the keys: the rows made anew for a stored answer would otherwise read the whole answer aloud to
// a user on another control.
class MessageListView : public widgets::CurrentRowHeardWithKeys<QListView> {
    Q_OBJECT
public:
    explicit MessageListView(QWidget* parent = nullptr);
    ~MessageListView() override;

    MessageBubbleDelegate* bubbleDelegate() const { return m_delegate; }

    // While true (the chat screen's rule), a list at its bottom stays there as rows grow or arrive.
    void setFollowsBottom(bool follow) { m_followsBottom = follow; }
    bool isAtBottom() const;
    // The reader is at the end (as of the last scroll or layout): what comes in is followed. False
    // once the user scrolled away from the end, until they scroll back.
    bool isFollowingEnd() const { return m_wasAtBottom; }
    // Scrolls to the end now and again after the pending layout (rows whose heights are being corrected).
    void scrollToBottomSoon();

    // What the context menu offers for an item, and what its entries call.
    void setActionContextProvider(std::function<MessageActionContext(const MessageItem&)> provider);
    void setActionHandler(MessageActionHandler handler) { m_handler = std::move(handler); }
    // The entries of the item's menu (what the menu shows).
    std::vector<MessageActionEntry> actionEntries(const QModelIndex& index) const;

    // The text view currently over a bubble, if any.
    widgets::MarkdownView* textOverlay() const;
    QModelIndex overlayIndex() const { return m_overlayIndex; }
    // The open context menu of a bubble, if any.
    QMenu* actionsMenu() const;

    // The text view lets go of its document before the rows it shows go away.
    void setModel(QAbstractItemModel* model) override;
    void doItemsLayout() override;
    void keyboardSearch(const QString& search) override;

public Q_SLOTS:
    // Opens the bubble's menu at `globalPos` and returns at once (the menu deletes itself when closed).
    void showActionsMenu(const QModelIndex& index, const QPoint& globalPos);
    void reset() override;

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void dataChanged(
        const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles = {}) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    bool viewportEvent(QEvent* event) override;

private:
    void placeOverlay(const QModelIndex& index);
    void hideOverlay();
    // The bubble the keyboard acts on: the one whose text view has the focus, else the current one.
    QModelIndex keyboardIndex() const;
    // Where a menu opened from the keyboard appears: inside the visible part of the bubble.
    QPoint keyboardMenuPosition(const QModelIndex& index) const;
    // Handles an arrow key inside the view (back to what shows, or through a tall bubble); false
    // when the key moves to the next bubble.
    bool stepThroughBubble(int direction);
    // Scrolls the current bubble into view; `showEnd` shows the end of one taller than the list.
    void revealCurrent(bool showEnd);
    void rememberAnchor();
    void restoreAnchor();
    void scheduleCaret();
    void blinkCaret();
    void scheduleLayout();

    MessageBubbleDelegate* m_delegate;
    widgets::MarkdownView* m_overlay = nullptr;
    QPersistentModelIndex m_overlayIndex;
    // Held while the text view shows it, so the cache can drop its entry without freeing it.
    std::shared_ptr<QTextDocument> m_overlayDocument;
    QPointer<QMenu> m_menu;
    bool m_followsBottom = true;
    bool m_wasAtBottom = true;
    bool m_restoring = false;
    QPersistentModelIndex m_anchor;
    int m_anchorOffset = 0;
    QTimer* m_caretTimer;
    std::function<MessageActionContext(const MessageItem&)> m_contextProvider;
    MessageActionHandler m_handler;
};

} // namespace velmora::messagelist
