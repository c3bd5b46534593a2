#pragma once

#include "Platform/Widgets/ComposingTextEdit.h"

#include <QFont>

#include <functional>

namespace velmora::widgets {

// A self-sizing multi-line input bound to a text: it reports the height its content wants between a
// minimum and a maximum (measured at once, not snapped to whole lines), centres one line in the
// minimum height, draws a placeholder while empty, and maps Return, Shift+Return, Ctrl+Return and
// Ctrl+K to optional actions. Return stays a line break unless `onEnter` takes it; the keypad's Enter
// always is one.
class GrowingTextView final : public ComposingTextEdit {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
public:
    GrowingTextView(const QFont& font, qreal minHeight, qreal maxHeight, QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    // Replaces the shown text only when it differs, so writing back what was typed keeps the cursor.
    void setText(const QString& text);

    // The top and bottom margin of the text.
    qreal verticalInset() const { return m_verticalInset; }

    void setOnEnter(std::function<void()> action) { m_onEnter = std::move(action); }
    void setOnShiftEnter(std::function<void()> action) { m_onShiftEnter = std::move(action); }

Q_SIGNALS:
    void textChanged(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void remeasure() override { recalculateHeight(); }
    QRectF placeholderRect() const override;

private:
    void applyInsets();
    void recalculateHeight();

    qreal m_verticalInset = 4;
    std::function<void()> m_onEnter;
    std::function<void()> m_onShiftEnter;
};

} // namespace velmora::widgets
