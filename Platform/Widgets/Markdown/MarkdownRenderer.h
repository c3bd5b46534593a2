#pragma once

#include "Platform/Widgets/Markdown/MathExtraction.h"

#include <QString>
#include <QStringList>

namespace velmora::widgets {

// Markdown turned into HTML that QTextDocument can show, with nothing of the answer interpreted as
// HTML: raw HTML shows as the text it is. Formulas stay as placeholders for the document to fill
// (typeset image or TeX text); `data:` images are referred to as "velmora-image:N".
struct RenderedMarkdown {
    QString html;
    QList<MathFormula> formulas;
    QStringList dataImages; // the data: URLs, in the order of their N
};

struct MarkdownRenderOptions {
    qsizetype maxFormulaLength = 2000;
    QString codeBackground = QStringLiteral("#f3f4f6");
    QString tableBorder = QStringLiteral("#c8c8cc");
};

RenderedMarkdown renderMarkdown(const QString& markdown, const MarkdownRenderOptions& options = {});

} // namespace velmora::widgets
