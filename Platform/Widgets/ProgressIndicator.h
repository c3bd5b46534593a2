#pragma once

#include <QWidget>

class QTimer;

namespace velmora::widgets {

// A small indeterminate progress indicator: an arc that turns while the indicator is shown, in the
// palette's placeholder colour. Its side follows the small icon size of the style. The arc turns
// only while the widget is visible, so a hidden indicator costs no repaints.
class ProgressIndicator final : public QWidget {
    Q_OBJECT
public:
    explicit ProgressIndicator(QWidget* parent = nullptr);

    // Whether the arc is turning now (shown and not hidden by an ancestor).
    bool isAnimating() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* m_timer;
    int m_angle = 0;
};

} // namespace velmora::widgets
