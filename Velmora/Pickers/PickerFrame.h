#pragma once

#include <QWidget>

namespace velmora::pickers {

// The rounded, window-coloured ground of a picker list (12 px corners, 8 px padding) with a visible
// outline.
class PickerFrame : public QWidget {
    Q_OBJECT
public:
    explicit PickerFrame(QSize fixedSize, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Paints that ground over the whole of `widget`; for panels that share the look without the frame.
void paintPickerGround(QWidget* widget);

} // namespace velmora::pickers
