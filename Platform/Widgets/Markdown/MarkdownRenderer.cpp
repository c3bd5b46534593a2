#include "Platform/Widgets/Markdown/MarkdownRenderer.h"

#include "Platform/Widgets/Markdown/CodeHighlighter.h"

#include <QRegularExpression>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <memory>
#include <vector>

namespace velmora::widgets {

namespace {

using namespace detail;

struct ParserDeleter {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};

const char* const kExtensions[] = { "table", "strikethrough", "autolink", "tagfilter", "tasklist" };

QString literalOf(cmark_node* node)
{
    const char* s = cmark_node_get_literal(node);
    return s ? QString::fromUtf8(s) : QString();
}

cmark_node* textNode(const QString& text)
{
    cmark_node* node = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(node, text.toUtf8().constData());
    return node;
}

// A paragraph holding `text` line by line, the breaks kept.
cmark_node* literalParagraph(const QString& text)
{
    cmark_node* para = cmark_node_new(CMARK_NODE_PARAGRAPH);
    QString body = text;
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

QString restoreMath(QString text, const QList<MathFormula>& formulas)
{
    static const QRegularExpression mark(QStringLiteral("\uE001(\\d+)\uE002"));
    if (!text.contains(QChar(kMathMark)))
        return text;
    QString out;
    qsizetype last = 0;
    auto it = mark.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        const qsizetype index = m.captured(1).toLongLong();
        out += index < formulas.size() ? formulas[index].source : QString();
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

bool isRemoteOrLocal(const QString& url)
{
    return !url.trimmed().startsWith(QLatin1String("data:"), Qt::CaseInsensitive);
}

class TreeRewriter {
public:
    explicit TreeRewriter(RenderedMarkdown& out)
        : m_out(out)
    {
    }

    void rewrite(cmark_node* root)
    {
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
                cmark_node_set_literal(
                    node, restoreMath(literalOf(node), m_out.formulas).toUtf8().constData());
                break;
            case CMARK_NODE_CODE_BLOCK: {
                const char* info = cmark_node_get_fence_info(node);
                const QString code = restoreMath(literalOf(node), m_out.formulas);
                const QString body
                    = CodeHighlighter::highlight(code, info ? QString::fromUtf8(info) : QString());
                m_codeBlocks.append(body);
                cmark_node* para = cmark_node_new(CMARK_NODE_PARAGRAPH);
                cmark_node_append_child(para, textNode(placeholder(kCodeMark, m_codeBlocks.size() - 1)));
                replace(node, para);
                break;
            }
            case CMARK_NODE_IMAGE:
                rewriteImage(node);
                break;
            default:
                break;
            }
        }
    }

    const QStringList& codeBlocks() const { return m_codeBlocks; }

private:
    static void replace(cmark_node* old, cmark_node* replacement)
    {
        cmark_node_replace(old, replacement);
        cmark_node_free(old);
    }

    // Only our own resources are loaded. An image from the network or a file shows as its alt
    // text linking to its address; a data: image is kept under a name of ours.
    void rewriteImage(cmark_node* image)
    {
        const char* urlBytes = cmark_node_get_url(image);
        const QString url = urlBytes ? QString::fromUtf8(urlBytes) : QString();
        if (!isRemoteOrLocal(url)) {
            m_out.dataImages.append(url.trimmed());
            cmark_node_set_url(image,
                QStringLiteral("velmora-image:%1").arg(m_out.dataImages.size() - 1).toUtf8().constData());
            return;
        }
        cmark_node* link = cmark_node_new(CMARK_NODE_LINK);
        cmark_node_set_url(link, url.toUtf8().constData());
        if (const char* title = cmark_node_get_title(image))
            cmark_node_set_title(link, title);
        if (!cmark_node_first_child(image)) {
            cmark_node_append_child(link, textNode(url));
        } else {
            while (cmark_node* child = cmark_node_first_child(image)) {
                cmark_node_unlink(child);
                cmark_node_append_child(link, child);
            }
        }
        cmark_node_insert_before(image, textNode(QStringLiteral("🖼 ")));
        replace(image, link);
    }

    RenderedMarkdown& m_out;
    QStringList m_codeBlocks;
};

QString stripPlaceholderCharacters(const QString& markdown)
{
    QString text = markdown;
    for (const char16_t mark : { kCodeMark, kMathMark, kEndMark, kImageMark })
        text.remove(QChar(mark));
    return text;
}

QString finishHtml(QString html, const QStringList& codeBlocks, const MarkdownRenderOptions& options)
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

    static const QRegularExpression codeMark(QStringLiteral("<p>\uE000(\\d+)\uE002</p>"));
    QString out;
    qsizetype last = 0;
    auto it = codeMark.globalMatch(html);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(html).mid(last, m.capturedStart() - last);
        const qsizetype index = m.captured(1).toLongLong();
        out += QStringLiteral(
            "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"8\" bgcolor=\"%1\" "
            "style=\"border-collapse: collapse; margin-top: 4px; margin-bottom: 4px\"><tr><td>"
            "<pre style=\"white-space: pre-wrap; margin: 0\">%2</pre></td></tr></table>")
                   .arg(options.codeBackground, index < codeBlocks.size() ? codeBlocks[index] : QString());
        last = m.capturedEnd();
    }
    out += QStringView(html).mid(last);

    // A formula alone in its paragraph is a display formula: centre it.
    static const QRegularExpression lonelyMath(QStringLiteral("<p>(\uE001\\d+\uE002)</p>"));
    out.replace(lonelyMath, QStringLiteral("<p align=\"center\">\\1</p>"));
    return out;
}

} // namespace

RenderedMarkdown renderMarkdown(const QString& markdown, const MarkdownRenderOptions& options)
{
    cmark_gfm_core_extensions_ensure_registered();
    RenderedMarkdown out;
    MathExtraction math = extractMath(stripPlaceholderCharacters(markdown), options.maxFormulaLength);
    out.formulas = std::move(math.formulas);

    // Safe mode: no raw HTML and no javascript: or file: URLs in what cmark writes. Raw HTML is
    // turned into text before rendering anyway, so it shows instead of vanishing.
    const int flags = CMARK_OPT_DEFAULT | CMARK_OPT_SAFE | CMARK_OPT_VALIDATE_UTF8;
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(flags));
    for (const char* name : kExtensions) {
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
    const QByteArray utf8 = math.text.toUtf8();
    cmark_parser_feed(parser.get(), utf8.constData(), static_cast<size_t>(utf8.size()));
    std::unique_ptr<cmark_node, NodeDeleter> root(cmark_parser_finish(parser.get()));

    TreeRewriter rewriter(out);
    rewriter.rewrite(root.get());

    char* html = cmark_render_html(root.get(), flags, cmark_parser_get_syntax_extensions(parser.get()));
    out.html = finishHtml(QString::fromUtf8(html), rewriter.codeBlocks(), options);
    free(html);
    return out;
}

} // namespace velmora::widgets
