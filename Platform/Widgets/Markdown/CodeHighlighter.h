#pragma once

#include <QString>

namespace velmora::widgets {

// Highlighted HTML of fenced code, through GNU source-highlight. Main thread only.
class CodeHighlighter {
public:
    // The source-highlight language file for a fence's info string ("c++", "rust", "py"), or an
    // empty text when it has none (TypeScript, YAML, TOML, ...): such code is shown as plain text.
    static QString languageFile(const QString& fenceInfo);

    // The body of a <pre> element: the code with <font>/<b>/<i> markup, or escaped plain text when
    // the language is unknown or highlighting fails. No trailing line break.
    static QString highlight(const QString& code, const QString& fenceInfo);
};

} // namespace velmora::widgets
