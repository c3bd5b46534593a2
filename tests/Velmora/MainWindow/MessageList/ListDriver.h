#pragma once

#include "Platform/Widgets/Markdown/MarkdownView.h"
#include "Velmora/MainWindow/MessageList/MessageBubbleDelegate.h"
#include "Velmora/MainWindow/MessageList/MessageListView.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <functional>
#include <ostream>

// Failures print texts as texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace velmora::test {

// Runs the event loop until `done`, or fails after the time-out (generous: busy sanitized runs).
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    return QTest::qWaitFor(done, timeoutMs);
}

// Every bubble in sight is measured and laid out at its measured height.
inline bool visibleRowsSettled(const messagelist::MessageListView& view)
{
    const QAbstractItemModel* model = view.model();
    if (!model || !view.isVisible())
        return true;
    const QRect shown = view.viewport()->rect();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        const QRect rect = view.visualRect(index);
        if (!rect.intersects(shown))
            continue;
        if (view.bubbleDelegate()->measuredHeight(index) != rect.height())
            return false;
    }
    return true;
}

// Moves the mouse over the bubble (at `offset` from its text's top left), which puts the text view
// over it; the text view, or null.
inline widgets::MarkdownView* hover(
    messagelist::MessageListView& view, const QModelIndex& index, QPoint offset = { 4, 4 })
{
    const auto geometry = view.bubbleDelegate()->geometry(view.visualRect(index), index);
    const QPointF at(geometry.content.topLeft() + offset);
    QMouseEvent move(
        QEvent::MouseMove, at, view.viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    return view.textOverlay();
}

// Clicks into the bubble's text, as a user starting a selection does; the focused text view, or null.
inline widgets::MarkdownView* clickInto(messagelist::MessageListView& view, const QModelIndex& index)
{
    widgets::MarkdownView* overlay = hover(view, index);
    if (!overlay)
        return nullptr;
    QTest::mouseClick(overlay->viewport(), Qt::LeftButton, {}, QPoint(4, 4));
    return waitFor([&] { return overlay->hasFocus(); }) ? overlay : nullptr;
}

} // namespace velmora::test
