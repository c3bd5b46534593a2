#include "Velmora/ModelAccess/ProviderStore.h"

#include "Platform/Foundation/UserDefaults.h"

#include <QDateTime>

#include <cstdio>
#include <mutex>

namespace velmora::modelaccess {

namespace {

using foundation::UserDefaults;

ProviderStore*& sharedSlot()
{
    static ProviderStore* store = nullptr;
    return store;
}

QString legacyTokenKey(const QString& id)
{
    return QString::fromLatin1(ProviderStore::kLegacyTokenPrefix) + id;
}

std::mutex sharedMutex;

} // namespace

ProviderStore& ProviderStore::shared()
{
    std::lock_guard lock(sharedMutex);
    if (!sharedSlot())
        sharedSlot() = new ProviderStore;
    return *sharedSlot();
}

void ProviderStore::resetSharedForTesting()
{
    std::lock_guard lock(sharedMutex);
    delete sharedSlot();
    sharedSlot() = nullptr;
}

ProviderStore::ProviderStore(std::shared_ptr<security::Keychain> keychain, QObject* parent)
    : QObject(parent)
    , m_keychain(std::move(keychain))
{
    load();
}

security::KeychainQuery ProviderStore::tokenQuery(const QString& id)
{
    return { QString::fromLatin1(kTokenService), id, std::nullopt };
}

void ProviderStore::load()
{
    UserDefaults& defaults = UserDefaults::standard();
    if (!defaults.hasStoredValue(key()))
        return;
    const QVariant stored = defaults.object(key());
    std::optional<QList<CustomModelInstance>> decoded;
    if (stored.typeId() == QMetaType::QByteArray || stored.typeId() == QMetaType::QString)
        decoded = customInstances::decode(defaults.data(key()));
    if (!decoded) {
        // Start empty, as if nothing were stored, but keep what is there until the list changes.
        m_unreadableStored = stored;
        return;
    }
    setProviders(*decoded);
}

void ProviderStore::setProviders(const QList<CustomModelInstance>& providers)
{
    m_providers = providers;
    Q_EMIT providersChanged();
    save();
}

void ProviderStore::save()
{
    UserDefaults& defaults = UserDefaults::standard();
    if (m_unreadableStored) {
        // The new list would replace data this version could not read: keep that data beside it.
        const QString dated = key() + QStringLiteral(".unreadable.")
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QString aside = dated;
        for (int n = 2; defaults.hasStoredValue(aside); ++n)
            aside = dated + QStringLiteral("-%1").arg(n);
        defaults.set(aside, *m_unreadableStored);
        std::fprintf(stderr,
            "ProviderStore: the stored custom model list could not be read; it was kept under \"%s\" "
            "before the new list replaced it\n",
            qPrintable(aside));
        m_unreadableStored.reset();
    }
    defaults.set(key(), customInstances::encode(m_providers));
}

void ProviderStore::upsert(const CustomModelInstance& instance)
{
    QList<CustomModelInstance> list = m_providers;
    const auto found = std::find_if(list.begin(), list.end(),
        [&](const CustomModelInstance& element) { return element.id == instance.id; });
    if (found != list.end())
        *found = instance;
    else
        list.append(instance);
    setProviders(list);
}

void ProviderStore::remove(const QString& id)
{
    QList<CustomModelInstance> list = m_providers;
    list.removeIf([&](const CustomModelInstance& element) { return element.id == id; });
    setProviders(list);
}

std::optional<QString> ProviderStore::token(const QString& id)
{
    if (const auto cached = m_tokens.constFind(id); cached != m_tokens.constEnd())
        return *cached;

    security::KeychainReadResult item;
    if (!m_keychainPause.hasExpired()) {
        // Views ask while they paint: a locked or absent keychain is not asked (nor an unlock prompt
        // raised) again on every frame, only once the pause is over.
        item.status = m_lastKeychainFailure;
    } else {
        item = m_keychain->read(tokenQuery(id));
        if (item.ok() || item.notFound()) {
            m_keychainPause = QDeadlineTimer(0);
        } else {
            m_keychainPause = QDeadlineTimer(kKeychainRetryPause);
            m_lastKeychainFailure = item.status;
            std::fprintf(stderr,
                "ProviderStore: cannot read the token of instance %s from the keychain: %s\n", qPrintable(id),
                qPrintable(item.describe()));
        }
    }
    if (item.ok()) {
        const std::optional<QString> text = security::decodeUtf8(item.data);
        m_tokens.insert(id, text);
        return text;
    }

    UserDefaults& defaults = UserDefaults::standard();
    const QVariant legacy = defaults.object(legacyTokenKey(id));
    if (legacy.typeId() != QMetaType::QString) {
        // Remember a confirmed absence only; a failing keychain is asked again next time.
        if (item.notFound())
            m_tokens.insert(id, std::nullopt);
        return std::nullopt;
    }
    const QString text = legacy.toString();
    // Move it only into a keychain that answered "no such item": one that cannot be read may hold a
    // newer token, which the old clear-text value must not overwrite.
    if (!item.notFound())
        return text;
    if (const auto error = setToken(text, id))
        std::fprintf(stderr, "ProviderStore: the token of instance %s stays in the settings: %s\n",
            qPrintable(id), qPrintable(error->localizedDescription()));
    return text;
}

std::optional<security::KeychainError> ProviderStore::setToken(const QString& token, const QString& id)
{
    const security::KeychainResult result = m_keychain->write(tokenQuery(id), token.toUtf8());
    if (!result.ok())
        return security::KeychainError::fromResult(security::KeychainError::Kind::SaveError, result);
    m_tokens.insert(id, token);
    m_keychainPause = QDeadlineTimer(0);
    UserDefaults::standard().remove(legacyTokenKey(id));
    return std::nullopt;
}

std::optional<security::KeychainError> ProviderStore::removeToken(const QString& id)
{
    const security::KeychainResult result = m_keychain->remove(tokenQuery(id));
    if (!result.ok() && !result.notFound())
        return security::KeychainError::fromResult(security::KeychainError::Kind::DeleteError, result);
    m_tokens.insert(id, std::nullopt);
    UserDefaults::standard().remove(legacyTokenKey(id));
    return std::nullopt;
}

} // namespace velmora::modelaccess
