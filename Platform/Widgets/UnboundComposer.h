#pragma once

#include <QPlainTextEdit>
#include <QTimer>

#include <functional>

namespace velmora::widgets {

// The multi-line message field of a chat: it keeps its own text (readers take it from the widget),
// grows with its content between a minimum and a maximum height, draws a placeholder while empty,
// and turns Ctrl+Return (also Ctrl with the keypad's Enter) and Ctrl+K into callbacks while Return
// inserts a line break. It takes those two chords before any shortcut of the window does.
//
// An input method's composition (the preedit, e.g. "ni hao" before it becomes 你好) owns Return
// while it is open, hides the placeholder and counts in the height.
class UnboundComposer final : public QPlainTextEdit {
    Q_OBJECT
    Q_PROPERTY(qreal measuredHeight READ measuredHeight NOTIFY measuredHeightChanged)
public:
    static constexpr int kInsetWidth = 8;
    static constexpr int kInsetHeight = 6;
    static constexpr int kLinePadding = 6;
    // Keystrokes closer together than this are measured once, after the last of them.
    static constexpr int kMeasureDelayMs = 50;

    explicit UnboundComposer(QWidget* parent = nullptr);

    QString placeholder() const { return m_placeholder; }
    void setPlaceholder(const QString& placeholder);

    void setHeightBounds(qreal minHeight, qreal maxHeight);
    qreal minHeight() const { return m_minHeight; }
    qreal maxHeight() const { return m_maxHeight; }

    // The height the content wants, within the bounds; NaN before the first measurement.
    qreal measuredHeight() const { return m_measuredHeight; }
    // A change is waiting for the end of its burst to be measured.
    bool isMeasurementPending() const { return m_pending.isActive(); }

    // Without a callback the chord is still swallowed: Ctrl+Return never inserts a line break.
    void setOnCommandEnter(std::function<void()> action) { m_onCommandEnter = std::move(action); }
    void setOnCommandK(std::function<void()> action) { m_onCommandK = std::move(action); }

    // An input method composition is open.
    bool hasPreedit() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void measuredHeightChanged(qreal height);
    // Every measurement, changed or not.
    void measured(qreal target);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void scheduleHeightUpdate();
    void updateHeight();
    qreal lineHeight() const;

    QString m_placeholder;
    qreal m_minHeight = 32;
    qreal m_maxHeight = 140;
    qreal m_measuredHeight;
    std::function<void()> m_onCommandEnter;
    std::function<void()> m_onCommandK;
    QTimer m_pending;
};

} // namespace velmora::widgets
