#pragma once

#include <QString>

class QTextDocument;

namespace velmora::widgets {

// The text a reader of a rendered document sees, for screen readers: headings, paragraphs and list
// items on lines of their own (a list item with its marker), a table row by row with its cells in
// reading order separated by tabs, code as its lines; no Markdown syntax, no images.
QString readableText(const QTextDocument& document);

// The same for Markdown as the Markdown view renders it, formulas given as their TeX.
QString readableMarkdownText(const QString& markdown);

} // namespace velmora::widgets
