#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <mutex>

class QTranslator;

namespace velmora::foundation {

// Resolves the program's localization keys from the string tables shipped in
// Resources/strings/<module>.<language>.json ("en" and "zh-Hans"). A key can be any text,
// Chinese source texts included; a key that no table knows shows as itself.
class Localizer {
public:
    static Localizer& shared();

    // Languages with a shipped table, the development language "en" first.
    QStringList availableLocalizations() const;

    // The first of the user's languages (QLocale::uiLanguages) with a shipped table, else "en".
    QString preferredLocalization() const;

    QString localized(const QString& key) const;
    QString localized(const QString& key, const QString& language) const;

    // Looks up the key and substitutes printf-style parameters: %@ %s (text), %d %ld %lld %i
    // (integer), %f (number), positional forms such as %1$@, and %% for a percent sign.
    QString format(const QString& key, const QVariantList& args) const;

    static QString substitute(const QString& pattern, const QVariantList& args);

    // Tests choose the user's languages; an empty list goes back to the system's.
    void setPreferredLanguagesForTesting(const QStringList& languages);

private:
    Localizer();
    const QHash<QString, QString>* table(const QString& language) const;
    QString tableFor(const QString& userLanguage) const;

    QHash<QString, QHash<QString, QString>> m_tables;
    mutable std::mutex m_mutex;
    QStringList m_languagesOverride;
};

// Qt's own translation of its messages (qtbase: the network's, the files' and the dialogs' texts) for
// `language`, one of the string tables' languages, installed in the application for as long as the
// returned object lives, so that a system message inside one of our lines speaks the line's language.
// Null for English, Qt's own language, and when the translation is not installed (`missing` then
// names the file looked for). A small file, mapped rather than read: cheap enough for the start.
// Main thread, once the application object exists.
std::unique_ptr<QTranslator> installToolkitTranslation(const QString& language, QString* missing = nullptr);

inline QString L(const QString& key)
{
    return Localizer::shared().localized(key);
}
inline QString LF(const QString& key, const QVariantList& args)
{
    return Localizer::shared().format(key, args);
}

} // namespace velmora::foundation
