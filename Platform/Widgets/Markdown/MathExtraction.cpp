#include "Platform/Widgets/Markdown/MathExtraction.h"

#include <QHash>

#include <algorithm>

namespace velmora::widgets {

namespace detail {

QString placeholder(char16_t mark, qsizetype index)
{
    return QChar(mark) + QString::number(index) + QChar(kEndMark);
}

QStringView fenceOf(QStringView line)
{
    qsizetype indent = 0;
    while (indent < line.size() && indent < 4 && line[indent] == QLatin1Char(' '))
        ++indent;
    if (indent > 3 || indent >= line.size())
        return {};
    const QChar mark = line[indent];
    if (mark != QLatin1Char('`') && mark != QLatin1Char('~'))
        return {};
    qsizetype len = 0;
    while (indent + len < line.size() && line[indent + len] == mark)
        ++len;
    if (len < 3)
        return {};
    // A backtick fence's info string holds no backtick.
    if (mark == QLatin1Char('`') && line.mid(indent + len).contains(QLatin1Char('`')))
        return {};
    return line.mid(indent, len);
}

bool closesFence(QStringView line, QStringView fence)
{
    const QStringView found = fenceOf(line);
    return !found.isEmpty() && found[0] == fence[0] && found.size() >= fence.size()
        && line.trimmed().size() == found.size();
}

} // namespace detail

namespace {

// Blanks around a formula do not count towards its cap, up to this many.
constexpr qsizetype kBlankSlack = 64;

// The first place of a needle at or after a position, for positions that only grow. An answer is
// searched from where the last search started: while that found match lies ahead, it is still the
// first one, so each character is looked at about once however many openers ask.
class ForwardSearch {
public:
    ForwardSearch(QStringView text, QStringView needle, qsizetype& steps)
        : m_text(text)
        , m_needle(needle)
        , m_steps(steps)
    {
    }

    qsizetype next(qsizetype from)
    {
        if (m_searched && from >= m_from && (m_found < 0 || m_found >= from))
            return m_found;
        m_searched = true;
        m_from = from;
        m_found = m_text.indexOf(m_needle, from);
        m_steps += (m_found < 0 ? m_text.size() : m_found + m_needle.size()) - from;
        return m_found;
    }

private:
    QStringView m_text;
    QStringView m_needle;
    qsizetype& m_steps;
    bool m_searched = false;
    qsizetype m_from = 0;
    qsizetype m_found = -1;
};

// The "$" that closes an inline formula whose first character is at `from`, or -1: the closing one
// must not follow a blank nor precede a digit, and an inline formula stays on one line. The scan
// stops at the first newline or eligible "$"; that stop is the answer for every later opener before
// it, since an opener's own "$" is neither.
class DollarClose {
public:
    DollarClose(QStringView text, qsizetype& steps)
        : m_text(text)
        , m_steps(steps)
    {
    }

    qsizetype next(qsizetype from)
    {
        if (m_searched && from >= m_from && from <= m_stop)
            return m_result;
        m_searched = true;
        m_from = from;
        const qsizetype n = m_text.size();
        qsizetype j = from;
        m_stop = n;
        m_result = -1;
        for (; j < n; ++j) {
            const QChar c = m_text[j];
            if (c == QLatin1Char('\n')) {
                m_stop = j;
                break;
            }
            if (c == QLatin1Char('\\')) {
                ++j;
                continue;
            }
            if (c != QLatin1Char('$') || m_text[j - 1].isSpace())
                continue;
            m_stop = j;
            m_result = j + 1 < n && m_text[j + 1].isDigit() ? -1 : j;
            break;
        }
        m_steps += std::min(j, n) - from + 1;
        return m_result;
    }

private:
    QStringView m_text;
    qsizetype& m_steps;
    bool m_searched = false;
    qsizetype m_from = 0;
    qsizetype m_stop = 0;
    qsizetype m_result = -1;
};

// The runs of backticks by length, so that finding the run that closes a code span is a look-up
// rather than a walk to the end of the text for each opener.
class BacktickRuns {
public:
    BacktickRuns(QStringView text, qsizetype& steps)
        : m_text(text)
        , m_steps(steps)
    {
    }

    // The start of the first run of exactly `length` backticks at or after `from`, or -1.
    qsizetype next(qsizetype from, qsizetype length)
    {
        if (!m_indexed)
            index();
        const auto it = m_runs.constFind(length);
        if (it == m_runs.constEnd())
            return -1;
        const auto found = std::lower_bound(it->cbegin(), it->cend(), from);
        return found == it->cend() ? -1 : *found;
    }

private:
    void index()
    {
        m_indexed = true;
        const qsizetype n = m_text.size();
        for (qsizetype i = 0; i < n;) {
            if (m_text[i] != QLatin1Char('`')) {
                ++i;
                continue;
            }
            qsizetype len = 0;
            while (i + len < n && m_text[i + len] == QLatin1Char('`'))
                ++len;
            m_runs[len].append(i);
            i += len;
        }
        m_steps += n;
    }

    QStringView m_text;
    qsizetype& m_steps;
    bool m_indexed = false;
    QHash<qsizetype, QList<qsizetype>> m_runs;
};

class Scanner {
public:
    Scanner(qsizetype maxLength, qsizetype maxFormulas, MathExtraction& out)
        : m_maxLength(maxLength)
        , m_maxFormulas(maxFormulas)
        , m_out(out)
    {
    }

    // A run of lines outside fenced code.
    void scan(QStringView s)
    {
        qsizetype& steps = m_out.steps;
        ForwardSearch closeBracket(s, u"\\]", steps);
        ForwardSearch closeParen(s, u"\\)", steps);
        ForwardSearch closeDollars(s, u"$$", steps);
        ForwardSearch blankLine(s, u"\n\n", steps);
        DollarClose closeDollar(s, steps);
        BacktickRuns backticks(s, steps);
        const qsizetype maxSpan = m_maxLength + kBlankSlack;
        qsizetype i = 0;
        const qsizetype n = s.size();
        while (i < n) {
            ++steps;
            const QChar c = s[i];
            if (c == QLatin1Char('\\') && i + 1 < n) {
                const QChar next = s[i + 1];
                if ((next == QLatin1Char('[') || next == QLatin1Char('(')) && canTake()) {
                    const bool display = next == QLatin1Char('[');
                    const qsizetype end = (display ? closeBracket : closeParen).next(i + 2);
                    const qsizetype blank = display || end < 0 ? -1 : blankLine.next(i + 2);
                    if (end > i + 2 && end - (i + 2) <= maxSpan && (blank < 0 || blank + 2 > end)
                        && take(s.mid(i + 2, end - i - 2), display, s.mid(i, end + 2 - i))) {
                        i = end + 2;
                        continue;
                    }
                }
                // Any other escape, "\$" included, is the parser's.
                m_out.text += c;
                m_out.text += next;
                i += 2;
                continue;
            }
            if (c == QLatin1Char('`')) {
                qsizetype run = 0;
                while (i + run < n && s[i + run] == QLatin1Char('`'))
                    ++run;
                steps += run;
                const qsizetype close = backticks.next(i + run, run);
                const qsizetype end = close < 0 ? i + run : close + run;
                m_out.text += s.mid(i, end - i);
                i = end;
                continue;
            }
            if (c == QLatin1Char('$')) {
                if (i + 1 < n && s[i + 1] == QLatin1Char('$')) {
                    const qsizetype end = canTake() ? closeDollars.next(i + 2) : -1;
                    if (end > i + 2 && end - (i + 2) <= maxSpan
                        && take(s.mid(i + 2, end - i - 2), true, s.mid(i, end + 2 - i))) {
                        i = end + 2;
                        continue;
                    }
                    m_out.text += QLatin1String("$$");
                    i += 2;
                    continue;
                }
                // The opening "$" must not be followed by a blank.
                const qsizetype end
                    = canTake() && i + 1 < n && !s[i + 1].isSpace() ? closeDollar.next(i + 1) : -1;
                if (end > 0 && end - (i + 1) <= maxSpan
                    && take(s.mid(i + 1, end - i - 1), false, s.mid(i, end + 1 - i))) {
                    i = end + 1;
                    continue;
                }
            }
            m_out.text += c;
            ++i;
        }
    }

private:
    bool canTake() const { return m_out.formulas.size() < m_maxFormulas; }

    bool take(QStringView tex, bool display, QStringView source)
    {
        m_out.steps += tex.size();
        const QStringView trimmed = tex.trimmed();
        if (trimmed.isEmpty() || trimmed.size() > m_maxLength)
            return false;
        m_out.text += detail::placeholder(detail::kMathMark, m_out.formulas.size());
        m_out.formulas.append({ trimmed.toString(), display, source.toString() });
        return true;
    }

    qsizetype m_maxLength;
    qsizetype m_maxFormulas;
    MathExtraction& m_out;
};

} // namespace

MathExtraction extractMath(const QString& markdown, qsizetype maxLength, qsizetype maxFormulas)
{
    MathExtraction out;
    out.text.reserve(markdown.size());
    Scanner scanner(maxLength, maxFormulas, out);
    const QStringView all(markdown);
    qsizetype chunkStart = 0;
    qsizetype pos = 0;
    QStringView openFence;
    while (pos < all.size()) {
        qsizetype eol = all.indexOf(QLatin1Char('\n'), pos);
        const qsizetype next = eol < 0 ? all.size() : eol + 1;
        const QStringView line = all.mid(pos, (eol < 0 ? all.size() : eol) - pos);
        out.steps += line.size() + 1;
        if (openFence.isEmpty()) {
            const QStringView fence = detail::fenceOf(line);
            if (!fence.isEmpty()) {
                scanner.scan(all.mid(chunkStart, pos - chunkStart));
                openFence = fence;
                chunkStart = pos;
            }
        } else if (detail::closesFence(line, openFence)) {
            out.text += all.mid(chunkStart, next - chunkStart);
            openFence = {};
            chunkStart = next;
        }
        pos = next;
    }
    if (openFence.isEmpty())
        scanner.scan(all.mid(chunkStart));
    else
        out.text += all.mid(chunkStart);
    return out;
}

} // namespace velmora::widgets
