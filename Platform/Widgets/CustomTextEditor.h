#pragma once

#include <QPlainTextEdit>
#include <QTextEdit>

#include <functional>

namespace velmora::widgets {

// A plain multi-line editor bound to a text, with a placeholder. Return inserts a line break whatever
// the modifiers; Shift+Return then also calls `onShiftEnter`.
//
// Typing updates `text` on the next turn of the event loop, while the selection of that edit is
// already recorded; writing a different text from outside puts that selection back.
class CustomTextEditor final : public QPlainTextEdit {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
public:
    explicit CustomTextEditor(QWidget* parent = nullptr);

    // The bound text: what typing last reported, or what was last set.
    QString text() const { return m_text; }
    void setText(const QString& text);

    QString placeholder() const { return placeholderText(); }
    void setPlaceholder(const QString& placeholder) { setPlaceholderText(placeholder); }

    void setOnShiftEnter(std::function<void()> action) { m_onShiftEnter = std::move(action); }

    // The selection after the last edit, as character ranges (start, length).
    QList<QPair<int, int>> selectedRanges() const { return m_selectedRanges; }

Q_SIGNALS:
    void textChanged(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void textDidChange();

    QString m_text;
    QList<QPair<int, int>> m_selectedRanges;
    std::function<void()> m_onShiftEnter;
};

} // namespace velmora::widgets
