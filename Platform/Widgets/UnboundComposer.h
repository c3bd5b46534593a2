#pragma once

#include "Platform/Widgets/ComposingTextEdit.h"

#include <QTimer>

namespace velmora::widgets {

// The multi-line message field of a chat: it keeps its own text (readers take it from the widget),
// grows with its content between a minimum and a maximum height, draws a placeholder while empty,
// and turns Ctrl+Return (also Ctrl with the keypad's Enter) and Ctrl+K into callbacks while Return
// inserts a line break. It takes those two chords before any shortcut of the window does.
//
// An input method's composition owns Return (either one) while it is open, hides the placeholder
// and counts in the height.
class UnboundComposer final : public ComposingTextEdit {
    Q_OBJECT
public:
    static constexpr int kInsetHeight = 6;
    // Keystrokes closer together than this are measured once, after the last of them.
    static constexpr int kMeasureDelayMs = 50;

    explicit UnboundComposer(QWidget* parent = nullptr);

    void setHeightBounds(qreal minHeight, qreal maxHeight);

    // A change is waiting for the end of its burst to be measured.
    bool isMeasurementPending() const { return m_pending.isActive(); }

Q_SIGNALS:
    // Every measurement, changed or not.
    void measured(qreal target);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void remeasure() override { scheduleHeightUpdate(); }
    QRectF placeholderRect() const override;

private:
    void scheduleHeightUpdate();
    void updateHeight();
    qreal lineHeight() const;

    QTimer m_pending;
};

} // namespace velmora::widgets
