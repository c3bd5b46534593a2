/*
 * Turns Markdown into HTML for QTextDocument in three stages. As a string, the answer loses its
 * formulas to numbered marks and has over-deep or over-wide lines escaped. As a cmark tree, it is
 * flattened, has oversized tables turned into code blocks, and is then rewritten so that raw HTML,
 * code and images become nodes the renderer can write. As HTML, it gets table styles, image sizes
 * and the code bodies from finishHtml. A mark's number is an index into the formulas or the code
 * blocks, so those lists must keep their order until the end.
 */
#include "Platform/Widgets/Markdown/MarkdownRenderer.h"

#include "Platform/Widgets/Markdown/BoundedImage.h"
#include "Platform/Widgets/Markdown/CodeHighlighter.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::widgets {

namespace detail {

// Copies whole stretches: `copied` is the first character not yet in `out`. With a `maxRun` of 3,
// "abcdefg" becomes "abc", "def" and "g", with a zero-width space after each of the first two.
// When nothing was inserted, the text comes back as it is.
QString breakLongRuns(const QString& text, qsizetype maxRun, bool isHtml)
{
    QString out;
    qsizetype run = 0;
    qsizetype copied = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (isHtml && c == QLatin1Char('<')) {
            // A tag is skipped without ending the run, as it need not show as a gap: "ab<b>cd" is
            // a run of four. An unclosed "<" ends the scan, and the rest is copied unchanged.
            const qsizetype close = text.indexOf(QLatin1Char('>'), i);
            if (close < 0)
                break;
            i = close;
            continue;
        }
        // QChar::isSpace() is false for a zero-width space, so it is named here; a break that is
        // already there starts a new run.
        if (c.isSpace() || c == QChar(0x200B)) {
            run = 0;
            continue;
        }
        // A formula's placeholder is one character of the run, never split.
        if (c == QChar(kMathMark)) {
            // Jumping to the end mark counts the placeholder once and keeps a break from landing
            // among its digits, where it could no longer be read as a mark. The distance limit
            // leaves a mark without a near end as an ordinary character.
            const qsizetype end = text.indexOf(QChar(kEndMark), i);
            if (end > 0 && end - i < 12)
                i = end;
        }
        if (isHtml && c == QLatin1Char('&')) {
            // An entity such as "&quot;" also counts once, and a break that falls due on it goes
            // after the semicolon, not inside it.
            const qsizetype semicolon = text.indexOf(QLatin1Char(';'), i);
            if (semicolon > 0 && semicolon - i <= 10)
                i = semicolon;
        }
        if (++run < maxRun)
            continue;
        out += QStringView(text).mid(copied, i + 1 - copied);
        out += QChar(0x200B);
        copied = i + 1;
        run = 0;
    }
    if (copied == 0)
        return text;
    out += QStringView(text).mid(copied);
    return out;
}

} // namespace detail

namespace {

using namespace detail;

struct ParserDeleter {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Looked up by name in cmark's registry for each parser. The replacements in finishHtml and the
// table cap in tablesToText depend on what these extensions produce.
const char* const kExtensions[] = { "table", "strikethrough", "autolink", "tagfilter", "tasklist" };

QString literalOf(cmark_node* node)
{
    // cmark returns null for a node that has no literal; callers get an empty string then.
    const char* s = cmark_node_get_literal(node);
    return s ? QString::fromUtf8(s) : QString();
}

cmark_node* textNode(const QString& text)
{
    cmark_node* node = cmark_node_new(CMARK_NODE_TEXT);
    // cmark copies the string, so the temporary UTF-8 bytes need to last only for this call. The
    // caller owns the node until it is put into a tree.
    cmark_node_set_literal(node, text.toUtf8().constData());
    return node;
}

// A paragraph holding `text` line by line, the breaks kept.
cmark_node* literalParagraph(const QString& text)
{
    cmark_node* para = cmark_node_new(CMARK_NODE_PARAGRAPH);
    QString body = text;
    // A block's literal usually ends in a line end, which would show as an empty last line.
    // "a\nb\n" becomes two text nodes with one line break between them.
    while (body.endsWith(QLatin1Char('\n')))
        body.chop(1);
    const QStringList lines = body.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            cmark_node_append_child(para, cmark_node_new(CMARK_NODE_LINEBREAK));
        cmark_node_append_child(para, textNode(lines[i]));
    }
    return para;
}

// Calls `replacement(index)` for each `open` N `kEndMark` in `text` (N a decimal index) and puts what
// it returns in place of the whole mark; `open` may start with literal text such as "<p>".
template <typename Replace>
QString replaceMarks(const QString& text, QStringView open, QStringView close, Replace replacement)
{
    qsizetype at = text.indexOf(open);
    if (at < 0)
        return text;
    QString out;
    qsizetype copied = 0;
    while (at >= 0) {
        qsizetype digits = at + open.size();
        qsizetype end = digits;
        while (end < text.size() && text[end].isDigit())
            ++end;
        const QStringView tail = QStringView(text).mid(end);
        // A mark needs one to nine digits, the end mark and then `close`. The digit limit keeps
        // the index far from overflow. Anything else is left alone and copied along with the text
        // around it.
        if (end > digits && end - digits < 10 && tail.startsWith(QChar(kEndMark))
            && tail.mid(1).startsWith(close)) {
            out += QStringView(text).mid(copied, at - copied);
            out += replacement(QStringView(text).mid(digits, end - digits).toLongLong());
            copied = end + 1 + close.size();
        }
        // The search goes on at least one character further, so it ends. Replacements go to `out`
        // and are not searched themselves, so a mark inside one stays as it is.
        at = text.indexOf(open, std::max(end, at + 1));
    }
    out += QStringView(text).mid(copied);
    return out;
}

// Puts the formulas' source back where a formula makes no sense, in code and raw HTML. An index
// past the list gives an empty string.
QString restoreMath(const QString& text, const QList<MathFormula>& formulas)
{
    return replaceMarks(text, QStringView(u"\uE001"), {},
        [&](qsizetype index) { return index < formulas.size() ? formulas[index].source : QString(); });
}

bool isDataUrl(const QString& url)
{
    // URL schemes ignore case, and blanks around the address do not matter, so " DATA:" is
    // recognised too.
    return url.trimmed().startsWith(QLatin1String("data:"), Qt::CaseInsensitive);
}

// Extension node types get their numbers when they are registered, so they are recognised by name
// instead of by a constant.
bool isType(cmark_node* node, const char* name)
{
    const char* type = cmark_node_get_type_string(node);
    return type && std::strcmp(type, name) == 0;
}

// Items belong here because they hold blocks, but flattenDeepContainers counts depth by lists and
// quotes alone, so a list and its item make one level.
bool isBlockContainer(cmark_node_type type)
{
    return type == CMARK_NODE_LIST || type == CMARK_NODE_ITEM || type == CMARK_NODE_BLOCK_QUOTE;
}

// Lines whose structure the parser builds slowly and no answer needs are changed into text from
// their excess on, by escaping one character, so they still show as written: a line opening more
// nested lists and quotes than the cap (5,000 of them took minutes), a table delimiter row with
// more columns than the cap (a table 30,000 columns wide did too). Line ends become "\n", as the
// parser reads them, so that its line numbers count lines of this text.
class StructureLimiter {
public:
    StructureLimiter(int maxDepth, int maxColumns)
        : m_maxDepth(maxDepth)
        , m_maxColumns(maxColumns)
    {
    }

    // Goes line by line and remembers the open code fence. Fenced lines are copied untouched,
    // since a backslash added there would show. `openFence` is a view into `text`, which therefore
    // must not change during the loop.
    QString limit(const QString& markdown)
    {
        QString text = markdown;
        if (text.contains(QLatin1Char('\r'))) {
            // The pair goes first: the other way round, "\r\n" would become two line ends and
            // every later line number would be off.
            text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        }
        QString out;
        out.reserve(text.size() + 16);
        const QStringView all(text);
        QStringView openFence;
        for (qsizetype pos = 0; pos < all.size();) {
            const qsizetype eol = all.indexOf(QLatin1Char('\n'), pos);
            const qsizetype end = eol < 0 ? all.size() : eol;
            const QStringView line = all.mid(pos, end - pos);
            if (!openFence.isEmpty()) {
                if (closesFence(line, openFence))
                    openFence = {};
                out += line;
            } else if (const QStringView fence = fenceOf(line); !fence.isEmpty()) {
                openFence = fence;
                out += line;
            } else {
                limitLine(line, out);
            }
            if (eol >= 0)
                out += QLatin1Char('\n');
            pos = end + 1;
        }
        return out;
    }

    int changedLines() const { return m_changed; }

private:
    static bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

    // A line such as "- - - -" is a single rule to the parser although it looks like four nested
    // lists, so excessMarker leaves it alone.
    static bool isThematicBreak(QStringView line)
    {
        const QStringView t = line.trimmed();
        if (t.isEmpty() || (t[0] != QLatin1Char('-') && t[0] != QLatin1Char('*') && t[0] != QLatin1Char('_')))
            return false;
        for (const QChar c : t)
            if (c != t[0] && !isBlank(c))
                return false;
        return true;
    }

    // Where a line's container markers pass the cap: the character to escape, or -1.
    qsizetype excessMarker(QStringView line) const
    {
        if (isThematicBreak(line))
            return -1;
        const qsizetype n = line.size();
        int count = 0;
        for (qsizetype i = 0; i < n;) {
            qsizetype j = i;
            while (j < n && isBlank(line[j]))
                ++j;
            if (j >= n)
                return -1;
            qsizetype marker = -1;
            qsizetype next = -1;
            const QChar c = line[j];
            if (c == QLatin1Char('>')) {
                marker = j;
                next = j + 1;
            } else if ((c == QLatin1Char('-') || c == QLatin1Char('+') || c == QLatin1Char('*'))
                && (j + 1 == n || isBlank(line[j + 1]))) {
                marker = j;
                next = j + 1;
            } else {
                qsizetype d = j;
                // Reads up to ten digits to tell a number that is too long: an ordered list marker
                // has at most nine.
                while (d < n && d - j < 10 && line[d].isDigit())
                    ++d;
                if (d == j || d - j > 9 || d >= n
                    || (line[d] != QLatin1Char('.') && line[d] != QLatin1Char(')'))
                    || (d + 1 < n && !isBlank(line[d + 1])))
                    return -1;
                // The character to escape is the dot or bracket, because a backslash before a
                // digit is no escape in Markdown. With a cap of 2, "1. 2. 3. a" becomes "1. 2. 3\.
                // a".
                marker = d;
                next = d + 1;
            }
            // With a cap of 2, "> > > a" passes it at the third marker, index 4, and limitLine
            // writes "> > \> a". Only markers on this line count; depth built up over several
            // lines is left to flattenDeepContainers.
            if (++count > m_maxDepth)
                return marker;
            i = next;
        }
        return -1;
    }

    // The first "-" of a table delimiter row with more columns than the cap, or -1.
    qsizetype wideDelimiterRow(QStringView line) const
    {
        // A delimiter row may stand inside quotes, so their markers are passed over first.
        qsizetype start = 0;
        while (start < line.size() && (isBlank(line[start]) || line[start] == QLatin1Char('>')))
            ++start;
        qsizetype pipes = 0;
        qsizetype firstDash = -1;
        for (qsizetype i = start; i < line.size(); ++i) {
            const QChar c = line[i];
            if (c == QLatin1Char('|'))
                ++pipes;
            else if (c == QLatin1Char('-')) {
                if (firstDash < 0)
                    firstDash = i;
            } else if (c != QLatin1Char(':') && !isBlank(c))
                return -1;
        }
        // N columns with outer pipes have N + 1 pipes, so a cap of 32 escapes a row from 34 pipes
        // on. Without outer pipes, 33 pipes make 34 columns and get through here; tablesToText
        // then catches that table by its column count.
        return pipes > m_maxColumns + 1 ? firstDash : -1;
    }

    void limitLine(QStringView line, QString& out)
    {
        // One backslash is enough for a line: after an escaped marker the rest is plain text, and
        // a backslash also stops the line from being a delimiter row.
        qsizetype at = excessMarker(line);
        if (at < 0)
            at = wideDelimiterRow(line);
        if (at < 0) {
            out += line;
            return;
        }
        ++m_changed;
        out += line.left(at);
        out += QLatin1Char('\\');
        out += line.mid(at);
    }

    int m_maxDepth;
    int m_maxColumns;
    int m_changed = 0;
};

// Lists and quotes nested deeper than the cap give their content to the one above: its paragraphs,
// code and tables stay, in order, without the deeper indentation.
int flattenDeepContainers(cmark_node* root, int maxDepth)
{
    // Collected first and changed afterwards, because a cmark iterator must not have the tree
    // changed under it.
    std::vector<cmark_node*> tooDeep;
    int depth = 0;
    cmark_iter* iter = cmark_iter_new(root);
    for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        const cmark_node_type type = cmark_node_get_type(node);
        if (type != CMARK_NODE_LIST && type != CMARK_NODE_BLOCK_QUOTE)
            continue;
        // The depth rises on each entry, whether or not the comparison holds. With a cap of 16,
        // only containers at depth 17 are collected; deeper ones lie inside those, so no collected
        // node is freed along with another.
        if (ev == CMARK_EVENT_ENTER && ++depth == maxDepth + 1)
            tooDeep.push_back(node);
        else if (ev == CMARK_EVENT_EXIT)
            --depth;
    }
    cmark_iter_free(iter);

    for (cmark_node* container : tooDeep) {
        std::vector<cmark_node*> blocks;
        cmark_iter* inner = cmark_iter_new(container);
        for (cmark_event_type ev; (ev = cmark_iter_next(inner)) != CMARK_EVENT_DONE;) {
            cmark_node* node = cmark_iter_get_node(inner);
            if (ev != CMARK_EVENT_ENTER || node == container)
                continue;
            const cmark_node_type type = cmark_node_get_type(node);
            cmark_node* parent = cmark_node_parent(node);
            // Takes blocks that sit directly in a container, at whatever depth. Rows and cells
            // have a table or row as parent, so they move with their table, and nested containers
            // are left behind empty.
            if ((type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK && !isBlockContainer(type) && parent
                && isBlockContainer(cmark_node_get_type(parent)))
                blocks.push_back(node);
        }
        cmark_iter_free(inner);
        // Inserting takes a block out of its old place, so it survives the freeing of the
        // container below. Putting each one before the same node keeps their order.
        for (cmark_node* block : blocks)
            cmark_node_insert_before(container, block);
        // In a tight list the moved paragraphs would run together on one line.
        cmark_node* item = cmark_node_parent(container);
        if (item && cmark_node_get_type(item) == CMARK_NODE_ITEM)
            cmark_node_set_list_tight(cmark_node_parent(item), 0);
        cmark_node_free(container);
    }
    // Counts the containers taken apart at the cap, not the ones nested inside them.
    return int(tooDeep.size());
}

// The lines of the text the parser read, by number from 1.
class SourceLines {
public:
    explicit SourceLines(const QString& text)
        : m_text(text)
    {
    }

    // Returns lines `first` to `last`, both included, with the last one's line end. The index is
    // built on the first call, so an answer whose tables all fit does not pay for it. For
    // "a\nbc\nd" the starts are 0, 2 and 5, and lines(2, 2) is "bc\n". A `last` past the end stops
    // at the end of the text; an impossible range gives an empty string.
    QString lines(int first, int last)
    {
        if (m_starts.empty()) {
            m_starts.push_back(0);
            for (qsizetype i = 0; i < m_text.size(); ++i)
                if (m_text[i] == QLatin1Char('\n'))
                    m_starts.push_back(i + 1);
        }
        const auto count = qsizetype(m_starts.size());
        if (first < 1 || last < first || first > count)
            return {};
        const qsizetype from = m_starts[first - 1];
        const qsizetype to = last < count ? m_starts[last] : m_text.size();
        return m_text.mid(from, to - from);
    }

private:
    // Held by reference, so the string must outlive this object.
    const QString& m_text;
    std::vector<qsizetype> m_starts;
};

// Tables past the cell cap of the answer, or wider than the column cap, show as the text they were
// written as: laying out a table cell costs about a tenth of a millisecond, on the UI thread.
int tablesToText(cmark_node* root, SourceLines& source, const MarkdownRenderOptions& options)
{
    std::vector<cmark_node*> tables;
    cmark_iter* iter = cmark_iter_new(root);
    for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        // Extension block types are numbered above the built-in ones, so the name is compared for
        // those alone.
        if (ev == CMARK_EVENT_ENTER
            && (cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK
            && cmark_node_get_type(node) > CMARK_NODE_FOOTNOTE_DEFINITION && isType(node, "table"))
            tables.push_back(node);
    }
    cmark_iter_free(iter);

    qsizetype cells = 0;
    int asText = 0;
    for (cmark_node* table : tables) {
        const int columns = cmark_gfm_extensions_get_table_columns(table);
        qsizetype rows = 0;
        for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row))
            ++rows;
        // A table that is refused uses up no cells, so a later, smaller one may still fit. With a
        // cap of 1000, tables of 600, 500 and 300 cells give a table, text and a table.
        if (columns <= options.maxTableColumns && cells + rows * columns <= options.maxTableCells) {
            cells += rows * columns;
            continue;
        }
        // Being a code block, it is picked up by TreeRewriter afterwards, which puts formula
        // sources back and gives it the look of code.
        cmark_node* code = cmark_node_new(CMARK_NODE_CODE_BLOCK);
        const QString text = source.lines(cmark_node_get_start_line(table), cmark_node_get_end_line(table));
        cmark_node_set_literal(code, text.toUtf8().constData());
        cmark_node_replace(table, code);
        cmark_node_free(table);
        ++asText;
    }
    return asText;
}

// Replaces the nodes that must not reach the HTML as they are. Code bodies and image sizes are set
// aside here for finishHtml, so the rewriter has to live until that is done.
class TreeRewriter {
public:
    TreeRewriter(RenderedMarkdown& out, const MarkdownRenderOptions& options)
        : m_out(out)
        , m_options(options)
        , m_highlight { options.highlightBudget, !options.immediate }
    {
    }

    void rewrite(cmark_node* root)
    {
        // Nodes are listed before anything changes, each parent ahead of its children. An image's
        // children are moved out before it is freed, so the pointers further on in the list stay
        // valid, and code or images inside a description are still rewritten.
        std::vector<cmark_node*> nodes;
        cmark_iter* iter = cmark_iter_new(root);
        for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
            if (ev == CMARK_EVENT_ENTER)
                nodes.push_back(cmark_iter_get_node(iter));
        }
        cmark_iter_free(iter);
        for (cmark_node* node : nodes) {
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_HTML_INLINE:
                replace(node, textNode(restoreMath(literalOf(node), m_out.formulas)));
                break;
            case CMARK_NODE_HTML_BLOCK:
                replace(node, literalParagraph(restoreMath(literalOf(node), m_out.formulas)));
                break;
            case CMARK_NODE_CODE:
                // Inline code keeps its node; just the formula marks in it are turned back, or the
                // document would take them for formulas.
                cmark_node_set_literal(
                    node, restoreMath(literalOf(node), m_out.formulas).toUtf8().constData());
                break;
            case CMARK_NODE_CODE_BLOCK:
                rewriteCodeBlock(node);
                break;
            case CMARK_NODE_IMAGE:
                rewriteImage(node);
                break;
            default:
                break;
            }
        }
    }

    const QStringList& codeBlocks() const { return m_codeBlocks; }
    const QList<QSize>& imageSizes() const { return m_imageSizes; }

private:
    static void replace(cmark_node* old, cmark_node* replacement)
    {
        cmark_node_replace(old, replacement);
        cmark_node_free(old);
    }

    void rewriteCodeBlock(cmark_node* node)
    {
        const char* infoBytes = cmark_node_get_fence_info(node);
        const QString info = infoBytes ? QString::fromUtf8(infoBytes) : QString();
        const QString code = restoreMath(literalOf(node), m_out.formulas);
        // The counter runs over all code blocks, so a rise during this call tells that this block
        // was the one left plain.
        const int overBudget = m_highlight.overBudget;
        const QString body = CodeHighlighter::highlight(code, info, &m_highlight);
        if (m_highlight.overBudget > overBudget)
            ++m_out.plainCodeBlocks;
        if (m_options.immediate && (m_highlight.overBudget > 0 || m_highlight.busy > 0))
            m_out.deferred = true;
        // The body is finished HTML, which cmark's safe mode would not write out. It waits in this
        // list, and its index goes into the mark that finishHtml looks for.
        m_codeBlocks.append(body);
        cmark_node* para = cmark_node_new(CMARK_NODE_PARAGRAPH);
        cmark_node_append_child(para, textNode(placeholder(kCodeMark, m_codeBlocks.size() - 1)));
        replace(node, para);
    }

    // Only our own resources are loaded. An image from the network or a file shows as its alt
    // text linking to its address; a data: image is drawn here, within the pixel caps, and kept
    // under a name of ours.
    void rewriteImage(cmark_node* image)
    {
        const char* urlBytes = cmark_node_get_url(image);
        const QString url = urlBytes ? QString::fromUtf8(urlBytes) : QString();
        if (isDataUrl(url)) {
            if (m_options.immediate) {
                m_out.deferred = true;
                replaceWithDescription(image, nullptr);
                return;
            }
            // Past the answer's budget an image is not drawn smaller and smaller: it shows as text.
            const qsizetype left = m_options.maxImagePixels - m_out.imagePixels;
            BoundedImage drawn = left > 0 ? decodeDataImage(url.trimmed()) : BoundedImage {};
            // With 8,388,608 pixels allowed and 8,000,000 used, 388,608 are left: an image of 600
            // by 600 (360,000) fits, one of 700 by 700 (490,000) is dropped after decoding. The
            // total therefore stays within the cap.
            if (qsizetype(drawn.image.width()) * drawn.image.height() > left)
                drawn = {};
            if (drawn.image.isNull()) {
                ++m_out.refusedImages;
                replaceWithDescription(image, nullptr);
                return;
            }
            m_out.images.append(drawn.image);
            m_out.imagePixels += qsizetype(drawn.image.width()) * drawn.image.height();
            // Appended in step with the image, so that N in "velmora-image:N" is the index in both
            // lists.
            m_imageSizes.append(drawn.logical);
            cmark_node_set_url(
                image, QStringLiteral("velmora-image:%1").arg(m_out.images.size() - 1).toUtf8().constData());
            return;
        }
        cmark_node* link = cmark_node_new(CMARK_NODE_LINK);
        cmark_node_set_url(link, url.toUtf8().constData());
        if (const char* title = cmark_node_get_title(image))
            cmark_node_set_title(link, title);
        // Without alt text the link would have nothing to show or click, so the address becomes
        // its text.
        if (!cmark_node_first_child(image))
            cmark_node_append_child(link, textNode(url));
        replaceWithDescription(image, link);
    }

    // The image becomes "🖼 " and its description, inside `link` when there is one.
    static void replaceWithDescription(cmark_node* image, cmark_node* link)
    {
        cmark_node_insert_before(image, textNode(QStringLiteral("🖼 ")));
        // Each pass takes the first child away, which ends the loop and keeps the order. `link` is
        // handed over to the tree afterwards.
        while (cmark_node* child = cmark_node_first_child(image)) {
            cmark_node_unlink(child);
            if (link)
                cmark_node_append_child(link, child);
            else
                cmark_node_insert_before(image, child);
        }
        if (link)
            replace(image, link);
        else
            cmark_node_free(image);
    }

    RenderedMarkdown& m_out;
    const MarkdownRenderOptions& m_options;
    CodeHighlighter::Budget m_highlight;
    QStringList m_codeBlocks;
    QList<QSize> m_imageSizes;
};

// Has to run before extractMath puts its own marks into the text, as it would remove those as
// well.
QString stripPlaceholderCharacters(const QString& markdown)
{
    QString text = markdown;
    for (const char16_t mark : { kCodeMark, kMathMark, kEndMark, kImageMark })
        text.remove(QChar(mark));
    return text;
}

// Matches the exact strings cmark writes. Text has its "<" escaped by then, so the replacements do
// not touch it. Code bodies go in after the tag replacements, which would otherwise alter their
// markup, and breakLongRuns comes last so that it covers the code too.
QString finishHtml(QString html, const TreeRewriter& rewriter, const MarkdownRenderOptions& options)
{
    html.replace(QLatin1String("<del>"), QLatin1String("<s>"));
    html.replace(QLatin1String("</del>"), QLatin1String("</s>"));
    // The raw HTML of the answer is text by now, so any <input> left is the task-list extension's own.
    html.replace(
        QLatin1String("<input type=\"checkbox\" checked=\"\" disabled=\"\" /> "), QStringLiteral("☑ "));
    html.replace(QLatin1String("<input type=\"checkbox\" disabled=\"\" /> "), QStringLiteral("☐ "));
    html.replace(QLatin1String("<table>"),
        QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"5\" "
                       "style=\"border-collapse: collapse; border-color: %1; border-style: solid\">")
            .arg(options.tableBorder));

    // The answer's own "<img" is text by now too: these are the data: images, given their size.
    const QList<QSize>& sizes = rewriter.imageSizes();
    if (!sizes.isEmpty()) {
        const QLatin1String imageOpen("<img src=\"velmora-image:");
        QString sized;
        qsizetype copied = 0;
        for (qsizetype at = html.indexOf(imageOpen); at >= 0; at = html.indexOf(imageOpen, at + 1)) {
            qsizetype end = at + imageOpen.size();
            qsizetype index = 0;
            // Reading stops as soon as the index is past the list, so a long number cannot
            // overflow; such a tag is left as it is.
            while (end < html.size() && html[end].isDigit() && index < sizes.size())
                index = index * 10 + html[end++].digitValue();
            if (index >= sizes.size())
                continue;
            // The size goes in right after "<img", four characters on. For an image of 40 by 20
            // this gives <img width="40" height="20" src="velmora-image:0" and so on.
            sized += QStringView(html).mid(copied, at + 4 - copied);
            sized += QStringLiteral(" width=\"%1\" height=\"%2\"")
                         .arg(sizes[index].width())
                         .arg(sizes[index].height());
            copied = at + 4;
        }
        sized += QStringView(html).mid(copied);
        html = std::move(sized);
    }

    const QStringList& codeBlocks = rewriter.codeBlocks();
    html = replaceMarks(html, u"<p>\uE000", u"</p>", [&](qsizetype index) {
        // Both values are passed to a single arg() call, which fills them in one pass. With two
        // calls, a "%1" or "%2" in the code itself could be taken for a place to fill.
        return QStringLiteral("<table width=\"100%\" cellspacing=\"0\" cellpadding=\"8\" border=\"0\" "
                              "style=\"margin-top: 4px; margin-bottom: 4px\"><tr><td bgcolor=\"%1\">"
                              "<pre style=\"white-space: pre-wrap; margin: 0\">%2</pre></td></tr></table>")
            .arg(options.codeBackground, index < codeBlocks.size() ? codeBlocks[index] : QString());
    });

    // A formula alone in its paragraph is a display formula: centre it.
    html = replaceMarks(html, u"<p>\uE001", u"</p>",
        [](qsizetype index) { return QStringLiteral("<p align=\"center\">\uE001%1\uE002</p>").arg(index); });
    return breakLongRuns(html, kMaxUnbrokenRun, true);
}

} // namespace

RenderedMarkdown renderMarkdown(const QString& markdown, const MarkdownRenderOptions& options)
{
    // cmark's extension registry is shared by the whole process, so it is filled once even when
    // several threads render at the same time.
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    RenderedMarkdown out;
    MathExtraction math
        = extractMath(stripPlaceholderCharacters(markdown), options.maxFormulaLength, options.maxFormulas);
    // Must be in `out` before the tree is rewritten, since restoreMath looks the formulas up
    // there.
    out.formulas = std::move(math.formulas);
    StructureLimiter limiter(options.maxNestingDepth, options.maxTableColumns);
    // The parser reads this string and SourceLines cuts from it, so the line numbers of a table
    // node fit.
    const QString text = limiter.limit(math.text);
    math.text.clear();

    // Safe mode: no raw HTML and no javascript: or file: URLs in what cmark writes. Raw HTML is
    // turned into text before rendering anyway, so it shows instead of vanishing.
    const int flags = CMARK_OPT_DEFAULT | CMARK_OPT_SAFE | CMARK_OPT_VALIDATE_UTF8;
    // Declared before `root`, so it is freed after the tree. It must also last until rendering,
    // which uses the extension list it owns.
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(flags));
    for (const char* name : kExtensions) {
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
    const QByteArray utf8 = text.toUtf8();
    cmark_parser_feed(parser.get(), utf8.constData(), static_cast<size_t>(utf8.size()));
    std::unique_ptr<cmark_node, NodeDeleter> root(cmark_parser_finish(parser.get()));

    // Flattening keeps tables and their line numbers, so the table step can follow it. That step
    // must come before the rewriter, which handles the code blocks it makes.
    out.flattenedContainers = flattenDeepContainers(root.get(), options.maxNestingDepth);
    SourceLines source(text);
    out.tablesAsText = tablesToText(root.get(), source, options);

    TreeRewriter rewriter(out, options);
    rewriter.rewrite(root.get());

    char* html = cmark_render_html(root.get(), flags, cmark_parser_get_syntax_extensions(parser.get()));
    out.html = finishHtml(QString::fromUtf8(html), rewriter, options);
    // cmark allocates the result with malloc and leaves it to the caller; fromUtf8 has made its
    // own copy.
    free(html);
    return out;
}

} // namespace velmora::widgets
