#pragma once

#include <QFont>
#include <QPlainTextEdit>

#include <functional>

namespace velmora::widgets {

// A self-sizing multi-line input bound to a text: it reports the height its content wants between a
// minimum and a maximum (measured at once, not snapped to whole lines), centres one line in the
// minimum height, draws a placeholder while empty, and maps Return, Shift+Return, Ctrl+Return and
// Ctrl+K to optional actions. Return stays a line break unless `onEnter` takes it; the keypad's Enter
// always is one.
class GrowingTextView final : public QPlainTextEdit {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(qreal measuredHeight READ measuredHeight NOTIFY measuredHeightChanged)
public:
    static constexpr int kInsetWidth = 8;
    static constexpr int kLinePadding = 6;

    GrowingTextView(const QFont& font, qreal minHeight, qreal maxHeight, QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    // Replaces the shown text only when it differs, so writing back what was typed keeps the cursor.
    void setText(const QString& text);

    // No placeholder (the empty text) draws nothing.
    void setPlaceholder(const QString& placeholder);
    QString placeholder() const { return m_placeholder; }

    qreal measuredHeight() const { return m_measuredHeight; }
    // The top and bottom margin of the text.
    qreal verticalInset() const { return m_verticalInset; }

    void setOnEnter(std::function<void()> action) { m_onEnter = std::move(action); }
    void setOnShiftEnter(std::function<void()> action) { m_onShiftEnter = std::move(action); }
    void setOnCommandEnter(std::function<void()> action) { m_onCommandEnter = std::move(action); }
    void setOnCommandK(std::function<void()> action) { m_onCommandK = std::move(action); }

    bool hasPreedit() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void textChanged(const QString& text);
    void measuredHeightChanged(qreal height);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyInsets();
    void recalculateHeight();

    QString m_placeholder;
    qreal m_minHeight;
    qreal m_maxHeight;
    qreal m_measuredHeight;
    qreal m_verticalInset = 4;
    std::function<void()> m_onEnter;
    std::function<void()> m_onShiftEnter;
    std::function<void()> m_onCommandEnter;
    std::function<void()> m_onCommandK;
};

} // namespace velmora::widgets
