#include "Platform/Widgets/Markdown/MathExtraction.h"

namespace velmora::widgets {

namespace detail {

QString placeholder(char16_t mark, qsizetype index)
{
    return QChar(mark) + QString::number(index) + QChar(kEndMark);
}

} // namespace detail

namespace {

class Scanner {
public:
    Scanner(qsizetype maxLength, MathExtraction& out)
        : m_maxLength(maxLength)
        , m_out(out)
    {
    }

    // A run of lines outside fenced code.
    void scan(QStringView s)
    {
        qsizetype i = 0;
        const qsizetype n = s.size();
        while (i < n) {
            const QChar c = s[i];
            if (c == QLatin1Char('\\') && i + 1 < n) {
                const QChar next = s[i + 1];
                if (next == QLatin1Char('[') || next == QLatin1Char('(')) {
                    const QString close
                        = next == QLatin1Char('[') ? QStringLiteral("\\]") : QStringLiteral("\\)");
                    const qsizetype end = s.indexOf(close, i + 2);
                    if (end > i + 2
                        && (next == QLatin1Char('[')
                            || !s.mid(i + 2, end - i - 2).contains(QLatin1String("\n\n")))
                        && take(s.mid(i + 2, end - i - 2), next == QLatin1Char('['), s.mid(i, end + 2 - i))) {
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
                const qsizetype close = findBacktickRun(s, i + run, run);
                const qsizetype end = close < 0 ? i + run : close + run;
                m_out.text += s.mid(i, end - i);
                i = end;
                continue;
            }
            if (c == QLatin1Char('$')) {
                if (i + 1 < n && s[i + 1] == QLatin1Char('$')) {
                    const qsizetype end = s.indexOf(QLatin1String("$$"), i + 2);
                    if (end > i + 2 && !s.mid(i + 2, end - i - 2).trimmed().isEmpty()
                        && take(s.mid(i + 2, end - i - 2), true, s.mid(i, end + 2 - i))) {
                        i = end + 2;
                        continue;
                    }
                    m_out.text += QLatin1String("$$");
                    i += 2;
                    continue;
                }
                const qsizetype end = closingDollar(s, i);
                if (end > 0 && take(s.mid(i + 1, end - i - 1), false, s.mid(i, end + 1 - i))) {
                    i = end + 1;
                    continue;
                }
            }
            m_out.text += c;
            ++i;
        }
    }

private:
    static qsizetype findBacktickRun(QStringView s, qsizetype from, qsizetype run)
    {
        qsizetype i = from;
        while (i < s.size()) {
            if (s[i] != QLatin1Char('`')) {
                ++i;
                continue;
            }
            qsizetype len = 0;
            while (i + len < s.size() && s[i + len] == QLatin1Char('`'))
                ++len;
            if (len == run)
                return i;
            i += len;
        }
        return -1;
    }

    // The "$" that closes an inline formula opened at `open`, or -1: the opening one must not be
    // followed by a blank, the closing one must not follow a blank nor precede a digit, and an
    // inline formula stays on one line.
    static qsizetype closingDollar(QStringView s, qsizetype open)
    {
        if (open + 1 >= s.size() || s[open + 1].isSpace())
            return -1;
        for (qsizetype j = open + 1; j < s.size(); ++j) {
            const QChar c = s[j];
            if (c == QLatin1Char('\n'))
                return -1;
            if (c == QLatin1Char('\\')) {
                ++j;
                continue;
            }
            if (c != QLatin1Char('$'))
                continue;
            if (s[j - 1].isSpace())
                continue;
            if (j + 1 < s.size() && s[j + 1].isDigit())
                return -1;
            return j;
        }
        return -1;
    }

    bool take(QStringView tex, bool display, QStringView source)
    {
        const QString trimmed = tex.trimmed().toString();
        if (trimmed.isEmpty() || trimmed.size() > m_maxLength)
            return false;
        m_out.text += detail::placeholder(detail::kMathMark, m_out.formulas.size());
        m_out.formulas.append({ trimmed, display, source.toString() });
        return true;
    }

    qsizetype m_maxLength;
    MathExtraction& m_out;
};

// The fence that opens a code block on this line ("```", "~~~~"), or an empty view.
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

} // namespace

MathExtraction extractMath(const QString& markdown, qsizetype maxLength)
{
    MathExtraction out;
    out.text.reserve(markdown.size());
    Scanner scanner(maxLength, out);
    const QStringView all(markdown);
    qsizetype chunkStart = 0;
    qsizetype pos = 0;
    QStringView openFence;
    while (pos < all.size()) {
        qsizetype eol = all.indexOf(QLatin1Char('\n'), pos);
        const qsizetype next = eol < 0 ? all.size() : eol + 1;
        const QStringView line = all.mid(pos, (eol < 0 ? all.size() : eol) - pos);
        if (openFence.isEmpty()) {
            const QStringView fence = fenceOf(line);
            if (!fence.isEmpty()) {
                scanner.scan(all.mid(chunkStart, pos - chunkStart));
                openFence = fence;
                chunkStart = pos;
            }
        } else if (closesFence(line, openFence)) {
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
