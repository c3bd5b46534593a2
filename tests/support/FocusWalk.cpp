#include "tests/support/FocusWalk.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace velmora::test {

int changedPixels(const QImage& a, const QImage& b)
{
    int changed = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            if (std::max({ std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                    std::abs(p.blue() - q.blue()) })
                > 48)
                ++changed;
        }
    return changed;
}

namespace {

QString nameOf(QWidget* widget)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name).trimmed() : QString();
}

// Tab, or Ctrl+Tab where a text editor keeps Tab as a character, as everywhere in Qt.
QWidget* tabFrom(QWidget* window)
{
    QWidget* from = QApplication::focusWidget();
    QTest::keyClick(from && from->window() == window ? from : window, Qt::Key_Tab);
    QCoreApplication::processEvents();
    QWidget* now = QApplication::focusWidget();
    if (now && now == from) {
        QTest::keyClick(now, Qt::Key_Tab, Qt::ControlModifier);
        QCoreApplication::processEvents();
        now = QApplication::focusWidget();
    }
    return now && now->window() == window ? now : nullptr;
}

} // namespace

std::vector<FocusStop> walkFocusStops(QWidget* window, int limit)
{
    std::vector<FocusStop> stops;
    if (!window->isActiveWindow()) {
        window->activateWindow();
        if (!QTest::qWaitForWindowActive(window, 20000))
            return stops;
    }
    // The first stop is reached by the keyboard too, from no focus, as a keyboard user comes to it:
    // that is when the window shows the focus.
    if (QWidget* focused = QApplication::focusWidget(); focused && focused->window() == window)
        focused->clearFocus();
    QWidget* const first = tabFrom(window);
    QWidget* at = first;
    for (int press = 0; at && press < limit; ++press) {
        FocusStop stop;
        stop.widget = at;
        stop.name = nameOf(at);
        stop.description
            = QStringLiteral("%1 \"%2\" named \"%3\"")
                  .arg(QString::fromLatin1(at->metaObject()->className()), at->objectName(), stop.name);
        // A widget that hands its focus to a child shows it as a whole (a search bar for its field).
        QWidget* shown = at;
        while (shown->parentWidget() && !shown->isWindow() && shown->parentWidget()->focusProxy() == shown)
            shown = shown->parentWidget();
        const QRect area = QRect(shown->mapTo(window, QPoint(0, 0)), shown->size())
                               .adjusted(-4, -4, 4, 4)
                               .intersected(window->rect());
        stop.focused = window->grab(area).toImage();
        QWidget* next = tabFrom(window);
        // The only stop of its window keeps the focus: its picture without it is one with none.
        if (next == at)
            at->clearFocus();
        stop.unfocused = window->grab(area).toImage();
        stops.push_back(stop);
        if (next == first || next == at)
            break;
        at = next;
    }
    return stops;
}

std::vector<FocusStop> expectEveryStopNamedAndFocused(QWidget* window, const std::string& screen)
{
    std::vector<FocusStop> stops = walkFocusStops(window);
    EXPECT_FALSE(stops.empty()) << screen << ": the keyboard reaches nothing";
    for (const FocusStop& stop : stops) {
        EXPECT_FALSE(stop.name.isEmpty()) << screen << ": " << qPrintable(stop.description) << " has no name";
        const int changed = changedPixels(stop.focused, stop.unfocused);
        EXPECT_GE(changed, kVisibleFocusPixels) << screen << ": " << qPrintable(stop.description)
                                                << " shows no focus (" << changed << " pixels change)";
    }
    return stops;
}

} // namespace velmora::test
