#include "Velmora/ModelAccess/DataMigrationManager.h"

#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/Worker.h"
#include "Velmora/ModelAccess/CustomModelInstance.h"
#include "Velmora/ModelAccess/ProviderStore.h"

#include <QUrl>

#include <algorithm>
#include <cstdio>

namespace velmora::modelaccess {

namespace {

using foundation::UserDefaults;

// Reads the stored list for a migration. nullopt when there is nothing to do: no list, or one that
// does not decode (left untouched; the store starts empty with it).
std::optional<QList<CustomModelInstance>> storedList(const QString& key)
{
    UserDefaults& defaults = UserDefaults::standard();
    if (!defaults.hasStoredValue(key))
        return std::nullopt;
    const QVariant stored = defaults.object(key);
    if (stored.typeId() != QMetaType::QByteArray && stored.typeId() != QMetaType::QString)
        return std::nullopt;
    return customInstances::decode(defaults.data(key));
}

template <typename Change> void migrate(const QString& providersKey, const QString& flagKey, Change change)
{
    UserDefaults& defaults = UserDefaults::standard();
    if (defaults.boolean(flagKey))
        return;
    if (std::optional<QList<CustomModelInstance>> list = storedList(providersKey)) {
        bool changed = false;
        for (CustomModelInstance& instance : *list)
            changed = change(instance) || changed;
        if (changed)
            defaults.set(providersKey, customInstances::encode(*list));
    }
    defaults.set(flagKey, true);
}

} // namespace

DataMigrationManager& DataMigrationManager::shared()
{
    static DataMigrationManager manager;
    return manager;
}

void DataMigrationManager::migrateProviderField()
{
    migrate(providersKey, providerFieldMigrationKey, [](CustomModelInstance& instance) {
        const QString lowered = instance.provider.toLower();
        if (lowered != QLatin1String("compatible") && lowered != QLatin1String("anthropic"))
            return false;
        instance.provider = QStringLiteral("openai");
        return true;
    });
}

void DataMigrationManager::migrateBaseURLV1()
{
    migrate(providersKey, baseURLV1MigrationKey, [](CustomModelInstance& instance) {
        const std::optional<QString> rewritten = baseURLWithV1(instance.baseURL);
        if (!rewritten)
            return false;
        instance.baseURL = *rewritten;
        return true;
    });
}

std::optional<QString> DataMigrationManager::baseURLWithV1(const QString& baseURL)
{
    const QString trimmed = baseURL.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    // A plain, case-sensitive prefix test: /v1beta and /v10 count, /V1 does not.
    if (url.path(QUrl::FullyDecoded).startsWith(QLatin1String("/v1")))
        return std::nullopt;
    QString result = trimmed;
    if (result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result + QStringLiteral("/v1");
}

void DataMigrationManager::migrateLegacyTokens(security::Keychain& keychain)
{
    UserDefaults& defaults = UserDefaults::standard();
    const QString prefix = QString::fromLatin1(ProviderStore::kLegacyTokenPrefix);
    for (const QString& key : defaults.storedKeys()) {
        if (!key.startsWith(prefix) || key.size() == prefix.size())
            continue;
        const QVariant value = defaults.object(key);
        if (value.typeId() != QMetaType::QString)
            continue;
        const QString id = key.mid(prefix.size());
        const security::KeychainQuery query = ProviderStore::tokenQuery(id);
        // Nobody asked for this move: a locked keyring is left as it is (no unlock prompt at the start),
        // and the token stays in the settings until a start finds the keyring unlocked.
        const security::KeychainReadResult existing
            = keychain.read(query, security::Keychain::Unlocking::Never);
        if (existing.ok()) {
            // The keychain's token is the one in use; the clear-text copy is stale.
            defaults.remove(key);
            continue;
        }
        security::KeychainResult result = existing;
        if (existing.notFound())
            result = keychain.write(query, value.toString().toUtf8(), security::Keychain::Unlocking::Never);
        if (result.ok()) {
            defaults.remove(key);
        } else {
            std::fprintf(stderr,
                "DataMigrationManager: the token of custom instance %s stays in the settings until the "
                "keychain can take it: %s\n",
                qPrintable(id), qPrintable(result.describe()));
        }
    }
}

void runCustomInstanceMigrations()
{
    DataMigrationManager& manager = DataMigrationManager::shared();
    manager.migrateProviderField();
    manager.migrateBaseURLV1();
    // The keychain may be slow to answer: the tokens move on the keyring worker, ahead of any read of
    // them there. Until they have, the stores serve a clear-text token from the settings.
    const bool legacyInstanceTokens = std::ranges::any_of(UserDefaults::standard().storedKeys(),
        [](const QString& key) { return key.startsWith(QLatin1String(ProviderStore::kLegacyTokenPrefix)); });
    if (legacyInstanceTokens)
        foundation::runOnWorker(
            foundation::Worker::Keyring, nullptr,
            [keychain = security::Keychain::shared()] {
                DataMigrationManager::shared().migrateLegacyTokens(*keychain);
            },
            [](foundation::Outcome<void>) {});
    // The account store moves a clear-text account token into the keychain when it reads its token;
    // read it now rather than at the first gateway send, so the copy leaves the settings at start.
    if (UserDefaults::standard().hasStoredValue(QString::fromLatin1(betterauth::TokenAuth::kTokenKey)))
        betterauth::TokenAuth::loadSharedInBackground();
}

} // namespace velmora::modelaccess
