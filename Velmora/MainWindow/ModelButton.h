#pragma once

#include <QAbstractButton>

namespace velmora::mainwindow {

// The input bar's model button: a bolt, the model's name on one line and a chevron, in a rounded
// outline; the whole rectangle takes clicks.
class ModelButton final : public QAbstractButton {
    Q_OBJECT
public:
    explicit ModelButton(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int iconSide() const;
};

} // namespace velmora::mainwindow
