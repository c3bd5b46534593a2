#pragma once

#include <QPlainTextEdit>

#include <functional>

namespace velmora::widgets {

// What the growing text view and the chat composer share: a transparent plain-text field that sizes
// itself to its content between a minimum and a maximum height, draws a placeholder while empty,
// lets an open input method composition (the preedit, e.g. "ni hao" before it becomes 你好) own
// Return, and turns Ctrl+Return and Ctrl+K into optional actions, claimed before any shortcut of
// the window. Each subclass maps the rest of Return and the keypad's Enter its own way.
class ComposingTextEdit : public QPlainTextEdit {
    Q_OBJECT
    Q_PROPERTY(qreal measuredHeight READ measuredHeight NOTIFY measuredHeightChanged)
public:
    static constexpr int kInsetWidth = 8;
    static constexpr int kLinePadding = 6;

    // No placeholder (the empty text) draws nothing.
    void setPlaceholder(const QString& placeholder);
    QString placeholder() const { return m_placeholder; }

    qreal minHeight() const { return m_minHeight; }
    qreal maxHeight() const { return m_maxHeight; }
    // The height the content wants, within the bounds; NaN before the first measurement.
    qreal measuredHeight() const { return m_measuredHeight; }

    // Without a callback the chord is still swallowed: Ctrl+Return never inserts a line break.
    void setOnCommandEnter(std::function<void()> action) { m_onCommandEnter = std::move(action); }
    void setOnCommandK(std::function<void()> action) { m_onCommandK = std::move(action); }

    // An input method composition is open.
    bool hasPreedit() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void measuredHeightChanged(qreal height);

protected:
    // Which keys are Return for the composition and the Ctrl+Return chord.
    enum class ReturnKeys { MainOnly, MainAndKeypad };

    ComposingTextEdit(ReturnKeys returnKeys, qreal minHeight, qreal maxHeight, QWidget* parent);

    bool isReturn(int key) const;
    static bool commandHeld(const QKeyEvent* event);
    // Return while a composition is open, Ctrl+Return and Ctrl+K: true when the key was taken.
    bool handleSharedKeys(QKeyEvent* event);
    // A plain line break for whichever Return-like key `event` is, modifiers dropped (Shift+Return
    // would otherwise insert a soft line separator).
    void insertLineBreak(QKeyEvent* event);

    void setHeightBounds(qreal minHeight, qreal maxHeight);
    // Shows the scroller when the content is taller than the maximum and announces a changed height.
    void takeMeasuredHeight(qreal target);
    // The content or the width changed: measure again, now or later.
    virtual void remeasure() = 0;
    // Where the placeholder goes, in viewport coordinates.
    virtual QRectF placeholderRect() const = 0;

    bool event(QEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    ReturnKeys m_returnKeys;
    QString m_placeholder;
    qreal m_minHeight;
    qreal m_maxHeight;
    qreal m_measuredHeight;
    std::function<void()> m_onCommandEnter;
    std::function<void()> m_onCommandK;
};

} // namespace velmora::widgets
