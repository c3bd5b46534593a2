/*
 * Keeps the editor's contents and a separate bound text in step. An edit runs textDidChange(),
 * which records the selection at once and defers the bound text and its signal; setText() goes the
 * other way, replacing the contents and restoring the recorded selection.
 */
#include "Platform/Widgets/CustomTextEditor.h"

#include <QKeyEvent>
#include <QPointer>
#include <QTimer>

namespace velmora::widgets {

CustomTextEditor::CustomTextEditor(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setTabChangesFocus(true);
    connect(this, &QPlainTextEdit::textChanged, this, &CustomTextEditor::textDidChange);
}

void CustomTextEditor::textDidChange()
{
    const QTextCursor cursor = textCursor();
    m_selectedRanges = { { cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart() } };
    const QString typed = toPlainText();
    if (typed == m_text)
        return;
    // The bound text follows on the next turn, after the edit is complete.
    QTimer::singleShot(0, this, [this, typed] {
        // Several edits in one turn each queue a call; one whose text is already bound does not
        // signal again.
        if (m_text == typed)
            return;
        m_text = typed;
        Q_EMIT textChanged(m_text);
    });
}

void CustomTextEditor::setText(const QString& text)
{
    m_text = text;
    // Rewriting identical contents would reset the cursor and the undo history.
    if (toPlainText() == text)
        return;
    const QList<QPair<int, int>> ranges = m_selectedRanges;
    {
        // Keeps the replacement from running textDidChange(), which would record the reset cursor
        // as the selection.
        const QSignalBlocker blocker(this);
        setPlainText(text);
    }
    // Put the selection back, kept inside the new text.
    if (!ranges.isEmpty()) {
        const int length = int(text.size());
        QTextCursor cursor = textCursor();
        // Both ends are clamped: a selection (4, 5) put into a text of 6 characters runs from 4 to
        // 6.
        const int start = std::min(ranges.first().first, length);
        const int end = std::min(ranges.first().first + ranges.first().second, length);
        cursor.setPosition(start);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        setTextCursor(cursor);
    }
    Q_EMIT textChanged(m_text);
}

void CustomTextEditor::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Always a paragraph break, never a soft line separator or a shortcut's key.
        QKeyEvent plain(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QPlainTextEdit::keyPressEvent(&plain);
        event->accept();
        // The break is already in the editor when the callback runs, though text() still lags
        // behind.
        if (event->modifiers().testFlag(Qt::ShiftModifier) && m_onShiftEnter)
            m_onShiftEnter();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

} // namespace velmora::widgets
