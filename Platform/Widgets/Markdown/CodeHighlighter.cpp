#include "Platform/Widgets/Markdown/CodeHighlighter.h"

#include <QHash>
#include <QLoggingCategory>

#include <srchilite/instances.h>
#include <srchilite/langmap.h>
#include <srchilite/sourcehighlight.h>

#include <memory>
#include <mutex>
#include <sstream>

namespace velmora::widgets {

namespace {

Q_LOGGING_CATEGORY(lcHighlight, "velmora.markdown.highlight", QtWarningMsg)

// Names people write after a fence that source-highlight's own map lacks or spells otherwise.
const QHash<QString, QString>& aliases()
{
    static const QHash<QString, QString> table {
        { QStringLiteral("c++"), QStringLiteral("cpp") },
        { QStringLiteral("cplusplus"), QStringLiteral("cpp") },
        { QStringLiteral("objc"), QStringLiteral("c") },
        { QStringLiteral("objective-c"), QStringLiteral("c") },
        { QStringLiteral("rust"), QStringLiteral("rs") },
        { QStringLiteral("js"), QStringLiteral("javascript") },
        { QStringLiteral("jsx"), QStringLiteral("javascript") },
        { QStringLiteral("mjs"), QStringLiteral("javascript") },
        { QStringLiteral("node"), QStringLiteral("javascript") },
        { QStringLiteral("py"), QStringLiteral("python") },
        { QStringLiteral("python3"), QStringLiteral("python") },
        { QStringLiteral("py3"), QStringLiteral("python") },
        { QStringLiteral("rb"), QStringLiteral("ruby") },
        { QStringLiteral("golang"), QStringLiteral("go") },
        { QStringLiteral("c#"), QStringLiteral("csharp") },
        { QStringLiteral("console"), QStringLiteral("sh") },
        { QStringLiteral("shellscript"), QStringLiteral("sh") },
        { QStringLiteral("bash"), QStringLiteral("sh") },
        { QStringLiteral("shell"), QStringLiteral("sh") },
        { QStringLiteral("make"), QStringLiteral("makefile") },
        { QStringLiteral("cmd"), QStringLiteral("bat") },
        { QStringLiteral("hs"), QStringLiteral("haskell") },
        { QStringLiteral("kt"), QString() },
        { QStringLiteral("patch"), QStringLiteral("diff") },
        { QStringLiteral("jsonc"), QStringLiteral("json") },
        { QStringLiteral("svg"), QStringLiteral("xml") },
        { QStringLiteral("plaintext"), QStringLiteral("txt") },
        { QStringLiteral("text"), QStringLiteral("txt") },
    };
    return table;
}

QString escaped(const QString& code)
{
    return code.toHtmlEscaped();
}

struct Highlighter {
    srchilite::SourceHighlight engine { "html.outlang" };
    Highlighter()
    {
        engine.setGenerateEntireDoc(false);
        engine.setGenerateVersion(false);
        engine.setTabSpaces(4);
    }
};

// source-highlight keeps its language definitions in shared caches of its own. The language map
// has a lock of its own, so that finding a fence's language never waits for a long highlight.
std::mutex& highlighterMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::mutex& languageMapMutex()
{
    static std::mutex mutex;
    return mutex;
}

Highlighter& highlighter()
{
    static Highlighter instance;
    return instance;
}

// Below this length a line costs as if it were this long: the per-character work of the rules.
constexpr qsizetype kShortLine = 64;

} // namespace

QString CodeHighlighter::languageFile(const QString& fenceInfo)
{
    // The info string may carry more after the language ("python title=x.py").
    QString name = fenceInfo.trimmed().section(QLatin1Char(' '), 0, 0).toLower();
    if (name.startsWith(QLatin1Char('{')) || name.isEmpty())
        return {};
    if (const auto it = aliases().constFind(name); it != aliases().constEnd()) {
        if (it->isEmpty())
            return {};
        name = *it;
    }
    // Keep names to what a language map can hold: no paths.
    for (const QChar c : name)
        if (!(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')
                || c == QLatin1Char('+')))
            return {};
    try {
        const std::lock_guard lock(languageMapMutex());
        const std::string file = srchilite::Instances::getLangMap()->getMappedFileName(name.toStdString());
        if (file.empty() || file == "nohilite.lang")
            return {};
        return QString::fromStdString(file);
    } catch (const std::exception& e) {
        qCWarning(lcHighlight) << "language map unavailable:" << e.what();
        return {};
    }
}

qsizetype CodeHighlighter::cost(QStringView code)
{
    qsizetype total = 0;
    for (const QStringView line : code.tokenize(QLatin1Char('\n')))
        total += (line.size() + 1) * std::max(line.size() + 1, kShortLine);
    return total;
}

QString CodeHighlighter::highlight(const QString& code, const QString& fenceInfo, Budget* budget)
{
    QString body = code;
    if (body.endsWith(QLatin1Char('\n')))
        body.chop(1);
    const QString langFile = languageFile(fenceInfo);
    if (langFile.isEmpty())
        return escaped(body);
    const qsizetype needed = budget ? cost(body) : 0;
    if (budget && needed > budget->left) {
        ++budget->overBudget;
        return escaped(body);
    }
    std::unique_lock lock(highlighterMutex(), std::defer_lock);
    if (budget && !budget->wait) {
        if (!lock.try_lock()) {
            ++budget->busy;
            return escaped(body);
        }
    } else {
        lock.lock();
    }
    if (budget)
        budget->left -= needed;
    try {
        std::istringstream in(body.toStdString());
        std::ostringstream out;
        highlighter().engine.highlight(in, out, langFile.toStdString());
        lock.unlock();
        QString html = QString::fromStdString(out.str());
        // The fragment comes wrapped as <pre><tt>...</tt></pre>; the caller brings its own block.
        const qsizetype open = html.indexOf(QLatin1String("<tt>"));
        const qsizetype close = html.lastIndexOf(QLatin1String("</tt>"));
        if (open < 0 || close < open)
            return escaped(body);
        html = html.mid(open + 4, close - open - 4);
        while (html.endsWith(QLatin1Char('\n')))
            html.chop(1);
        return html;
    } catch (const std::exception& e) {
        qCWarning(lcHighlight) << "highlighting failed for" << langFile << e.what();
        return escaped(body);
    }
}

} // namespace velmora::widgets
