#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <mutex>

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

inline QString L(const QString& key)
{
    return Localizer::shared().localized(key);
}
inline QString LF(const QString& key, const QVariantList& args)
{
    return Localizer::shared().format(key, args);
}

} // namespace velmora::foundation
