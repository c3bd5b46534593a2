#pragma once

#include <QString>

namespace velmora::widgets {

// Highlighted HTML of fenced code, through GNU source-highlight. Safe on any thread: one highlight
// runs at a time.
class CodeHighlighter {
public:
    // The source-highlight language file for a fence's info string ("c++", "rust", "py"), or an
    // empty text when it has none (TypeScript, YAML, TOML, ...): such code is shown as plain text.
    static QString languageFile(const QString& fenceInfo);

    // What highlighting `code` may cost, in units of at most about a quarter of a microsecond. Some
    // languages' rules go back over the rest of a line for each character that opens a string or a
    // comment, so a line costs the square of its length; short lines cost their length.
    static qsizetype cost(QStringView code);

    // What a caller lets highlighting spend, and what it left plain because of that.
    struct Budget {
        qsizetype left = 0; // in cost() units
        bool wait = true; // false: never wait for another thread's highlight
        int overBudget = 0; // blocks left plain because they cost more than was left
        int busy = 0; // blocks left plain because the highlighter was busy
    };

    // The body of a <pre> element: the code with <font>/<b>/<i> markup, or escaped plain text when
    // the language is unknown, highlighting fails, or `budget` does not allow it (what is spent is
    // taken from it; null: no limit). No trailing line break.
    static QString highlight(const QString& code, const QString& fenceInfo, Budget* budget = nullptr);
};

} // namespace velmora::widgets
