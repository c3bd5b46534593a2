#pragma once

#include "Platform/Security/Keychain.h"

#include <QString>

#include <memory>
#include <optional>

namespace velmora::modelaccess {

// One-time rewrites of the stored custom model instances, each guarded by its own dated flag in the
// settings. They work on the stored list directly, so they run at launch before anything creates
// ProviderStore::shared() (which reads the list only once and would write an old one back).
class DataMigrationManager {
public:
    const QString providersKey = QStringLiteral("custom.providers");
    const QString providerFieldMigrationKey
        = QStringLiteral("custom.providers.migratedProviderField.2025-10-25");
    const QString baseURLV1MigrationKey = QStringLiteral("custom.providers.migratedBaseURLv1.2025-10-25");

    static DataMigrationManager& shared();

    // "compatible" and "anthropic" (any letter case) become "openai".
    void migrateProviderField();
    // Appends "/v1" to every stored base URL whose path does not begin with it.
    void migrateBaseURLV1();
    // Moves every clear-text token an earlier version left in the settings ("custom.providers.token."
    // followed by an instance id) into the keychain and removes it from the settings. Runs at every
    // launch: a value the keychain could not take is tried again next time.
    void migrateLegacyTokens(security::Keychain& keychain);

    // The base URL after the "/v1" rewrite, or nullopt when it stays as it is.
    static std::optional<QString> baseURLWithV1(const QString& baseURL);
};

// The launch step: the provider-field migration, then the base-URL migration, then the move of
// clear-text tokens into the keychain.
void runCustomInstanceMigrations();

} // namespace velmora::modelaccess
