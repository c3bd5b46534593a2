/*
 * Turns a rich-text document, or Markdown source, into plain text. Markdown is first rendered to
 * HTML, the formula marks in it are replaced by their TeX, and the result is loaded into a
 * document, so both entry points end in the same walk over the frame tree. Frames, tables and
 * cells recurse into one another and append to a list of lines, which is joined with newlines at
 * the end.
 */
#include "Platform/Widgets/Markdown/ReadableText.h"

#include "Platform/Widgets/Markdown/MarkdownRenderer.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QUrl>
#include <QVariant>

namespace velmora::widgets {

namespace {

// Reads the text only: an image in the answer is never fetched for it.
class TextOnlyDocument : public QTextDocument {
protected:
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

// An empty result means "no line" to the callers, so a blank list item vanishes together with its
// marker.
QString blockText(const QTextBlock& block)
{
    QString text = block.text();
    text.remove(QChar::ObjectReplacementCharacter);
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    // Must come before the blanks are stripped: the pattern knows only spaces and tabs, so a
    // no-break space at a line end would survive.
    text.replace(QChar::Nbsp, QLatin1Char(' '));
    // Line ends as the reader sees them: without the blanks the HTML left there.
    static const QRegularExpression trailingBlanks(QStringLiteral("[ \\t]+(?=\\n|$)"));
    text.remove(trailingBlanks);
    if (text.trimmed().isEmpty())
        return {};
    if (const QTextList* list = block.textList()) {
        const QTextListFormat format = list->format();
        QString marker;
        switch (format.style()) {
        case QTextListFormat::ListDisc:
        case QTextListFormat::ListCircle:
        case QTextListFormat::ListSquare:
            marker = QStringLiteral("•");
            break;
        default:
            marker = list->itemText(block).trimmed();
            break;
        }
        // Indent 1 gives no leading spaces and indent 3 gives four; the max keeps an indent of 0
        // from asking for a negative count.
        text = QString(2 * std::max(0, format.indent() - 1), QLatin1Char(' ')) + marker + QLatin1Char(' ')
            + text;
    }
    return text;
}

void appendFrame(const QTextFrame* frame, QStringList& lines);

void appendCell(const QTextTableCell& cell, QStringList& lines)
{
    for (auto it = cell.begin(); !it.atEnd(); ++it) {
        if (const QTextFrame* child = it.currentFrame())
            appendFrame(child, lines);
        else if (const QString text = blockText(it.currentBlock()); !text.isEmpty())
            lines << text;
    }
}

void appendTable(const QTextTable* table, QStringList& lines)
{
    for (int row = 0; row < table->rows(); ++row) {
        QStringList cells;
        for (int column = 0; column < table->columns(); ++column) {
            // For a position inside a span, cellAt returns the spanning cell with its starting
            // position: a cell over columns 0 and 1 reports column 0 when asked for column 1 and
            // is skipped there.
            const QTextTableCell cell = table->cellAt(row, column);
            // A spanned cell is read once, where it starts.
            if (cell.row() != row || cell.column() != column)
                continue;
            QStringList inner;
            appendCell(cell, inner);
            cells << inner.join(QLatin1Char('\n'));
        }
        // Only trailing empty cells go, so "a", "", "b", "" becomes a, two tabs, b. A row with
        // nothing in it adds no line.
        while (!cells.isEmpty() && cells.last().isEmpty())
            cells.removeLast();
        if (!cells.isEmpty())
            lines << cells.join(QLatin1Char('\t'));
    }
}

void appendFrame(const QTextFrame* frame, QStringList& lines)
{
    // A table is a frame too, so it has to be recognised first; the plain walk below knows no rows
    // or columns.
    if (const auto* table = qobject_cast<const QTextTable*>(frame)) {
        appendTable(table, lines);
        return;
    }
    for (auto it = frame->begin(); !it.atEnd(); ++it) {
        if (const QTextFrame* child = it.currentFrame())
            appendFrame(child, lines);
        else if (const QString text = blockText(it.currentBlock()); !text.isEmpty())
            lines << text;
    }
}

} // namespace

QString readableText(const QTextDocument& document)
{
    QStringList lines;
    appendFrame(document.rootFrame(), lines);
    return lines.join(QLatin1Char('\n'));
}

QString readableMarkdownText(const QString& markdown)
{
    const RenderedMarkdown rendered = renderMarkdown(markdown);
    QString html = rendered.html;
    if (!rendered.formulas.isEmpty()) {
        // A formula stands in the HTML as its index between two private-use characters.
        static const QRegularExpression mark(QStringLiteral("\uE001(\\d+)\uE002"));
        QString out;
        qsizetype last = 0;
        auto it = mark.globalMatch(html);
        while (it.hasNext()) {
            const auto m = it.next();
            // The result grows in a second string, so the match positions stay valid for html. An
            // index beyond the list drops the mark and inserts nothing.
            out += QStringView(html).mid(last, m.capturedStart() - last);
            last = m.capturedEnd();
            const qsizetype index = m.captured(1).toLongLong();
            if (index < rendered.formulas.size())
                out += rendered.formulas[index].tex.trimmed().toHtmlEscaped();
        }
        out += QStringView(html).mid(last);
        html = std::move(out);
    }
    TextOnlyDocument document;
    document.setHtml(html);
    return readableText(document);
}

} // namespace velmora::widgets
