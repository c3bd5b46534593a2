#include "Velmora/ModelAccess/ProviderStore.h"

#include "Platform/Foundation/UserDefaults.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QFutureWatcher>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>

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

// Keychain reads wait on their own worker, never on the pool the store's background saves use: a
// locked keyring's unlock prompt may keep a read waiting for minutes. Never destroyed, since a read
// may still be waiting when the program ends.
QThreadPool& keychainPool()
{
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(1);
        return created;
    }();
    return *pool;
}

// Runs one keychain call on the keychain worker. The job holds what it calls and the promise only, so
// it may outlive the store: a locked keyring's unlock prompt can keep it waiting for as long as the
// user leaves the prompt open.
template <typename Result, typename Call> QFuture<Result> onKeychainWorker(Call call)
{
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    keychainPool().start([promise, call = std::move(call)] {
        promise->addResult(call());
        promise->finish();
    });
    return future;
}

QCoro::Task<void> moveLegacyToken(QPointer<ProviderStore> store, QString id, QString token)
{
    if (!store)
        co_return;
    auto stored = store->storeToken(token, id);
    if (const auto error = co_await std::move(stored))
        std::fprintf(stderr, "ProviderStore: the token of instance %s stays in the settings: %s\n",
            qPrintable(id), qPrintable(error->localizedDescription()));
}

} // namespace

TokenLookup::Status keyringFailure(std::int32_t keychainStatus)
{
    switch (keychainStatus) {
    case security::KeychainStatus::InteractionNotAllowed:
    case security::KeychainStatus::UserCanceled:
        return TokenLookup::Status::KeyringLocked;
    case security::KeychainStatus::NotAvailable:
        return TokenLookup::Status::NoKeyring;
    default:
        return TokenLookup::Status::KeyringFailed;
    }
}

QString keyringReasonKey(TokenLookup::Status status)
{
    switch (status) {
    case TokenLookup::Status::KeyringLocked:
        return QStringLiteral("keyring_locked");
    case TokenLookup::Status::NoKeyring:
        return QStringLiteral("keyring_not_running");
    case TokenLookup::Status::KeyringFailed:
        return QStringLiteral("keyring_failed");
    default:
        return {};
    }
}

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
        return takeRead(id, item, true);
    }
    item = m_keychain->read(tokenQuery(id));
    noteKeychainAnswer(id, item);
    return takeRead(id, item, true);
}

void ProviderStore::noteKeychainAnswer(const QString& id, const security::KeychainReadResult& item)
{
    if (item.ok() || item.notFound()) {
        m_keychainPause = QDeadlineTimer(0);
        return;
    }
    m_keychainPause = QDeadlineTimer(kKeychainRetryPause);
    m_lastKeychainFailure = item.status;
    std::fprintf(stderr, "ProviderStore: cannot read the token of instance %s from the keychain: %s\n",
        qPrintable(id), qPrintable(item.describe()));
}

std::optional<QString> ProviderStore::takeRead(
    const QString& id, const security::KeychainReadResult& item, bool mayWait)
{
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
    if (!mayWait) {
        // The write may wait for an unlock prompt. Known from now on, so no further read starts.
        m_tokens.insert(id, text);
        moveLegacyToken(this, id, text);
        return text;
    }
    if (const auto error = setToken(text, id))
        std::fprintf(stderr, "ProviderStore: the token of instance %s stays in the settings: %s\n",
            qPrintable(id), qPrintable(error->localizedDescription()));
    return text;
}

TokenLookup ProviderStore::failureLookup(const QString& id) const
{
    // An earlier version's clear-text token still serves while the keychain cannot be read.
    const QVariant legacy = UserDefaults::standard().object(legacyTokenKey(id));
    if (legacy.typeId() == QMetaType::QString)
        return { TokenLookup::Status::Found, legacy.toString() };
    return { keyringFailure(m_lastKeychainFailure), std::nullopt };
}

TokenLookup ProviderStore::cachedToken(const QString& id)
{
    if (const auto cached = m_tokens.constFind(id); cached != m_tokens.constEnd())
        return { cached->has_value() ? TokenLookup::Status::Found : TokenLookup::Status::Missing, *cached };
    if (m_reads.contains(id))
        return {};
    if (!m_keychainPause.hasExpired())
        return failureLookup(id);
    startRead(id);
    return {};
}

void ProviderStore::startRead(const QString& id)
{
    PendingRead read;
    read.serial = ++m_readSerial;
    read.future = onKeychainWorker<security::KeychainReadResult>(
        [keychain = m_keychain, query = tokenQuery(id)] { return keychain->read(query); });
    m_reads.insert(id, read);
    auto* watcher = new QFutureWatcher<security::KeychainReadResult>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, id, serial = read.serial] {
        watcher->deleteLater();
        if (watcher->future().resultCount() > 0)
            finishRead(id, serial, watcher->result());
    });
    watcher->setFuture(read.future);
}

void ProviderStore::finishRead(const QString& id, quint64 serial, const security::KeychainReadResult& item)
{
    const auto pending = m_reads.constFind(id);
    if (pending == m_reads.constEnd() || pending->serial != serial)
        return;
    m_reads.erase(pending);
    noteKeychainAnswer(id, item);
    takeRead(id, item, false);
    Q_EMIT tokenLoaded(id);
}

QCoro::Task<TokenLookup> ProviderStore::loadToken(QString id)
{
    QPointer<ProviderStore> self(this);
    TokenLookup lookup = cachedToken(id);
    while (lookup.status == TokenLookup::Status::Pending) {
        const PendingRead read = self->m_reads.value(id);
        QFuture<security::KeychainReadResult> future = read.future;
        co_await future;
        if (!self)
            co_return TokenLookup { TokenLookup::Status::KeyringFailed, std::nullopt };
        if (future.resultCount() > 0)
            self->finishRead(id, read.serial, future.result());
        lookup = self->cachedToken(id);
    }
    co_return lookup;
}

std::optional<security::KeychainError> ProviderStore::setToken(const QString& token, const QString& id)
{
    const security::KeychainResult result = m_keychain->write(tokenQuery(id), token.toUtf8());
    if (!result.ok())
        return security::KeychainError::fromResult(security::KeychainError::Kind::SaveError, result);
    noteTokenStored(id, token);
    return std::nullopt;
}

QCoro::Task<std::optional<security::KeychainError>> ProviderStore::storeToken(QString token, QString id)
{
    QPointer<ProviderStore> self(this);
    QFuture<security::KeychainResult> future = onKeychainWorker<security::KeychainResult>(
        [keychain = m_keychain, query = tokenQuery(id), data = token.toUtf8()] {
            return keychain->write(query, data);
        });
    co_await future;
    const security::KeychainResult result = future.result();
    if (!result.ok())
        co_return security::KeychainError::fromResult(security::KeychainError::Kind::SaveError, result);
    if (self)
        self->noteTokenStored(id, token);
    co_return std::nullopt;
}

void ProviderStore::noteTokenStored(const QString& id, const QString& token)
{
    m_tokens.insert(id, token);
    // A read still running answers from before the write.
    m_reads.remove(id);
    m_keychainPause = QDeadlineTimer(0);
    UserDefaults::standard().remove(legacyTokenKey(id));
    Q_EMIT tokenLoaded(id);
}

QCoro::Task<std::optional<security::KeychainError>> ProviderStore::removeToken(QString id)
{
    QPointer<ProviderStore> self(this);
    QFuture<security::KeychainResult> future = onKeychainWorker<security::KeychainResult>(
        [keychain = m_keychain, query = tokenQuery(id)] { return keychain->remove(query); });
    co_await future;
    const security::KeychainResult result = future.result();
    // With no keyring service running there is nothing the user could unlock or remove: refusing
    // would keep the instance for good.
    if (!result.ok() && !result.notFound() && result.status != security::KeychainStatus::NotAvailable)
        co_return security::KeychainError::fromResult(security::KeychainError::Kind::DeleteError, result);
    if (self) {
        self->m_tokens.insert(id, std::nullopt);
        self->m_reads.remove(id);
        UserDefaults::standard().remove(legacyTokenKey(id));
        Q_EMIT self->tokenLoaded(id);
    }
    co_return std::nullopt;
}

} // namespace velmora::modelaccess
