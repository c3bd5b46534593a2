#include "Velmora/ModelAccess/ProviderStore.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/SessionBusWatch.h"
#include "Platform/Foundation/UserDefaults.h"

#include "Platform/Foundation/Worker.h"
#include "Platform/Security/SecretServiceKeychain.h"

#include <QDateTime>
#include <QPointer>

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

QCoro::Task<void> moveLegacyToken(QPointer<ProviderStore> store, QString id, QString token)
{
    if (!store)
        co_return;
    auto stored = store->storeToken(token, id, security::Keychain::Unlocking::Never);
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
    case security::KeychainStatus::NoAnswer:
        return TokenLookup::Status::KeyringNoAnswer;
    case security::KeychainStatus::SessionBusSilent:
        return TokenLookup::Status::SessionBusSilent;
    default:
        return TokenLookup::Status::KeyringFailed;
    }
}

QString keyringFailureText(std::int32_t keychainStatus, const QString& keyringWords)
{
    switch (keyringFailure(keychainStatus)) {
    case TokenLookup::Status::KeyringLocked:
        return foundation::L(QStringLiteral("keyring_locked"));
    case TokenLookup::Status::NoKeyring:
        return foundation::L(QStringLiteral("keyring_not_running"));
    case TokenLookup::Status::KeyringNoAnswer:
        return foundation::L(QStringLiteral("keyring_no_answer"));
    case TokenLookup::Status::SessionBusSilent:
        return foundation::L(QStringLiteral("session_bus_silent"));
    default:
        break;
    }
    // The words go into a sentence of ours, which ends it.
    QString words = keyringWords.trimmed();
    while (words.endsWith(QLatin1Char('.')))
        words.chop(1);
    if (words.isEmpty())
        return foundation::L(QStringLiteral("keyring_error"));
    return foundation::LF(QStringLiteral("keyring_error_format"), { words });
}

QString keyringFailureText(const security::KeychainResult& result)
{
    return keyringFailureText(result.status, result.message);
}

QString keyringFailureText(const security::KeychainError& error)
{
    return keyringFailureText(error.status(), error.detail());
}

QString keyringFailureAdvice(TokenLookup::Status status)
{
    switch (status) {
    case TokenLookup::Status::KeyringLocked:
        return foundation::L(QStringLiteral("keyring_advice_locked"));
    case TokenLookup::Status::NoKeyring:
        return foundation::L(QStringLiteral("keyring_advice_not_running"));
    case TokenLookup::Status::KeyringNoAnswer:
        return foundation::L(QStringLiteral("keyring_advice_no_answer"));
    case TokenLookup::Status::KeyringFailed:
        return foundation::L(QStringLiteral("keyring_advice_error"));
    case TokenLookup::Status::SessionBusSilent:
        return foundation::L(QStringLiteral("keyring_advice_session_bus_silent"));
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
    // The reads that only show never unlock the keyring: they wait for its news of an unlock (gnome-keyring
    // announces one as a change of the collection, whoever unlocked it) or of a new owner.
    auto& service = security::SecretServiceOwner::shared();
    connect(&service, &security::SecretServiceOwner::changed, this, &ProviderStore::keyringNews);
    connect(&service, &security::SecretServiceOwner::collectionChanged, this, &ProviderStore::keyringNews);
    // A session bus that answers again leads to the keyring again: what its silence kept from being
    // read is read now, as when a keyring changes hands, and nothing goes on saying the bus is silent.
    connect(&foundation::SessionBusWatch::shared(), &foundation::SessionBusWatch::answersAgain, this,
        &ProviderStore::keyringNews);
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
    if (found != list.end()) {
        const std::optional<bool> tokenStored = found->tokenStored;
        *found = instance;
        found->tokenStored = tokenStored;
    } else
        list.append(instance);
    setProviders(list);
}

void ProviderStore::remove(const QString& id)
{
    QList<CustomModelInstance> list = m_providers;
    list.removeIf([&](const CustomModelInstance& element) { return element.id == id; });
    setProviders(list);
}

void ProviderStore::noteKeychainAnswer(const QString& id, const security::KeychainReadResult& item)
{
    if (item.ok() || item.notFound()) {
        m_keychainPause = QDeadlineTimer(0);
        return;
    }
    m_keychainPause = QDeadlineTimer(kKeychainRetryPause);
    m_lastKeychainFailure = item;
    std::fprintf(stderr, "ProviderStore: cannot read the token of instance %s from the keychain: %s\n",
        qPrintable(id), qPrintable(item.describe()));
}

std::optional<QString> ProviderStore::takeRead(const QString& id, const security::KeychainReadResult& item)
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
    // The write may wait for an unlock prompt. Known from now on, so no further read starts.
    m_tokens.insert(id, text);
    moveLegacyToken(this, id, text);
    return text;
}

TokenLookup ProviderStore::failureLookup(const QString& id, const security::KeychainResult& failure) const
{
    // An earlier version's clear-text token still serves while the keychain cannot be read.
    const QVariant legacy = UserDefaults::standard().object(legacyTokenKey(id));
    if (legacy.typeId() == QMetaType::QString)
        return { TokenLookup::Status::Found, legacy.toString() };
    return { keyringFailure(failure.status), std::nullopt, keyringFailureText(failure) };
}

void ProviderStore::keyringNews()
{
    m_keychainPause = QDeadlineTimer(0);
    // The views of instances whose token could not be read ask again (cachedToken starts the read).
    for (const CustomModelInstance& instance : std::as_const(m_providers)) {
        if (!m_tokens.contains(instance.id) && !m_reads.contains(instance.id)
            && !knownWithoutToken(instance.id))
            Q_EMIT tokenLoaded(instance.id);
    }
}

bool ProviderStore::recordedAsStored(const QString& id) const
{
    for (const CustomModelInstance& instance : m_providers) {
        if (instance.id == id)
            return instance.tokenStored == true;
    }
    return false;
}

bool ProviderStore::knownWithoutToken(const QString& id) const
{
    for (const CustomModelInstance& instance : m_providers) {
        if (instance.id == id)
            return instance.tokenStored == false;
    }
    return false;
}

void ProviderStore::setTokenStored(const QString& id, bool stored)
{
    QList<CustomModelInstance> list = m_providers;
    bool changed = false;
    for (CustomModelInstance& instance : list) {
        if (instance.id == id && instance.tokenStored != stored) {
            instance.tokenStored = stored;
            changed = true;
        }
    }
    if (changed)
        setProviders(list);
}

TokenLookup ProviderStore::knownToken(const QString& id) const
{
    // Nothing to read: the keyring may not even be there.
    if (knownWithoutToken(id))
        return { TokenLookup::Status::Missing, std::nullopt };
    if (const auto cached = m_tokens.constFind(id); cached != m_tokens.constEnd())
        return { cached->has_value() ? TokenLookup::Status::Found : TokenLookup::Status::Missing, *cached };
    return {};
}

TokenLookup ProviderStore::cachedToken(const QString& id)
{
    if (const TokenLookup known = knownToken(id); known.status != TokenLookup::Status::Pending)
        return known;
    if (m_reads.contains(id))
        return {};
    if (!m_keychainPause.hasExpired())
        return failureLookup(id, m_lastKeychainFailure);
    startRead(id, security::Keychain::Unlocking::Never);
    return {};
}

quint64 ProviderStore::startRead(const QString& id, security::Keychain::Unlocking unlocking)
{
    const quint64 serial = ++m_readSerial;
    m_reads.insert(id, { serial, unlocking });
    foundation::runOnWorker(
        foundation::Worker::Keyring, this,
        [keychain = m_keychain, query = tokenQuery(id), unlocking] {
            return keychain->read(query, unlocking);
        },
        [this, id, serial](foundation::Outcome<security::KeychainReadResult> outcome) {
            security::KeychainReadResult item;
            if (outcome)
                item = std::move(outcome.value());
            else
                static_cast<security::KeychainResult&>(item)
                    = security::KeychainResult::failure(security::KeychainStatus::Internal, outcome.reason());
            finishRead(id, serial, item);
        });
    return serial;
}

void ProviderStore::finishRead(const QString& id, quint64 serial, const security::KeychainReadResult& item)
{
    const auto pending = m_reads.constFind(id);
    if (pending == m_reads.constEnd() || pending->serial != serial)
        return;
    m_reads.erase(pending);
    noteKeychainAnswer(id, item);
    takeRead(id, item);
    m_answers.insert(id, { serial, item.ok() || item.notFound() ? knownToken(id) : failureLookup(id, item) });
    Q_EMIT tokenLoaded(id);
}

QCoro::Task<TokenLookup> ProviderStore::loadToken(QString id, security::Keychain::Unlocking unlocking)
{
    // The keyring said "no such item" for an instance whose record says its token is stored: the item
    // may have been out of its reach then (a keyring still loading, one restored since). A send asks
    // again rather than go without the key while the chat goes on saying the instance has none.
    if (const auto cached = m_tokens.constFind(id);
        cached != m_tokens.constEnd() && !cached->has_value() && recordedAsStored(id))
        m_tokens.erase(cached);
    // The read whose answer this call gives: a send's own, or another send's it joined.
    quint64 awaited = 0;
    if (unlocking == security::Keychain::Unlocking::AsksTheUser) {
        if (const TokenLookup known = knownToken(id); known.status != TokenLookup::Status::Pending)
            co_return known;
        const auto running = m_reads.constFind(id);
        awaited = running != m_reads.constEnd() && running->unlocking == unlocking ? running->serial
                                                                                   : startRead(id, unlocking);
    }
    for (;;) {
        if (awaited) {
            if (const auto answer = m_answers.constFind(id);
                answer != m_answers.constEnd() && answer->first >= awaited)
                co_return answer->second;
            // A write or removal of the token took over from the read: it tells what is stored now.
            if (const auto running = m_reads.constFind(id);
                running == m_reads.constEnd() || running->serial != awaited)
                awaited = 0;
        }
        if (!awaited) {
            if (const TokenLookup lookup = cachedToken(id); lookup.status != TokenLookup::Status::Pending)
                co_return lookup;
        }
        // The keyring worker runs its jobs in order, and their answers reach the main thread in the
        // same order: once an empty job queued now is back, the read ahead of it has been applied.
        auto behindTheRead = foundation::onKeyring(this, [] {});
        const auto passed = co_await std::move(behindTheRead);
        if (passed.callerGone())
            co_return TokenLookup { TokenLookup::Status::KeyringFailed, std::nullopt };
    }
}

QCoro::Task<std::optional<security::KeychainError>> ProviderStore::storeToken(
    QString token, QString id, security::Keychain::Unlocking unlocking)
{
    auto writing = foundation::onKeyring(
        this, [keychain = m_keychain, query = tokenQuery(id), data = token.toUtf8(), unlocking] {
            return keychain->write(query, data, unlocking);
        });
    const auto outcome = co_await std::move(writing);
    const security::KeychainResult result = outcome
        ? outcome.value()
        : security::KeychainResult::failure(security::KeychainStatus::Internal, outcome.reason());
    if (!result.ok())
        co_return security::KeychainError::fromResult(security::KeychainError::Kind::SaveError, result);
    if (!outcome.callerGone())
        noteTokenStored(id, token);
    co_return std::nullopt;
}

void ProviderStore::noteTokenStored(const QString& id, const QString& token)
{
    m_tokens.insert(id, token);
    // A read still running answers from before the write.
    m_reads.remove(id);
    m_keychainPause = QDeadlineTimer(0);
    UserDefaults::standard().remove(legacyTokenKey(id));
    setTokenStored(id, true);
    Q_EMIT tokenLoaded(id);
}

void ProviderStore::noteTokenRemoved(const QString& id)
{
    m_tokens.insert(id, std::nullopt);
    m_reads.remove(id);
    UserDefaults::standard().remove(legacyTokenKey(id));
    setTokenStored(id, false);
    Q_EMIT tokenLoaded(id);
}

QCoro::Task<std::optional<security::KeychainError>> ProviderStore::removeToken(QString id)
{
    if (knownWithoutToken(id)) {
        noteTokenRemoved(id);
        co_return std::nullopt;
    }
    auto removing = foundation::onKeyring(
        this, [keychain = m_keychain, query = tokenQuery(id)] { return keychain->remove(query); });
    const auto outcome = co_await std::move(removing);
    const security::KeychainResult result = outcome
        ? outcome.value()
        : security::KeychainResult::failure(security::KeychainStatus::Internal, outcome.reason());
    // With no keyring service running there is nothing the user could unlock or remove: refusing
    // would keep the instance for good.
    if (!result.ok() && !result.notFound() && result.status != security::KeychainStatus::NotAvailable)
        co_return security::KeychainError::fromResult(security::KeychainError::Kind::DeleteError, result);
    if (!outcome.callerGone())
        noteTokenRemoved(id);
    co_return std::nullopt;
}

} // namespace velmora::modelaccess
