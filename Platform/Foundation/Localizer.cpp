/*
 * Loads JSON string tables from the program's resources and turns keys into text in the user's
 * language. The constructor fills one hash per language; lookups then match a language tag to a
 * table, try that table, then English, and finally hand back the key itself. Formatting runs the
 * found text through a small printf-like substitution. The mutex guards the language override, not
 * the tables. Qt's own texts come from a separate translator, installed by the free function at
 * the end.
 */
#include "Platform/Foundation/Localizer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace velmora::foundation {

namespace {
constexpr const char* kTablesDir = ":/velmora/strings";
const QString kDevelopmentLanguage = QStringLiteral("en");
} // namespace

Localizer& Localizer::shared()
{
    static Localizer localizer;
    return localizer;
}

Localizer::Localizer()
{
    const QDir dir(QString::fromLatin1(kTablesDir));
    const QStringList files = dir.entryList({ QStringLiteral("*.json") }, QDir::Files, QDir::Name);
    for (const QString& fileName : files) {
        // <module>.<language>.json
        const QStringList parts = fileName.split(QLatin1Char('.'));
        // A name such as "app.zh-Hans.json" gives three parts; one with another dot in it is
        // passed over.
        if (parts.size() != 3)
            continue;
        const QString language = parts.at(1);
        QFile file(dir.filePath(fileName));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        // The last argument turns exceptions off, so bad JSON comes back as a discarded value and
        // costs that one table, not the start of the program.
        const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            std::fprintf(stderr, "Localizer: string table %s is not a JSON object\n", qPrintable(fileName));
            continue;
        }
        // Files of one language share a hash. They are read in name order and insert replaces, so
        // for a key found in two of them the later file wins.
        QHash<QString, QString>& table = m_tables[language];
        for (auto it = json.begin(); it != json.end(); ++it) {
            if (it.value().is_string())
                table.insert(
                    QString::fromStdString(it.key()), QString::fromStdString(it.value().get<std::string>()));
        }
    }
}

QStringList Localizer::availableLocalizations() const
{
    QStringList languages = m_tables.keys();
    languages.sort();
    // English is taken out and put first, so it is listed once, and even when no English table was
    // loaded.
    languages.removeAll(kDevelopmentLanguage);
    languages.prepend(kDevelopmentLanguage);
    return languages;
}

QString Localizer::tableFor(const QString& userLanguage) const
{
    // "zh-Hans-CN", "zh_CN", "zh-TW" and "zh" all read the Chinese table we ship; "en-GB" the
    // English one. Match the whole tag first, then the language part.
    const QString tag = QString(userLanguage).replace(QLatin1Char('_'), QLatin1Char('-'));
    for (const QString& available : m_tables.keys()) {
        if (available.compare(tag, Qt::CaseInsensitive) == 0)
            return available;
    }
    const QString language = tag.section(QLatin1Char('-'), 0, 0);
    // The sorted list makes the choice repeatable when several tables share a language part: with
    // "pt-BR" and "pt-PT" loaded, a plain "pt" gets "pt-BR".
    for (const QString& available : availableLocalizations()) {
        if (available.section(QLatin1Char('-'), 0, 0).compare(language, Qt::CaseInsensitive) == 0)
            return available;
    }
    return {};
}

QString Localizer::preferredLocalization() const
{
    // The override is copied under the lock, so the system query and the matching below run
    // without holding it. An empty override means the system's languages.
    QStringList languages;
    {
        std::lock_guard lock(m_mutex);
        languages = m_languagesOverride;
    }
    if (languages.isEmpty())
        languages = QLocale::system().uiLanguages();
    // The user's order decides: with German and English tables, "fr-FR, de-DE" gives "de", since
    // French matches nothing.
    for (const QString& language : languages) {
        const QString table = tableFor(language);
        if (!table.isEmpty())
            return table;
    }
    return kDevelopmentLanguage;
}

void Localizer::setPreferredLanguagesForTesting(const QStringList& languages)
{
    std::lock_guard lock(m_mutex);
    m_languagesOverride = languages;
}

// The pointer leads into m_tables, so it holds only as long as that hash is not changed.
const QHash<QString, QString>* Localizer::table(const QString& language) const
{
    auto it = m_tables.constFind(language);
    return it == m_tables.constEnd() ? nullptr : &it.value();
}

QString Localizer::localized(const QString& key) const
{
    return localized(key, preferredLocalization());
}

QString Localizer::localized(const QString& key, const QString& language) const
{
    const QString resolved = tableFor(language);
    // When no table matched, resolved is empty, table() answers nullptr for it and the loop moves
    // on to English.
    for (const QString& candidate : { resolved, kDevelopmentLanguage }) {
        if (const auto* t = table(candidate)) {
            if (auto it = t->constFind(key); it != t->constEnd())
                return it.value();
        }
    }
    return key;
}

QString Localizer::format(const QString& key, const QVariantList& args) const
{
    return substitute(localized(key), args);
}

// Copies the pattern and replaces each placeholder it understands: "%2$@ of %1$d" with the
// arguments 5 and "files" gives "files of 5". Inserted text is not scanned again, so a percent
// sign inside an argument stays as it is.
QString Localizer::substitute(const QString& pattern, const QVariantList& args)
{
    QString out;
    out.reserve(pattern.size() + 16);
    // Counts placeholders without a position; positioned ones do not advance it, so in "%2$@ %@"
    // the second one reads the first argument.
    qsizetype next = 0;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c != QLatin1Char('%') || i + 1 >= pattern.size()) {
            out.append(c);
            continue;
        }
        qsizetype j = i + 1;
        if (pattern.at(j) == QLatin1Char('%')) {
            out.append(QLatin1Char('%'));
            i = j;
            continue;
        }
        // Optional position "N$".
        qsizetype index = -1;
        qsizetype k = j;
        while (k < pattern.size() && pattern.at(k).isDigit())
            ++k;
        // Digits count as a position only when "$" follows; otherwise j stays on the first digit,
        // which is no conversion, and "%5d" is copied as it stands.
        if (k > j && k < pattern.size() && pattern.at(k) == QLatin1Char('$')) {
            index = pattern.mid(j, k - j).toLongLong() - 1;
            j = k + 1;
        }
        // Precision such as ".2".
        int precision = -1;
        if (j < pattern.size() && pattern.at(j) == QLatin1Char('.')) {
            qsizetype p = j + 1;
            while (p < pattern.size() && pattern.at(p).isDigit())
                ++p;
            precision = pattern.mid(j + 1, p - j - 1).toInt();
            j = p;
        }
        // Length modifiers carry no meaning here because the arguments are QVariants: "%lld" reads
        // like "%d".
        while (j < pattern.size() && (pattern.at(j) == QLatin1Char('l') || pattern.at(j) == QLatin1Char('h')))
            ++j;
        // The pattern ended inside a placeholder, so its beginning is kept as text: "Saved %1$"
        // comes out unchanged.
        if (j >= pattern.size()) {
            out.append(pattern.mid(i));
            break;
        }
        const QChar conversion = pattern.at(j);
        static const QString kConversions = QStringLiteral("@sdiuf");
        // Just the percent sign is written and i stays on it, so the following characters are
        // copied by the next rounds and no argument is used up: "5% off" survives whole.
        if (!kConversions.contains(conversion)) {
            out.append(c);
            continue;
        }
        if (index < 0)
            index = next++;
        // A missing argument becomes an invalid QVariant, which prints as 0 for the number
        // conversions and as nothing for "%@".
        const QVariant arg = index < args.size() ? args.at(index) : QVariant();
        if (conversion == QLatin1Char('f'))
            out.append(QString::number(arg.toDouble(), 'f', precision < 0 ? 6 : precision));
        else if (conversion == QLatin1Char('d') || conversion == QLatin1Char('i')
            || conversion == QLatin1Char('u'))
            out.append(QString::number(arg.toLongLong()));
        else
            out.append(arg.toString());
        i = j;
    }
    return out;
}

// The caller must keep the returned translator, as its destructor takes it out of the application
// again. Null with `missing` empty means there was nothing to install; null with a path in it
// means the file could not be loaded.
std::unique_ptr<QTranslator> installToolkitTranslation(const QString& language, QString* missing)
{
    if (missing)
        missing->clear();
    if (language.isEmpty() || language == QLatin1String("en") || !QCoreApplication::instance())
        return nullptr;
    // Qt names its files by locale ("qtbase_zh_CN"); a table's language ("zh-Hans") is a locale's
    // language and script.
    const QString name = QStringLiteral("qtbase_") + QLocale(language).name();
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto translator = std::make_unique<QTranslator>();
    // QTranslator also tries shorter names, cutting at underscores, so "qtbase_de_DE" finds
    // qtbase_de.qm.
    if (!translator->load(name, folder)) {
        if (missing)
            *missing = QDir(folder).filePath(name + QStringLiteral(".qm"));
        return nullptr;
    }
    QCoreApplication::installTranslator(translator.get());
    return translator;
}

} // namespace velmora::foundation
