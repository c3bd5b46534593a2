#pragma once

#include "Velmora/MainWindow/MessageList/BlinkingCaret.h"
#include "Velmora/MainWindow/MessageList/MessageDocumentCache.h"
#include "Velmora/MainWindow/MessageList/MessageItem.h"

#include <QHash>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

#include <functional>

namespace velmora::messagelist {

// Paints each message as a bubble: the user's at the trailing edge on a blue tint, answers at the
// leading edge on a grey tint, a small role header above the content; finished texts as Markdown,
// a streaming answer as plain text with a blinking caret. Rows are measured lazily: an estimate until
// a row is first painted, then its real height (announced through sizeHintChanged).
class MessageBubbleDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit MessageBubbleDelegate(QObject* parent = nullptr);

    void paint(
        QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The width rows are laid out for (the view's viewport).
    void setRowWidth(int width);
    int rowWidth() const { return m_rowWidth; }

    static MessageItem itemAt(const QModelIndex& index);
    // Before the view asks every row for its size: takes the font's figures for the estimates again
    // when the font or the width changed (and then forgets the estimates made with the old ones).
    void prepareLayout() const;

    struct Geometry {
        QRect card;
        QRect header;
        QRect content;
    };
    // Where the bubble of `index` lies inside `rowRect`; lays out its document.
    Geometry geometry(const QRect& rowRect, const QModelIndex& index) const;
    // The caret's rectangle of a streaming row, empty otherwise.
    QRect caretRect(const QRect& rowRect, const QModelIndex& index) const;
    QTextDocument* documentFor(const QModelIndex& index) const;
    // The row of `key` is gone: its document and measures go too.
    void forget(const QString& key);

    MessageDocumentCache& cache() const { return *m_cache; }
    const BlinkingCaret& caret() const { return m_caret; }
    // The clock of the caret's phase; tests and benchmarks drive it.
    void setClock(std::function<qint64()> nowMs) { m_now = std::move(nowMs); }
    qint64 now() const { return m_now(); }

    // Rows measured so far (not estimated).
    int measuredRows() const { return int(m_heights.size()); }
    // The row's measured height at the current width, -1 while it is estimated.
    int measuredHeight(const QModelIndex& index) const;

Q_SIGNALS:
    // Heights were corrected after painting; the view lays its rows out again.
    void heightsCorrected();

private:
    struct Metrics {
        int outerH, outerV, padding, spacing, maxCard, radius;
    };
    Metrics metrics() const;
    qreal maxContentWidth() const;
    int headerHeight() const;
    QString headerText(const MessageItem& item) const;
    int estimateHeight(QStringView text) const;
    void correctHeight(const MessageItem& item, const QModelIndex& index, int height) const;

    std::unique_ptr<MessageDocumentCache> m_cache;
    BlinkingCaret m_caret;
    std::function<qint64()> m_now;
    int m_rowWidth = 600;
    mutable QHash<QString, int> m_heights; // by item key, at m_rowWidth
    // Every row is asked for its height at each layout, and a long session has tens of thousands: an
    // estimate is made once per text (by item key and text length), with the font's figures taken once.
    struct Estimate {
        qsizetype length;
        int height;
    };
    mutable QHash<QString, Estimate> m_estimates;
    struct EstimateMetrics {
        QFont font;
        int rowWidth = -1;
        qreal charsPerLine = 0;
        qreal lineSpacing = 0;
        int fixedHeight = 0;
    };
    mutable EstimateMetrics m_estimateMetrics;
    mutable bool m_correctionQueued = false;
};

} // namespace velmora::messagelist
