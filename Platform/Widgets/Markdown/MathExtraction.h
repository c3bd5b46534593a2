#pragma once

#include <QList>
#include <QString>

namespace velmora::widgets {

struct MathFormula {
    QString tex; // between the delimiters
    bool display = false;
    QString source; // as written, delimiters included: shown while the formula is typeset, or when it fails
    bool operator==(const MathFormula&) const = default;
};

struct MathExtraction {
    QString text; // the Markdown with each formula replaced by a placeholder
    QList<MathFormula> formulas;
    // Characters the scan looked at: a small multiple of the input's length whatever its shape, so
    // a run of unclosed openers costs no more than prose.
    qsizetype steps = 0;
};

namespace detail {
// Placeholders are private-use characters, removed from the input first so an answer cannot forge one.
inline constexpr char16_t kCodeMark = u'\uE000';
inline constexpr char16_t kMathMark = u'\uE001';
inline constexpr char16_t kImageMark = u'\uE003';
inline constexpr char16_t kEndMark = u'\uE002';
QString placeholder(char16_t mark, qsizetype index);

// The fence that opens a code block on this line ("```", "~~~~"), or an empty view.
QStringView fenceOf(QStringView line);
bool closesFence(QStringView line, QStringView fence);
} // namespace detail

// Finds $…$, $$…$$, \(…\) and \[…\] outside code, and takes them out of the Markdown so that the
// parser does not read their underscores and stars as emphasis. "\$" stays a dollar sign; a "$"
// followed by a blank, or one closing right before a digit, is money ("$5 and $10"). Formulas longer
// than `maxLength` stay text, and so do all after the first `maxFormulas`.
MathExtraction extractMath(const QString& markdown, qsizetype maxLength, qsizetype maxFormulas = 1000);

} // namespace velmora::widgets
