#include "Platform/Widgets/Markdown/CodeHighlighter.h"

#include "Platform/Foundation/Plugins.h"
#include "Platform/Plugins/SourceHighlighter.h"

#include <QHash>
#include <QLoggingCategory>

#include <mutex>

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

// source-highlight comes with the first code block of a language it knows, not with the program.
// Without it, code shows as plain text.
plugins::SourceHighlighter* highlighter()
{
    static plugins::SourceHighlighter* const instance = [] {
        QString whyNot;
        auto* loaded = foundation::Plugins::load<plugins::SourceHighlighter>(
            plugins::kSourceHighlighterPlugin, &whyNot);
        if (!loaded)
            qCWarning(lcHighlight).noquote() << "no code highlighting; code shows as plain text:" << whyNot;
        return loaded;
    }();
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
    plugins::SourceHighlighter* engine = highlighter();
    if (!engine)
        return {};
    const std::lock_guard lock(languageMapMutex());
    QString error;
    const std::optional<QString> file = engine->languageFile(name, &error);
    if (!file) {
        qCWarning(lcHighlight) << "language map unavailable:" << error;
        return {};
    }
    if (file->isEmpty() || *file == QLatin1String("nohilite.lang"))
        return {};
    return *file;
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
    QString error;
    const std::optional<QString> highlighted = highlighter()->highlight(body, langFile, &error);
    lock.unlock();
    if (!highlighted) {
        qCWarning(lcHighlight) << "highlighting failed for" << langFile << error;
        return escaped(body);
    }
    // The fragment comes wrapped as <pre><tt>...</tt></pre>; the caller brings its own block.
    const qsizetype open = highlighted->indexOf(QLatin1String("<tt>"));
    const qsizetype close = highlighted->lastIndexOf(QLatin1String("</tt>"));
    if (open < 0 || close < open)
        return escaped(body);
    QString html = highlighted->mid(open + 4, close - open - 4);
    while (html.endsWith(QLatin1Char('\n')))
        html.chop(1);
    return html;
}

} // namespace velmora::widgets
