#include "Velmora/MainWindow/MessageList/MessageDocumentCache.h"

#include "Platform/Widgets/Markdown/MarkdownDocument.h"

#include <QTextCursor>

namespace velmora::messagelist {

namespace {
constexpr qsizetype kTailCheck = 16;
// A block's layout, text engine, format and place in the document, about; measured on Qt 6.4.
constexpr qsizetype kBlockCost = 512;
} // namespace

MessageDocumentCache::MessageDocumentCache(int capacity, QObject* parent)
    : QObject(parent)
    , m_capacity(capacity)
{
}

MessageDocumentCache::~MessageDocumentCache() = default;

QTextDocument* MessageDocumentCache::find(const QString& key) const
{
    const auto it = m_entries.find(key);
    return it == m_entries.end() ? nullptr : it->second.document.get();
}

std::shared_ptr<QTextDocument> MessageDocumentCache::share(const QString& key) const
{
    const auto it = m_entries.find(key);
    return it == m_entries.end() ? nullptr : it->second.document;
}

void MessageDocumentCache::clear()
{
    m_entries.clear();
}

void MessageDocumentCache::remove(const QString& key)
{
    m_entries.erase(key);
}

qsizetype MessageDocumentCache::cost(const QTextDocument& document)
{
    return document.characterCount() * qsizetype(sizeof(QChar)) + document.blockCount() * kBlockCost;
}

void MessageDocumentCache::trim()
{
    const auto outOfView = [this](const auto& entry) {
        return entry.first != m_pinned && entry.second.lastUse < m_passStart && entry.second.document;
    };
    qsizetype kept = 0;
    for (const auto& entry : m_entries) {
        if (outOfView(entry))
            kept += cost(*entry.second.document);
    }
    while (kept > m_outOfViewBudget) {
        auto oldest = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (outOfView(*it) && (oldest == m_entries.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        }
        if (oldest == m_entries.end())
            return;
        kept -= cost(*oldest->second.document);
        m_entries.erase(oldest);
    }
}

QTextDocument* MessageDocumentCache::document(const MessageItem& item, qreal width, const QFont& font)
{
    Entry& entry = m_entries[item.key];
    entry.lastUse = ++m_clock;
    const bool markdown = !item.isStreaming && m_markdownEnabled;
    if (entry.document && entry.markdown != markdown)
        entry.document.reset();
    if (!entry.document) {
        if (markdown) {
            auto* doc = new widgets::MarkdownDocument;
            const QString key = item.key;
            // A document dropped from the cache may live on in a text view: only the entry's own counts.
            connect(doc, &widgets::MarkdownDocument::rebuilt, this, [this, key, doc] {
                if (find(key) == doc)
                    emit documentRebuilt(key);
            });
            entry.document.reset(doc);
        } else {
            entry.document = std::make_shared<QTextDocument>();
            entry.document->setDocumentMargin(0);
            entry.document->setUndoRedoEnabled(false);
        }
        entry.document->setDefaultFont(font);
        entry.markdown = markdown;
        entry.length = -1;
    }
    QTextDocument* doc = entry.document.get();
    if (doc->defaultFont() != font) {
        doc->setDefaultFont(font);
        entry.length = -1;
    }
    if (markdown) {
        if (entry.length != item.text.size() || entry.tail != item.text.right(kTailCheck)
            || entry.wholeLength != item.wholeLength) {
            static_cast<widgets::MarkdownDocument*>(doc)->setMarkdownText(item.text, item.wholeLength);
            ++m_stats.markdownBuilds;
        }
        entry.length = item.text.size();
        entry.wholeLength = item.wholeLength;
        entry.tail = item.text.right(kTailCheck);
    } else {
        // A streaming answer shows no more than the whole answer will: past that, each append would lay
        // out a document of any length again, so the cost of a piece would grow with the answer.
        const QStringView text
            = QStringView(item.text).left(widgets::MarkdownDocument::plainShownLength(item.text));
        const bool grows = entry.length >= 0 && text.size() >= entry.length
            && text.mid(std::max<qsizetype>(0, entry.length - kTailCheck), std::min(entry.length, kTailCheck))
                == QStringView(entry.tail);
        // No more than a piece per update, the rest with the next ones; never half a character. A
        // piece is bounded in lines too: each costs a block's layout, however short.
        qsizetype shown = widgets::MarkdownDocument::pieceEnd(
            text, grows ? entry.length : 0, kStreamingPiece, kStreamingPieceLines);
        if (shown < text.size() && text[shown - 1].isHighSurrogate())
            --shown;
        if (!grows) {
            doc->setPlainText(text.left(shown).toString());
            ++m_stats.plainBuilds;
        } else if (shown > entry.length) {
            QTextCursor cursor(doc);
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(text.mid(entry.length, shown - entry.length).toString());
            ++m_stats.appends;
        }
        entry.length = shown;
        entry.tail = text.left(shown).right(kTailCheck).toString();
        if (shown < text.size() && !entry.behindQueued) {
            entry.behindQueued = true;
            // Not from inside the paint that asked: the bubble is painted again on a later turn.
            QMetaObject::invokeMethod(
                this,
                [this, key = item.key] {
                    const auto it = m_entries.find(key);
                    if (it == m_entries.end())
                        return;
                    it->second.behindQueued = false;
                    emit documentRebuilt(key);
                },
                Qt::QueuedConnection);
        }
    }
    if (!qFuzzyCompare(doc->textWidth(), width))
        doc->setTextWidth(width);
    if (m_entries.size() > std::size_t(m_capacity))
        evict();
    return doc;
}

void MessageDocumentCache::evict()
{
    while (m_entries.size() > std::size_t(m_capacity)) {
        auto oldest = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->first == m_pinned)
                continue;
            if (oldest == m_entries.end() || it->second.lastUse < oldest->second.lastUse)
                oldest = it;
        }
        // Keep the document just asked for even when everything else is pinned.
        if (oldest == m_entries.end() || oldest->second.lastUse == m_clock)
            return;
        m_entries.erase(oldest);
    }
}

} // namespace velmora::messagelist
