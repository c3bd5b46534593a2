#pragma once

#include "Velmora/MainWindow/MessageList/MessageActions.h"
#include "Velmora/MainWindow/MessageList/MessageItem.h"

#include <QListView>
#include <QPersistentModelIndex>
#include <QPointer>

#include <functional>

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
class MessageListView : public QListView {
    Q_OBJECT
public:
    explicit MessageListView(QWidget* parent = nullptr);
    ~MessageListView() override;

    MessageBubbleDelegate* bubbleDelegate() const { return m_delegate; }

    // While true (the chat screen's rule), a list at its bottom stays there as rows grow or arrive.
    void setFollowsBottom(bool follow) { m_followsBottom = follow; }
    bool isAtBottom() const;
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

    void doItemsLayout() override;

public Q_SLOTS:
    void showActionsMenu(const QModelIndex& index, const QPoint& globalPos);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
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
    void rememberAnchor();
    void restoreAnchor();
    void scheduleCaret();
    void blinkCaret();
    void scheduleLayout();

    MessageBubbleDelegate* m_delegate;
    widgets::MarkdownView* m_overlay = nullptr;
    QPersistentModelIndex m_overlayIndex;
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
