/*
 * Works out how tall a self-sizing text view should be and where its placeholder goes:
 * usedTextHeight measures the laid-out lines, a target function adds the insets and applies the
 * bounds, and showsScroller compares the result with the maximum.
 */
#include "Platform/Widgets/TextViewMetrics.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace velmora::widgets::textmetrics {

qreal usedTextHeight(const QTextDocument* document)
{
    if (!document || !document->documentLayout())
        return 0;
    qreal used = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (!block.isVisible())
            continue;
        // Asking for the block's rectangle lays it out.
        document->documentLayout()->blockBoundingRect(block);
        const QTextLayout* layout = block.layout();
        for (int i = 0; layout && i < layout->lineCount(); ++i)
            used += layout->lineAt(i).height();
    }
    return used;
}

qreal lineHeight(const QFont& font)
{
    const QFontMetricsF metrics(font);
    return metrics.ascent() + metrics.descent() + metrics.leading();
}

qreal composerTargetHeight(qreal used, qreal inset, qreal line, qreal minHeight, qreal maxHeight)
{
    const qreal content = std::ceil(used + 2 * inset);
    const qreal snapped = line > 1 ? std::ceil(content / line) * line : content;
    const qreal oneLine = std::ceil(2 * inset + line);
    return std::max(minHeight, std::min(maxHeight, std::max(oneLine, snapped)));
}

qreal growingTargetHeight(qreal used, qreal inset, qreal line, qreal minHeight, qreal maxHeight)
{
    const qreal insets = 2 * inset;
    const qreal content = std::ceil(used + insets);
    const qreal oneLine = std::ceil(insets + line);
    return std::max(minHeight, std::min(maxHeight, std::max(oneLine, content)));
}

// A minHeight of 37 with a line of 20 gives 8.5, floored to 8; a minHeight of 24 would give 2 and
// is raised to 4.
qreal growingVerticalInset(qreal minHeight, qreal line)
{
    return std::floor(std::max<qreal>(4, (minHeight - line) * 0.5));
}

bool showsScroller(qreal target, qreal maxHeight)
{
    return target >= maxHeight - 0.5;
}

QRectF placeholderRect(
    qreal boundsWidth, qreal boundsHeight, qreal insetWidth, qreal insetHeight, qreal padding, qreal line)
{
    const qreal x = padding + insetWidth;
    const qreal y = insetHeight + std::max<qreal>(0, (boundsHeight - (2 * insetHeight + line)) * 0.5 - 1);
    return QRectF(x, y, boundsWidth - 2 * (padding + insetWidth), line);
}

} // namespace velmora::widgets::textmetrics
