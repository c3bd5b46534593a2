/*
 * Paints message rows and keeps their heights. sizeHint answers with a measured height or, before
 * the first paint, with an estimate from the text's length and line breaks, so that asking for
 * sizes lays out no document. paint lays the document out through geometry; where the real height
 * differs from the row's, correctHeight stores it and queues a signal for the view. Documents,
 * measured heights and estimates are kept by item key, and forget drops all three. A new width
 * clears the measured heights in setRowWidth and the estimates in prepareLayout.
 */
#include "Velmora/MainWindow/MessageList/MessageBubbleDelegate.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/Markdown/MarkdownDocument.h"

#include <QAbstractScrollArea>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

namespace velmora::messagelist {

using foundation::L;
using foundation::LF;

namespace {

QFont captionFont(const QFont& base)
{
    QFont font = base;
    // Never below 7 points; a font sized in pixels reports -1 as its point size and so gets 7 as
    // well.
    font.setPointSizeF(std::max(7.0, base.pointSizeF() * 0.85));
    return font;
}

QColor tint(const MessageItem& item)
{
    // A failure takes the error banner's red, so its text never reads as the assistant's answer.
    QColor color = item.isUser ? QColor(0, 122, 255)
        : item.isFailure       ? QColor(255, 59, 48)
                               : QColor(142, 142, 147);
    color.setAlphaF(item.isFailure ? 0.12f : 0.08f);
    return color;
}

// The failure's header, in a red that reads on the light tint.
const QColor kFailureText(0xd7, 0x00, 0x15);

} // namespace

MessageBubbleDelegate::MessageBubbleDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
    , m_cache(std::make_unique<MessageDocumentCache>())
    , m_now([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    connect(m_cache.get(), &MessageDocumentCache::documentRebuilt, this, [this](const QString& key) {
        // The old height belongs to the old content. Without it the row falls back to its estimate
        // until it is painted and measured again.
        m_heights.remove(key);
        emit heightsCorrected();
    });
}

MessageBubbleDelegate::Metrics MessageBubbleDelegate::metrics() const
{
    // The layout's spacings in points, scaled with the font so the list follows the user's size.
    const qreal unit = QFontMetricsF(QApplication::font()).height() / 16.0;
    // Spacings grow with the font but never shrink: a font height of 20 gives a unit of 1.25, so
    // 12 points become 15 pixels, while any height up to 16 leaves them at 12.
    auto px = [unit](qreal points) { return std::max(1, qRound(points * std::max<qreal>(1.0, unit))); };
    return { px(12), px(6), px(10), px(6), px(560), px(12) };
}

void MessageBubbleDelegate::setRowWidth(int width)
{
    if (width == m_rowWidth)
        return;
    // Measured heights hold for one width only, since text wraps differently at another.
    m_rowWidth = width;
    m_heights.clear();
}

qreal MessageBubbleDelegate::maxContentWidth() const
{
    const Metrics m = metrics();
    // With unscaled spacings, a row of 600 leaves 576 beside the margins, the card stops at 560
    // and the text gets 540. The lower bound of 80 keeps the text width positive in a very narrow
    // view.
    const int card = std::min(m.maxCard, std::max(80, m_rowWidth - 2 * m.outerH));
    return card - 2 * m.padding;
}

int MessageBubbleDelegate::headerHeight() const
{
    return QFontMetrics(captionFont(QApplication::font())).height();
}

QString MessageBubbleDelegate::headerText(const MessageItem& item) const
{
    return L(item.isUser     ? QStringLiteral("you")
            : item.isFailure ? QStringLiteral("answer_failed")
                             : QStringLiteral("assistant"));
}

MessageItem MessageBubbleDelegate::itemAt(const QModelIndex& index)
{
    MessageItem item;
    item.key = index.data(KeyRole).toString();
    item.isUser = index.data(IsUserRole).toBool();
    item.text = index.data(TextRole).toString();
    item.isStreaming = index.data(IsStreamingRole).toBool();
    // A separate role tells a message without a marker from one whose marker is empty.
    if (index.data(HasViaAgentRole).toBool())
        item.viaAgent = index.data(ViaAgentRole).toString();
    item.messageId = index.data(MessageIdRole).toUuid();
    item.isFailure = index.data(IsFailureRole).toBool();
    if (const QVariant whole = index.data(WholeLengthRole); whole.isValid())
        item.wholeLength = whole.value<qsizetype>();
    return item;
}

QTextDocument* MessageBubbleDelegate::documentFor(const QModelIndex& index) const
{
    return m_cache->document(itemAt(index), maxContentWidth(), QApplication::font());
}

void MessageBubbleDelegate::forget(const QString& key)
{
    m_cache->remove(key);
    m_heights.remove(key);
    m_estimates.remove(key);
}

void MessageBubbleDelegate::prepareLayout() const
{
    EstimateMetrics& e = m_estimateMetrics;
    const QFont font = QApplication::font();
    // An estimate remembers its text's length but neither font nor width, so a change of either
    // must drop them all.
    if (e.rowWidth != m_rowWidth || e.font != font) {
        const Metrics m = metrics();
        const QFontMetricsF fm(font);
        e.font = font;
        e.rowWidth = m_rowWidth;
        // The lower bounds keep the division in estimateHeight from meeting zero or a tiny number.
        e.charsPerLine = std::max<qreal>(8, maxContentWidth() / std::max<qreal>(1, fm.averageCharWidth()));
        e.lineSpacing = fm.lineSpacing();
        // The part of the row that does not depend on the text: the same sum that geometry and
        // paint arrive at, so keep them in step.
        e.fixedHeight = headerHeight() + m.spacing + 2 * m.padding + 2 * m.outerV;
        m_estimates.clear();
    }
}

int MessageBubbleDelegate::estimateHeight(QStringView text) const
{
    const EstimateMetrics& e = m_estimateMetrics;
    // No list of lines, and no more text than an answer ever shows.
    qreal lines = 0;
    // Each line of the text takes at least one row, an empty one too; at 72 characters per line, a
    // line of 100 counts as two.
    for (const QStringView line :
        text.left(widgets::MarkdownDocument::plainShownLength(text)).tokenize(QLatin1Char('\n')))
        lines += std::max<qreal>(1, std::ceil(line.size() / e.charsPerLine));
    return int(lines * e.lineSpacing) + e.fixedHeight;
}

MessageBubbleDelegate::Geometry MessageBubbleDelegate::geometry(
    const QRect& rowRect, const QModelIndex& index) const
{
    const Metrics m = metrics();
    const MessageItem item = itemAt(index);
    QTextDocument* doc = m_cache->document(item, maxContentWidth(), QApplication::font());
    const QFontMetrics captionMetrics(captionFont(QApplication::font()));
    QString header = headerText(item);
    int headerWidth = captionMetrics.horizontalAdvance(header);
    if (item.viaAgent)
        headerWidth
            += m.spacing + captionMetrics.horizontalAdvance(LF(QStringLiteral("via %@"), { *item.viaAgent }));
    // A short text shrinks the card to its ideal width; a longer one wraps at the maximum.
    qreal contentWidth = std::min(doc->idealWidth(), maxContentWidth());
    // The caret stands 2 pixels behind the text and is 2 wide, which makes the 4.
    if (item.isStreaming)
        contentWidth = std::min(maxContentWidth(), contentWidth + 4); // room for the caret
    const int innerWidth = int(std::ceil(std::max<qreal>(contentWidth, headerWidth)));
    const int contentHeight = int(std::ceil(doc->size().height()));
    const int cardWidth = innerWidth + 2 * m.padding;
    // A streaming answer with no text yet still gets 16 pixels of content, the height of the
    // caret.
    const int cardHeight
        = 2 * m.padding + headerHeight() + m.spacing + std::max(contentHeight, item.isStreaming ? 16 : 0);
    // QRect::right() is the last pixel inside, hence the + 1: in a row from 0 to 599 with a margin
    // of 12, a card of 200 starts at 388 and ends at 587, leaving 12 free.
    const int left = item.isUser ? rowRect.right() - m.outerH - cardWidth + 1 : rowRect.left() + m.outerH;
    Geometry g;
    g.card = QRect(left, rowRect.top() + m.outerV, cardWidth, cardHeight);
    g.header = QRect(left + m.padding, g.card.top() + m.padding, innerWidth, headerHeight());
    // Spans the width the document was laid out for, which can reach past a card shrunk to a short
    // text.
    g.content = QRect(left + m.padding, g.header.bottom() + 1 + m.spacing, int(std::ceil(maxContentWidth())),
        std::max(contentHeight, 1));
    return g;
}

QRect MessageBubbleDelegate::caretRect(const QRect& rowRect, const QModelIndex& index) const
{
    if (!index.data(IsStreamingRole).toBool())
        return {};
    const Geometry g = geometry(rowRect, index);
    QTextDocument* doc = documentFor(index);
    QPointF end(0, 0);
    qreal lineHeight = QFontMetricsF(QApplication::font()).height();
    const QTextBlock last = doc->lastBlock();
    // With no laid-out line yet, the caret stays at the start of the content and takes its line
    // height from the font.
    if (!doc->isEmpty() && last.isValid() && last.layout() && last.layout()->lineCount() > 0) {
        const QTextLine line = last.layout()->lineAt(last.layout()->lineCount() - 1);
        const QRectF blockRect = doc->documentLayout()->blockBoundingRect(last);
        // A block's length includes its separator, so length - 1 is the position behind the last
        // character: 3 for "abc".
        end = QPointF(line.cursorToX(last.length() - 1) + 2, blockRect.top() + line.y());
        lineHeight = line.height();
    }
    const int height = 16;
    const int x = g.content.left() + int(end.x());
    const int y = g.content.top() + int(end.y() + (lineHeight - height) / 2);
    // Text that fills the whole width would push the caret out of the card, so it stops at the
    // card's edge.
    return QRect(std::min(x, g.card.right() - 2), y, 2, height);
}

void MessageBubbleDelegate::correctHeight(const MessageItem& item, const QModelIndex& index, int height) const
{
    if (m_heights.value(item.key, -1) == height)
        return;
    m_heights.insert(item.key, height);
    // The signal already queued serves this row too, as its height is stored by now.
    if (m_correctionQueued)
        return;
    m_correctionQueued = true;
    // Not from inside paint: the view lays its rows out once for every row corrected in this pass.
    QTimer::singleShot(0, const_cast<MessageBubbleDelegate*>(this), [this] {
        // Cleared before the signal, so that a correction made while the view reacts can queue
        // another.
        m_correctionQueued = false;
        emit const_cast<MessageBubbleDelegate*>(this)->heightsCorrected();
    });
    Q_UNUSED(index);
}

int MessageBubbleDelegate::measuredHeight(const QModelIndex& index) const
{
    return m_heights.value(index.data(KeyRole).toString(), -1);
}

QSize MessageBubbleDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const QString key = index.data(KeyRole).toString();
    // A measured height always wins over an estimate.
    if (const auto it = m_heights.constFind(key); it != m_heights.constEnd())
        return { m_rowWidth, *it };
    const QString text = index.data(TextRole).toString();
    if (m_estimateMetrics.rowWidth != m_rowWidth)
        prepareLayout();
    // The length stands for the text, so a growing answer is estimated anew without keeping or
    // comparing its text.
    if (const auto it = m_estimates.constFind(key); it != m_estimates.constEnd() && it->length == text.size())
        return { m_rowWidth, it->height };
    const int height = estimateHeight(text);
    m_estimates.insert(key, { text.size(), height });
    return { m_rowWidth, height };
}

void MessageBubbleDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const Metrics m = metrics();
    const MessageItem item = itemAt(index);
    const Geometry g = geometry(option.rect, index);
    const int rowHeight = g.card.height() + 2 * m.outerV;
    // This paint still uses the rectangle the view gave; the real height takes effect with the
    // next layout. A row whose estimate happened to be right is recorded too, so that it counts as
    // measured.
    if (option.rect.height() != rowHeight || !m_heights.contains(item.key))
        correctHeight(item, index, rowHeight);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(g.card, m.radius, m.radius);
    painter->fillPath(card, tint(item));
    if (item.isFailure) {
        QColor outline = kFailureText;
        outline.setAlphaF(0.35f);
        painter->setPen(QPen(outline, 1));
        painter->drawPath(card);
    }
    if (option.state & QStyle::State_HasFocus) {
        QPen pen(option.palette.color(QPalette::Highlight));
        pen.setWidthF(1.5);
        painter->setPen(pen);
        painter->drawPath(card);
    }

    const QColor secondary = option.palette.color(QPalette::PlaceholderText);
    painter->setPen(item.isFailure ? kFailureText : secondary);
    QFont caption = captionFont(option.font);
    painter->setFont(caption);
    const QString header = headerText(item);
    painter->drawText(g.header, Qt::AlignLeft | Qt::AlignVCenter, header);
    if (item.viaAgent) {
        QFont smaller = caption;
        smaller.setPointSizeF(std::max(6.0, caption.pointSizeF() * 0.9));
        painter->setFont(smaller);
        QRect via = g.header;
        // Starts behind the header by the spacing that geometry added when it sized the card for
        // both texts.
        via.setLeft(g.header.left() + QFontMetrics(caption).horizontalAdvance(header) + m.spacing);
        painter->drawText(
            via, Qt::AlignLeft | Qt::AlignVCenter, LF(QStringLiteral("via %@"), { *item.viaAgent }));
    }

    QTextDocument* doc = documentFor(index);
    // Only what is being repainted: a long answer is not drawn whole for each streamed delta.
    QRectF clip = QRectF(option.rect).intersected(QRectF(g.content));
    // The view paints through the system clip, which the painter does not report: bound the
    // document by what the viewport shows.
    if (const auto* area = qobject_cast<const QAbstractScrollArea*>(option.widget))
        clip = clip.intersected(QRectF(area->viewport()->rect()));
    if (painter->hasClipping())
        clip = clip.intersected(painter->clipBoundingRect());
    painter->translate(g.content.topLeft());
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = option.palette;
    // The painter's origin is now the content's corner, so the clip must move with it: a clip
    // starting at 300 over content starting at 100 becomes 200 in the document.
    context.clip = clip.translated(-g.content.topLeft());
    if (!context.clip.isEmpty()) {
        painter->setClipRect(context.clip, Qt::IntersectClip);
        doc->documentLayout()->draw(painter, context);
    }
    painter->restore();

    // Drawn after the restore, because caretRect answers in the row's coordinates and not in the
    // document's.
    if (item.isStreaming && m_caret.isVisible(m_now())) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect caret = caretRect(option.rect, index);
        QPainterPath capsule;
        capsule.addRoundedRect(caret, 1, 1);
        painter->fillPath(capsule, option.palette.color(QPalette::Highlight));
        painter->restore();
    }
}

} // namespace velmora::messagelist
