#pragma once

#include <QScreen>
#include <QTest>
#include <QWidget>

namespace velmora::test {

// Where a window is put to try what opens from it at the screen's edges.
struct ScreenCorner {
    const char* what;
    Qt::Corner corner;
};
inline constexpr ScreenCorner kScreenCornersToTry[] = { { "top left", Qt::TopLeftCorner },
    { "bottom right", Qt::BottomRightCorner }, { "top right", Qt::TopRightCorner } };

// Moves a shown window so that its frame stands in `corner` of the screen's available area (its top
// and left edges kept on the screen when the frame is larger), and waits until the window manager has
// put it there. False when it never got there.
inline bool moveFrameToCorner(QWidget& window, Qt::Corner corner, int timeoutMs = 20000)
{
    const QRect available = window.screen()->availableGeometry();
    const QSize frame = window.frameGeometry().size();
    QPoint at = available.topLeft();
    if (corner == Qt::TopRightCorner || corner == Qt::BottomRightCorner)
        at.setX(available.x() + available.width() - frame.width());
    if (corner == Qt::BottomLeftCorner || corner == Qt::BottomRightCorner)
        at.setY(available.y() + available.height() - frame.height());
    at = QPoint(std::max(at.x(), available.x()), std::max(at.y(), available.y()));
    window.move(at);
    return QTest::qWaitFor([&] { return window.frameGeometry().topLeft() == at; }, timeoutMs);
}

} // namespace velmora::test
