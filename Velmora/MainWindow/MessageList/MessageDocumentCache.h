#pragma once

#include "Velmora/MainWindow/MessageList/MessageItem.h"

#include <QFont>
#include <QHash>
#include <QObject>
#include <QTextDocument>

#include <memory>
#include <unordered_map>

namespace velmora::messagelist {

// The documents of the bubbles, least recently used dropped first. A finished bubble gets a
// Markdown document; a streaming answer a plain one that only ever grows at its end: each update
// appends the new characters, so a delta costs the layout of the last paragraph, not the answer. An
// answer that arrives faster than it is painted (a long one on a fast link) is taken at most
// kStreamingPiece characters and kStreamingPieceLines lines per update, and the document says it has
// more to show (documentRebuilt) until it has caught up: no paint lays out more than that.
//
// A document is shared: a widget that shows one (the text view over a bubble) holds it through
// `share`, so clearing, evicting or replacing an entry never frees what a widget still reads.
//
// Documents cost by their lines: one of a long answer of short lines takes megabytes. Those of
// bubbles out of view are kept up to kOutOfViewBudget (trim), so that the bubbles of a session's long
// answers, once scrolled past, do not each keep theirs. In view is what the latest paint of the whole
// view asked for (beginPass), and whatever was asked for since.
class MessageDocumentCache : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kStreamingPiece = 32 * 1024;
    static constexpr qsizetype kStreamingPieceLines = 1024;
    // About the bytes of the documents of bubbles out of view that are kept: one long answer's.
    static constexpr qsizetype kOutOfViewBudget = 8 * 1024 * 1024;

    explicit MessageDocumentCache(int capacity = 200, QObject* parent = nullptr);
    ~MessageDocumentCache() override;

    // The item's document laid out at `width`; valid until the next call that changes the cache.
    QTextDocument* document(const MessageItem& item, qreal width, const QFont& font);
    QTextDocument* find(const QString& key) const;
    // The entry's document for a holder that keeps it beyond the entry; null without an entry.
    std::shared_ptr<QTextDocument> share(const QString& key) const;

    // A pinned document is not dropped (the text view over a bubble shows it).
    void pin(const QString& key) { m_pinned = key; }

    void clear();
    // Drops the entry of a bubble that is gone (a widget that shows its document keeps it).
    void remove(const QString& key);
    // A paint of every bubble in view begins.
    void beginPass() { m_passStart = m_clock + 1; }
    // Drops the least recently used documents out of view (not pinned) while together they take more
    // than the budget.
    void trim();
    // Another budget than kOutOfViewBudget (tests).
    void setOutOfViewBudget(qsizetype bytes) { m_outOfViewBudget = bytes; }
    // About the bytes a document takes: its text, and a block's layout for each of its lines.
    static qsizetype cost(const QTextDocument& document);
    // Off: finished bubbles get plain documents too (the peer of the opening benchmark).
    void setMarkdownEnabled(bool enabled) { m_markdownEnabled = enabled; }
    int size() const { return int(m_entries.size()); }

    struct Stats {
        int markdownBuilds = 0;
        int plainBuilds = 0; // a streaming document started afresh
        int appends = 0;
    };
    const Stats& stats() const { return m_stats; }

Q_SIGNALS:
    // A document changed on its own (a formula was typeset), or a streaming one has more of its text
    // to show: its bubble needs a new height and a paint.
    void documentRebuilt(const QString& key);

private:
    struct Entry {
        std::shared_ptr<QTextDocument> document;
        bool markdown = false;
        qsizetype length = 0;
        qsizetype wholeLength = -1; // of a text held as its first part
        QString tail; // the last characters, to tell growth from a new text
        quint64 lastUse = 0;
        bool behindQueued = false; // documentRebuilt is on its way for text not shown yet
    };
    void evict();

    int m_capacity;
    std::unordered_map<QString, Entry> m_entries;
    QString m_pinned;
    bool m_markdownEnabled = true;
    quint64 m_clock = 0;
    quint64 m_passStart = 0; // the first use of the latest paint of the whole view
    qsizetype m_outOfViewBudget = kOutOfViewBudget;
    Stats m_stats;
};

} // namespace velmora::messagelist
