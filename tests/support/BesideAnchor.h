#pragma once

#include <QRect>
#include <QString>

namespace velmora::test {

// Why `panel` does not stand beside `anchor` as an anchored popover places it (empty when it does):
// whole inside `available` with `gap` to spare at every edge, clear of the anchor, and `gap` away from
// one of the anchor's sides, facing it (overlapping it along that side).
inline QString whyNotBeside(const QRect& panel, const QRect& anchor, const QRect& available, int gap)
{
    const auto text = [](const QRect& r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    const QString where
        = QStringLiteral(" (panel %1, anchor %2, screen %3)").arg(text(panel), text(anchor), text(available));
    if (!available.adjusted(gap, gap, -gap, -gap).contains(panel))
        return QStringLiteral("not inside the screen's margin") + where;
    if (panel.intersects(anchor))
        return QStringLiteral("over its anchor") + where;
    const bool acrossX = panel.left() <= anchor.right() && anchor.left() <= panel.right();
    const bool acrossY = panel.top() <= anchor.bottom() && anchor.top() <= panel.bottom();
    const bool above = panel.bottom() + 1 + gap == anchor.top() && acrossX;
    const bool below = anchor.bottom() + 1 + gap == panel.top() && acrossX;
    const bool leading = panel.right() + 1 + gap == anchor.left() && acrossY;
    const bool trailing = anchor.right() + 1 + gap == panel.left() && acrossY;
    if (!above && !below && !leading && !trailing)
        return QStringLiteral("not beside its anchor") + where;
    return {};
}

} // namespace velmora::test
