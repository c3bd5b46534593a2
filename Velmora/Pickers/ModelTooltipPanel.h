#pragma once

#include <QPointer>
#include <QWidget>

namespace velmora::pickers {

// The window of a model's hover detail: a frameless tool window kept above the window it is given,
// that never takes the activation or the keyboard (a detail beside a list must leave the list its
// keys). Its content fills it.
class ModelTooltipPanel final : public QWidget {
    Q_OBJECT
public:
    explicit ModelTooltipPanel(QWidget* parentWindow = nullptr);

    // A detail panel never becomes the window that has the keyboard.
    static constexpr bool canBecomeKeyWindow() { return false; }

    void setContentWidget(QWidget* content);
    QWidget* contentWidget() const { return m_content; }

    // Detaches the panel from the window it was kept above; it stays a hidden tool window.
    void detachFromParentWindow();

private:
    QPointer<QWidget> m_content;
};

} // namespace velmora::pickers
