#pragma once

#include "Platform/Widgets/Markdown/MathExtraction.h"

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

namespace velmora::widgets {

// Markdown turned into HTML that QTextDocument can show, with nothing of the answer interpreted as
// HTML: raw HTML shows as the text it is. Formulas stay as placeholders for the document to fill
// (typeset image or TeX text); `data:` images are referred to as "velmora-image:N".
//
// Every step is bounded by the answer's length whatever its shape, and so is what it makes for the
// document: nesting, table cells, highlighting work, formulas and image pixels are capped, and what
// passes a cap is shown as the text it was written as. Safe on any thread.
struct RenderedMarkdown {
    QString html;
    QList<MathFormula> formulas;
    QList<QImage> images; // the data: images by their N, drawn within the pixel caps
    qsizetype imagePixels = 0; // drawn for them

    // An immediate render left work (code to highlight, images to draw) for a full one.
    bool deferred = false;

    // What the caps changed (the log and tests).
    int flattenedContainers = 0; // lists and quotes past the nesting cap, their content kept
    int tablesAsText = 0;
    int plainCodeBlocks = 0; // code in a known language left plain by the highlighting budget
    int refusedImages = 0; // shown as their description
};

struct MarkdownRenderOptions {
    qsizetype maxFormulaLength = 2000;
    qsizetype maxFormulas = 1000;
    int maxNestingDepth = 16; // lists and quotes
    qsizetype maxTableCells = 1000; // for the whole answer
    int maxTableColumns = 32;
    // For all code of the answer, in CodeHighlighter::cost units: about a second of work at worst.
    qsizetype highlightBudget = 4 * 1024 * 1024;
    // A render on the UI thread: it never waits for the highlighter and draws no images. What it
    // leaves out for that, or for its smaller budget, makes it deferred.
    bool immediate = false;
    qsizetype maxImagePixels = 8 * 1024 * 1024; // for all images of the answer
    QString codeBackground = QStringLiteral("#f3f4f6");
    QString tableBorder = QStringLiteral("#c8c8cc");
};

RenderedMarkdown renderMarkdown(const QString& markdown, const MarkdownRenderOptions& options = {});

namespace detail {
// Text that no line breaking has to search far for a break in: a zero-width space after every
// `maxRun` characters without a blank (HTML tags and entities are not counted). Text layout goes
// back over such a run for every line it fills, which made a line of 40,000 quotes take minutes.
QString breakLongRuns(const QString& html, qsizetype maxRun, bool isHtml);
inline constexpr qsizetype kMaxUnbrokenRun = 1024;
} // namespace detail

} // namespace velmora::widgets
