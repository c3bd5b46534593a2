#include "BetterAuth/TokenAuth.h"

#include "BetterAuth/HeldChangeMark.h"

#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/Crypto.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>
#include <QThread>

namespace velmora::betterauth {

namespace {

Q_LOGGING_CATEGORY(lcTokenAuth, "com.betterauth.TokenAuth", QtInfoMsg)

using foundation::UserDefaults;

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

std::mutex sharedMutex;
std::shared_ptr<TokenAuth>& sharedSlot()
{
    static auto* slot = new std::shared_ptr<TokenAuth>;
    return *slot;
}

// A token an earlier version kept in the settings: a text, or raw bytes.
std::optional<QByteArray> legacyTokenBytes(const UserDefaults& defaults)
{
    if (!defaults.hasStoredValue(key(TokenAuth::kTokenKey)))
        return std::nullopt;
    const QVariant value = defaults.object(key(TokenAuth::kTokenKey));
    if (value.typeId() == QMetaType::QByteArray)
        return value.toByteArray();
    if (value.typeId() == QMetaType::QString)
        return value.toString().toUtf8();
    return std::nullopt;
}

// Only a text counts when the legacy value serves as the token itself.
std::optional<QString> legacyTokenText(const UserDefaults& defaults)
{
    if (!defaults.hasStoredValue(key(TokenAuth::kTokenKey)))
        return std::nullopt;
    const QVariant value = defaults.object(key(TokenAuth::kTokenKey));
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

constexpr auto kWithoutAsking = security::Keychain::Unlocking::Never;

// A change the user made (a sign-in or a sign-out) meets a locked keyring: the user is asked to unlock
// it once for the whole change, with the keyring's own prompt, and the change is made again. `change`
// makes its calls without asking, so a keyring locked again meanwhile is not asked twice. A dismissed
// prompt is the user's answer: the change fails with it, and is held. `answer`: the user's answer to the
// prompt, when there was one.
template <typename Change>
security::KeychainResult withTheUsersUnlock(
    security::Keychain& keychain, std::optional<security::KeychainResult>& answer, Change change)
{
    const security::KeychainResult made = change();
    if (made.status != security::KeychainStatus::InteractionNotAllowed)
        return made;
    const security::KeychainResult unlocked = keychain.unlock();
    answer = unlocked;
    if (!unlocked.ok())
        return unlocked;
    return change();
}

// The shared store's hold, made on the main thread at first use. Main thread.
KeyringHold*& holdSlot()
{
    static KeyringHold* hold = nullptr;
    return hold;
}

} // namespace

std::shared_ptr<TokenAuth> TokenAuth::sharedIfAny()
{
    std::lock_guard lock(sharedMutex);
    return sharedSlot();
}

KeyringHold& TokenAuth::sharedHold()
{
    KeyringHold*& hold = holdSlot();
    if (!hold) {
        // Lives for the process, as the shared store's stand-in on the main thread.
        hold = new KeyringHold([] {
            std::shared_ptr<TokenAuth> auth = sharedIfAny();
            if (!auth)
                return;
            foundation::runOnWorker(
                foundation::Worker::Keyring, holdSlot(), [auth] { auth->keepHeld(); },
                [](foundation::Outcome<void>) { followSharedHold(); });
        });
        // A change written late may have been written over since by another program's newer one.
        QObject::connect(hold, &KeyringHold::keyringNews, hold, &TokenAuth::lookForNewerShared);
        // The token the start could not read (a locked keyring) is read once the keyring may give it:
        // the user unlocked it, here or in the desktop's own tool.
        QObject::connect(hold, &KeyringHold::keyringNews, hold, &TokenAuth::readAgainShared);
        // The mark of a held change written late has served: it goes.
        QObject::connect(hold, &KeyringHold::markDue, hold, [] {
            if (std::shared_ptr<TokenAuth> auth = sharedIfAny())
                foundation::runOnWorker(
                    foundation::Worker::Keyring, holdSlot(), [auth] { auth->dropLateMark(); },
                    [](foundation::Outcome<void>) {});
        });
    }
    return *hold;
}

void TokenAuth::lookForNewerShared()
{
    std::shared_ptr<TokenAuth> auth = sharedIfAny();
    if (!auth)
        return;
    foundation::runOnWorker(
        foundation::Worker::Keyring, holdSlot(), [auth] { auth->lookForNewer(); },
        [](foundation::Outcome<void>) { followSharedHold(); });
}

void TokenAuth::readAgainShared()
{
    std::shared_ptr<TokenAuth> auth = sharedIfAny();
    if (!auth || !auth->notRead())
        return;
    foundation::runOnWorker(
        foundation::Worker::Keyring, holdSlot(), [auth] { return auth->readAgain(); },
        [](foundation::Outcome<bool> read) {
            followSharedHold();
            if (read && read.value())
                sharedHold().readLate();
        });
}

void TokenAuth::followSharedHold()
{
    const std::shared_ptr<TokenAuth> auth = sharedIfAny();
    const std::optional<NotKept> held = auth ? auth->notKept() : std::nullopt;
    const std::optional<HeldOutcome> outcome = auth ? auth->heldOutcome() : std::nullopt;
    if (held)
        sharedHold().hold(*held);
    else if (outcome)
        sharedHold().ended(*outcome);
    else if (holdSlot())
        holdSlot()->kept();
    const std::optional<security::KeychainResult> notRead = auth ? auth->notRead() : std::nullopt;
    if (notRead || holdSlot())
        sharedHold().setNotRead(notRead);
    bool wroteLate = false;
    if (auth) {
        std::lock_guard lock(auth->m_stateMutex);
        wroteLate = std::exchange(auth->m_newLateWrite, false);
    }
    if (wroteLate)
        sharedHold().wroteLate();
}

void TokenAuth::tellSharedHold(bool newChange, std::optional<security::KeychainResult> unlockAnswer)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [newChange, unlockAnswer] {
            // The user signed in or out anew: how an earlier change ended is no longer news.
            if (newChange)
                KeyringHold::forgetOutcomes();
            followSharedHold();
            // The user answered the change's unlock prompt: what the other stores hold (the sign-in's
            // cookies) goes now that the keyring is unlocked, or waits for the user, who said no.
            if (unlockAnswer)
                KeyringHold::noteUnlockAnswer(*unlockAnswer);
        },
        Qt::QueuedConnection);
}

std::shared_ptr<TokenAuth> TokenAuth::sharedPointer()
{
    std::lock_guard lock(sharedMutex);
    auto& slot = sharedSlot();
    if (!slot)
        slot = std::make_shared<TokenAuth>();
    return slot;
}

TokenAuth& TokenAuth::shared()
{
    return *sharedPointer();
}

QCoro::Task<void> TokenAuth::sharedLoaded()
{
    std::shared_ptr<TokenAuth> auth = sharedPointer();
    if (auth->isLoaded())
        co_return;
    // The job holds the store, so a reset (in tests) while it waits for the keychain frees nothing
    // under it.
    auto loading = foundation::onKeyring(nullptr, [auth] { auth->load(); });
    co_await std::move(loading);
    // A token the keyring did not give is said, and read again at its news.
    followSharedHold();
}

void TokenAuth::loadSharedInBackground()
{
    std::shared_ptr<TokenAuth> auth = sharedPointer();
    if (auth->isLoaded())
        return;
    foundation::runOnWorker(
        foundation::Worker::Keyring, nullptr, [auth] { auth->load(); },
        [](foundation::Outcome<void>) { followSharedHold(); });
}

void TokenAuth::resetSharedForTesting()
{
    {
        std::lock_guard lock(sharedMutex);
        sharedSlot().reset();
    }
    if (holdSlot() && QThread::currentThread() == holdSlot()->thread()) {
        holdSlot()->kept();
        holdSlot()->setNotRead(std::nullopt);
    }
}

TokenAuth::TokenAuth(std::shared_ptr<security::Keychain> keychain)
    : m_keychain(key(kService), std::nullopt, keychain)
    , m_keychainAccess(keychain)
{
    UserDefaults& defaults = UserDefaults::standard();
    m_enabled = defaults.boolean(key(kEnabledKey));
    m_encryptionEnabled = defaults.boolean(key(kEncEnabledKey));
    if (defaults.hasStoredValue(key(kUserKey)))
        m_userData = defaults.data(key(kUserKey));
}

bool TokenAuth::isLoaded() const
{
    std::lock_guard lock(m_stateMutex);
    return m_loaded;
}

void TokenAuth::load()
{
    std::lock_guard operation(m_operationMutex);
    loadLocked();
}

void TokenAuth::loadLocked()
{
    if (isLoaded())
        return;
    UserDefaults& defaults = UserDefaults::standard();
    // Ask the keychain directly: only a missing item may be replaced by a token from the settings;
    // an unreachable keychain may still hold the real one.
    security::KeychainReadResult item = m_keychainAccess->read(m_keychain.baseQuery(key(kTokenKey)));
    std::optional<QByteArray> itemData;
    std::optional<security::KeychainResult> notRead;
    bool seen = item.ok() || item.notFound();
    if (item.ok()) {
        itemData = item.data;
        // The keychain's token is the one in use (moved before, or a newer sign-in): a clear-text
        // copy an earlier version left in the settings is stale and must not stay readable there.
        if (defaults.hasStoredValue(key(kTokenKey)))
            defaults.remove(key(kTokenKey));
    } else if (!item.notFound()) {
        qCWarning(
            lcTokenAuth, "Cannot read the account token from the keychain: %s", qPrintable(item.describe()));
        notRead = item;
    } else if (const std::optional<QByteArray> legacy = legacyTokenBytes(defaults)) {
        try {
            m_keychain.saveData(key(kTokenKey), *legacy);
            defaults.remove(key(kTokenKey));
            itemData = *legacy;
        } catch (const KeychainError& error) {
            seen = false;
            qCWarning(lcTokenAuth,
                "Cannot move the account token into the keychain; it stays in the settings: %s",
                qPrintable(error.localizedDescription()));
        }
    }

    std::lock_guard lock(m_stateMutex);
    m_itemData = itemData;
    m_itemSeen = seen;
    // A sign-in taken for this run while the keychain was read (an unlock prompt may have kept it long)
    // stands: the token read is the one before it.
    if (!m_encryptionEnabled && !m_loaded) {
        if (m_itemData)
            m_token = security::decodeUtf8(*m_itemData);
        else
            m_token = legacyTokenText(defaults);
    }
    // Not once the user signed in meanwhile: that sign-in takes the stored one's place.
    if (!m_loaded)
        m_notRead = notRead;
    m_loaded = true;
}

std::optional<security::KeychainResult> TokenAuth::notRead() const
{
    std::lock_guard lock(m_stateMutex);
    return m_notRead;
}

bool TokenAuth::readAgain()
{
    std::lock_guard operation(m_operationMutex);
    if (!notRead())
        return false;
    // Never the user's prompt: the user answered the start's, and unlocks the keyring when they choose.
    const security::KeychainReadResult item
        = m_keychainAccess->read(m_keychain.baseQuery(key(kTokenKey)), kWithoutAsking);
    std::lock_guard lock(m_stateMutex);
    // A sign-in taken for this run meanwhile (useForThisRun) has taken the stored one's place.
    if (!m_notRead)
        return false;
    if (!item.ok() && !item.notFound()) {
        m_notRead = item;
        return false;
    }
    m_notRead.reset();
    m_itemData = item.ok() ? std::optional(item.data) : std::nullopt;
    m_itemSeen = true;
    if (item.ok() && !m_encryptionEnabled)
        m_token = security::decodeUtf8(item.data);
    qCInfo(lcTokenAuth, "The account token the start could not read has been read from the keychain");
    return true;
}

void TokenAuth::enable()
{
    std::lock_guard operation(m_operationMutex);
    bool signInHeld = false;
    {
        std::lock_guard lock(m_stateMutex);
        m_enabled = true;
        signInHeld = m_held && m_held->item;
    }
    // A held sign-in turns the mode on in the settings with its token.
    if (!signInHeld)
        UserDefaults::standard().set(key(kEnabledKey), true);
}

void TokenAuth::disable()
{
    std::lock_guard operation(m_operationMutex);
    {
        std::lock_guard lock(m_stateMutex);
        m_enabled = false;
    }
    UserDefaults::standard().set(key(kEnabledKey), false);
}

bool TokenAuth::isEnabled() const
{
    std::lock_guard lock(m_stateMutex);
    return m_enabled;
}

TokenAuth::Stored TokenAuth::storedForm(const QString& token, const User& user) const
{
    std::optional<QByteArray> sealingKey;
    {
        std::lock_guard lock(m_stateMutex);
        if (m_encryptionEnabled)
            sealingKey = m_symmetricKey;
    }
    const QByteArray userJson = json::serialize(user.toJson(DateCoding::SecondsSinceReferenceDate));
    if (!sealingKey)
        return { token.toUtf8(), userJson };
    return { security::aesgcm::seal(*sealingKey, token.toUtf8()),
        security::aesgcm::seal(*sealingKey, userJson) };
}

void TokenAuth::useForThisRun(const QString& token, const User& user)
{
    const qint64 madeAt = QDateTime::currentMSecsSinceEpoch();
    const Stored stored = storedForm(token, user);
    std::lock_guard lock(m_stateMutex);
    m_token = token;
    m_userData = stored.user;
    m_enabled = true;
    // A read of the keychain still to come must not bring back the token before.
    m_loaded = true;
    m_notRead.reset();
    m_taken = Taken { token, madeAt };
}

void TokenAuth::save(const QString& token, const User& user)
{
    qint64 madeAt = QDateTime::currentMSecsSinceEpoch();
    std::lock_guard operation(m_operationMutex);
    bool markedLate = false;
    {
        std::lock_guard lock(m_stateMutex);
        m_token = token;
        m_outcome.reset();
        markedLate = std::exchange(m_lateWrite, std::nullopt).has_value();
        // The new token serves from now on, even when writing it fails: a read still to come must not
        // bring back the one before.
        m_loaded = true;
        m_notRead.reset();
        // Taken for this run a moment ago, when the user made the change.
        if (m_taken && m_taken->token == token)
            madeAt = std::min(madeAt, m_taken->madeAt);
        m_taken.reset();
    }

    const Stored stored = storedForm(token, user);
    const QByteArray& tokenBytes = stored.token;
    const QByteArray& userBytes = stored.user;
    {
        std::lock_guard lock(m_stateMutex);
        m_userData = userBytes;
        m_enabled = true;
    }

    // The user's sign-in: a locked keyring is asked once to unlock, the only prompt of the sign-in (its
    // cookies are kept without asking, once the keyring is unlocked).
    std::optional<security::KeychainResult> unlockAnswer;
    const security::KeychainResult written = withTheUsersUnlock(*m_keychainAccess, unlockAnswer, [&] {
        return m_keychainAccess->write(m_keychain.baseQuery(key(kTokenKey)), tokenBytes, kWithoutAsking);
    });
    if (written.ok()) {
        {
            std::lock_guard lock(m_stateMutex);
            m_itemData = tokenBytes;
            m_itemSeen = true;
            m_held.reset();
        }
        // The mark of this store's late write named a token the item no longer holds: it is of no use
        // to anyone now. One that stays (the keyring refused its removal) names nothing the item holds.
        if (markedLate)
            m_keychainAccess->remove(
                m_keychain.baseQuery(HeldChangeMark::keyFor(key(kTokenKey))), kWithoutAsking);
        writeSignInSettings(userBytes);
    } else {
        qCWarning(lcTokenAuth, "Cannot save the account token in the keychain; it is held in memory: %s",
            qPrintable(written.describe()));
        hold(tokenBytes, userBytes, written, madeAt, unlockAnswer.has_value());
    }
    tellSharedHold(true, unlockAnswer);
}

void TokenAuth::writeSignInSettings(const QByteArray& userData)
{
    UserDefaults& defaults = UserDefaults::standard();
    defaults.set(key(kUserKey), userData);
    defaults.remove(key(kTokenKey));
    defaults.set(key(kEnabledKey), true);
}

void TokenAuth::hold(std::optional<QByteArray> item, QByteArray userData, const security::KeychainResult& why,
    qint64 madeAt, bool askedTheUser)
{
    // What the item holds as the change is made, when the keychain can still be read: a token another
    // program stored before this change is older than it, and is replaced when the change is kept.
    // A keyring that did not answer, or waits on the user, is not asked now, and what it held when the
    // change was made stays unknown.
    const bool answered = KeyringHold::asksAgainAtOnce(why);
    if (answered) {
        const security::KeychainReadResult now
            = m_keychainAccess->read(m_keychain.baseQuery(key(kTokenKey)), kWithoutAsking);
        if (now.ok() || now.notFound()) {
            std::lock_guard lock(m_stateMutex);
            m_itemData = now.ok() ? std::optional(now.data) : std::nullopt;
            m_itemSeen = true;
        }
    }
    std::lock_guard lock(m_stateMutex);
    m_held = HeldItem { std::move(item), std::move(userData), why, madeAt, answered, askedTheUser };
}

std::optional<NotKept> TokenAuth::notKept() const
{
    std::lock_guard lock(m_stateMutex);
    if (!m_held)
        return std::nullopt;
    return NotKept { m_held->item ? HeldChange::SignIn : HeldChange::SignOut, m_held->why };
}

std::optional<HeldOutcome> TokenAuth::heldOutcome() const
{
    std::lock_guard lock(m_stateMutex);
    return m_outcome;
}

void TokenAuth::keepHeld()
{
    std::lock_guard operation(m_operationMutex);
    std::optional<HeldItem> held;
    std::optional<std::optional<QByteArray>> seen;
    {
        std::lock_guard lock(m_stateMutex);
        held = m_held;
        if (m_itemSeen)
            seen = m_itemData;
    }
    if (!held)
        return;
    // Another program (a second Velmora) may offer a held change of its own at this very moment (the
    // keyring's news reaches both): the two take turns, so that each judges what the other wrote. One
    // whose turn does not end goes on without this program waiting for it any longer.
    const std::unique_ptr<security::KeychainChangeGuard> turn
        = m_keychainAccess->guardChanges(HeldChangeMark::kTurnPatience);
    if (!turn)
        qCWarning(lcTokenAuth,
            "Another program keeps the keyring's changes to itself; the held change is "
            "offered all the same");
    const auto stillHeld = [this](const security::KeychainResult& why) {
        std::lock_guard lock(m_stateMutex);
        if (m_held)
            m_held->why = why;
    };
    const security::KeychainQuery item = m_keychain.baseQuery(key(kTokenKey));
    // Offered again on its own, never asking the user: a keyring still locked refuses it as such.
    const security::KeychainReadResult now = m_keychainAccess->read(item, kWithoutAsking);
    if (!now.ok() && !now.notFound())
        return stillHeld(now);
    const std::optional<QByteArray> stored = now.ok() ? std::optional(now.data) : std::nullopt;
    std::optional<qint64> storedMadeAt;
    const security::KeychainQuery markItem = m_keychain.baseQuery(HeldChangeMark::keyFor(key(kTokenKey)));
    if (stored != held->item) {
        const security::KeychainReadResult mark = m_keychainAccess->read(markItem, kWithoutAsking);
        if (!mark.ok() && !mark.notFound())
            return stillHeld(mark);
        storedMadeAt = HeldChangeMark::madeAt(mark.ok() ? std::optional(mark.data) : std::nullopt, stored);
    }
    const HeldChange change = held->item ? HeldChange::SignIn : HeldChange::SignOut;
    const HeldChangeMark::Verdict verdict
        = HeldChangeMark::judge(held->item, held->madeAt, stored, storedMadeAt, seen, held->answeredWhenHeld);
    if (verdict == HeldChangeMark::Verdict::Drop) {
        qCInfo(lcTokenAuth,
            "Another program changed the account token in the keychain after the change held here was "
            "made; the held change is dropped and the newer one taken");
        takeStored(stored);
        std::lock_guard lock(m_stateMutex);
        m_outcome = HeldOutcome { change, HeldEnd::Replaced };
        return;
    }
    if (verdict != HeldChangeMark::Verdict::AlreadyThere) {
        // The mark first: should the item's write fail after it, the mark names a value the item does
        // not hold and counts for nothing.
        const security::KeychainResult marked = m_keychainAccess->write(
            markItem, HeldChangeMark::make(held->item, held->madeAt), kWithoutAsking);
        if (!marked.ok())
            return stillHeld(marked);
        const security::KeychainResult written = held->item
            ? m_keychainAccess->write(item, *held->item, kWithoutAsking)
            : m_keychainAccess->remove(item, kWithoutAsking);
        if (!written.ok() && !written.notFound())
            return stillHeld(written);
    }
    {
        std::lock_guard lock(m_stateMutex);
        m_itemData = held->item;
        m_itemSeen = true;
        m_held.reset();
        if (verdict != HeldChangeMark::Verdict::AlreadyThere) {
            m_lateWrite = held->madeAt;
            m_newLateWrite = true;
        }
        if (verdict == HeldChangeMark::Verdict::WriteUnsure) {
            qCInfo(lcTokenAuth,
                "The held change of the account token is kept over what the keychain held, which could "
                "not be read when the change was made: whether that was newer cannot be told");
            m_outcome = HeldOutcome { change, HeldEnd::KeptUnsure };
        }
    }
    if (held->item)
        writeSignInSettings(held->userData);
}

std::optional<TokenAuth::LateWrite> TokenAuth::lateWriteNow()
{
    LateWrite late;
    {
        std::lock_guard lock(m_stateMutex);
        if (m_held || !m_lateWrite)
            return std::nullopt;
        late.madeAt = *m_lateWrite;
        late.written = m_itemData;
    }
    const security::KeychainReadResult now
        = m_keychainAccess->read(m_keychain.baseQuery(key(kTokenKey)), kWithoutAsking);
    if (!now.ok() && !now.notFound())
        return std::nullopt;
    late.stored = now.ok() ? std::optional(now.data) : std::nullopt;
    return late;
}

void TokenAuth::lookForNewer()
{
    std::lock_guard operation(m_operationMutex);
    // A keychain that cannot be read now is asked again at its next news.
    const std::optional<LateWrite> late = lateWriteNow();
    if (!late || late->stored == late->written)
        return;
    const std::optional<qint64> lateWrite = late->madeAt;
    const std::optional<QByteArray>& written = late->written;
    const std::optional<QByteArray>& stored = late->stored;
    const security::KeychainQuery markItem = m_keychain.baseQuery(HeldChangeMark::keyFor(key(kTokenKey)));
    const security::KeychainReadResult mark = m_keychainAccess->read(markItem, kWithoutAsking);
    if (!mark.ok() && !mark.notFound())
        return;
    const std::optional<QByteArray> markBytes = mark.ok() ? std::optional(mark.data) : std::nullopt;
    // A change with no mark of its own was written at once, when it was made: after the late write here,
    // so it is the newer one. A held one written since is newer only if its mark says so.
    const std::optional<qint64> storedMadeAt = HeldChangeMark::madeAt(markBytes, stored);
    if (storedMadeAt && *storedMadeAt <= *lateWrite)
        return;
    qCInfo(lcTokenAuth,
        "Another program wrote a newer change of the account token over the held one written late here; "
        "the newer one is taken");
    // The mark of the late write here names a token the item no longer holds: nobody needs it now.
    if (HeldChangeMark::madeAt(markBytes, written) == lateWrite)
        m_keychainAccess->remove(markItem, kWithoutAsking);
    takeStored(stored);
    std::lock_guard lock(m_stateMutex);
    m_outcome = HeldOutcome { written ? HeldChange::SignIn : HeldChange::SignOut, HeldEnd::Replaced };
}

void TokenAuth::dropLateMark()
{
    std::lock_guard operation(m_operationMutex);
    {
        std::lock_guard lock(m_stateMutex);
        if (m_held || !m_lateWrite)
            return;
    }
    // Another program judging its held change against the mark at this moment finishes first.
    const std::unique_ptr<security::KeychainChangeGuard> turn
        = m_keychainAccess->guardChanges(HeldChangeMark::kTurnPatience);
    // Another program's change in the item is lookForNewer()'s; a keyring that cannot be read now
    // leaves the mark to the next change.
    const std::optional<LateWrite> late = lateWriteNow();
    if (!late || late->stored != late->written)
        return;
    const qint64 lateWrite = late->madeAt;
    const std::optional<QByteArray>& written = late->written;
    const security::KeychainQuery markItem = m_keychain.baseQuery(HeldChangeMark::keyFor(key(kTokenKey)));
    const security::KeychainReadResult mark = m_keychainAccess->read(markItem, kWithoutAsking);
    if (mark.ok() && HeldChangeMark::madeAt(mark.data, written) != lateWrite)
        return;
    if (!mark.ok() && !mark.notFound())
        return;
    if (mark.ok()) {
        const security::KeychainResult removed = m_keychainAccess->remove(markItem, kWithoutAsking);
        if (!removed.ok() && !removed.notFound())
            return;
    }
    // The change counts as one written at once from now on.
    std::lock_guard lock(m_stateMutex);
    if (m_lateWrite == lateWrite)
        m_lateWrite.reset();
}

void TokenAuth::takeStored(const std::optional<QByteArray>& stored)
{
    std::lock_guard lock(m_stateMutex);
    m_itemData = stored;
    m_itemSeen = true;
    m_held.reset();
    m_lateWrite.reset();
    m_notRead.reset();
    // The token is read from the item as at a start; a sealed one waits for the key, as then.
    m_token = stored && !m_encryptionEnabled ? security::decodeUtf8(*stored) : std::nullopt;
    // The other program's user is in its settings, not in this run's: the stored user stands until the
    // next start, and the held one goes with its token.
    m_userData.reset();
    // A save turns token mode on and a clear turns it off, there as here.
    m_enabled = stored.has_value();
}

std::optional<User> TokenAuth::currentUser() const
{
    std::optional<QByteArray> data;
    std::optional<QByteArray> sealingKey;
    {
        std::lock_guard lock(m_stateMutex);
        data = m_userData;
        if (m_encryptionEnabled)
            sealingKey = m_symmetricKey;
    }
    if (!data) {
        const UserDefaults& defaults = UserDefaults::standard();
        if (!defaults.hasStoredValue(key(kUserKey)))
            return std::nullopt;
        data = defaults.data(key(kUserKey));
    }
    QByteArray userJson = *data;
    if (sealingKey) {
        // Bytes that do not open were stored before sealing was turned on: take them as they are.
        if (std::optional<QByteArray> opened = security::aesgcm::open(*sealingKey, *data))
            userJson = std::move(*opened);
    }
    try {
        return User::fromJson(json::parse(userJson), DateCoding::SecondsSinceReferenceDate);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<QString> TokenAuth::currentTokenLocked() const
{
    if (m_token)
        return m_token;
    if (m_itemData && m_encryptionEnabled && m_symmetricKey) {
        if (std::optional<QByteArray> opened = security::aesgcm::open(*m_symmetricKey, *m_itemData))
            return security::decodeUtf8(*opened);
    }
    if (m_itemData) {
        if (std::optional<QString> text = security::decodeUtf8(*m_itemData))
            return text;
    }
    // Still in the settings only when moving it into the keychain failed.
    return legacyTokenText(UserDefaults::standard());
}

std::optional<QString> TokenAuth::currentToken() const
{
    std::lock_guard lock(m_stateMutex);
    return currentTokenLocked();
}

std::optional<QString> TokenAuth::authorizationHeader() const
{
    std::lock_guard lock(m_stateMutex);
    if (!m_enabled)
        return std::nullopt;
    const std::optional<QString> token = currentTokenLocked();
    if (!token)
        return std::nullopt;
    return QStringLiteral("Bearer ") + *token;
}

void TokenAuth::clear()
{
    qint64 madeAt = QDateTime::currentMSecsSinceEpoch();
    std::lock_guard operation(m_operationMutex);
    // A sign-out already held, whose unlock the user was asked for: the same sign-out made again (the
    // account client clears the store, then the account tab does), which does not ask again.
    std::optional<HeldItem> heldSignOut;
    {
        std::lock_guard lock(m_stateMutex);
        m_token.reset();
        m_userData.reset();
        m_outcome.reset();
        m_lateWrite.reset();
        m_notRead.reset();
        m_enabled = false;
        m_loaded = true;
        m_symmetricKey.reset();
        m_encryptionEnabled = false;
        if (m_held && !m_held->item && m_held->askedTheUser)
            heldSignOut = m_held;
    }
    // A late write's mark would say when an earlier sign-out was made, and every absence of the item
    // looks alike: it goes before the sign-out made now, which is held while it stays.
    const auto removeBoth = [&] {
        security::KeychainResult result = m_keychainAccess->remove(
            m_keychain.baseQuery(HeldChangeMark::keyFor(key(kTokenKey))), kWithoutAsking);
        if (result.ok() || result.notFound())
            result = m_keychainAccess->remove(m_keychain.baseQuery(key(kTokenKey)), kWithoutAsking);
        return result;
    };
    // The user's sign-out: a locked keyring is asked once to unlock, as for a sign-in.
    std::optional<security::KeychainResult> unlockAnswer;
    const security::KeychainResult removed
        = heldSignOut ? removeBoth() : withTheUsersUnlock(*m_keychainAccess, unlockAnswer, removeBoth);
    if (removed.ok() || removed.notFound()) {
        std::lock_guard lock(m_stateMutex);
        m_itemData.reset();
        m_itemSeen = true;
        m_held.reset();
    } else if (heldSignOut && removed.status == security::KeychainStatus::InteractionNotAllowed) {
        // Still locked, as the user left it at the prompt: the sign-out stays held as it was, with the
        // user's answer.
    } else {
        // The mode is off all the same, so no header goes out; the removal is held and tried again.
        qCWarning(lcTokenAuth, "Cannot remove the account token from the keychain: %s",
            qPrintable(removed.describe()));
        if (heldSignOut)
            madeAt = heldSignOut->madeAt;
        hold(std::nullopt, {}, removed, madeAt, heldSignOut.has_value() || unlockAnswer.has_value());
    }
    UserDefaults& defaults = UserDefaults::standard();
    defaults.remove(key(kTokenKey));
    defaults.remove(key(kUserKey));
    defaults.set(key(kEnabledKey), false);
    defaults.set(key(kEncEnabledKey), false);
    tellSharedHold(true, unlockAnswer);
}

void TokenAuth::enableEncryption(const QString& passphrase)
{
    std::lock_guard operation(m_operationMutex);
    UserDefaults& defaults = UserDefaults::standard();
    QByteArray salt = defaults.data(key(kSaltKey));
    if (!defaults.hasStoredValue(key(kSaltKey))) {
        salt = security::secureRandomBytes(16);
        defaults.set(key(kSaltKey), salt);
    }
    const QByteArray symmetricKey
        = security::sha256(salt + QByteArray(kKeyDerivationIdentifier) + passphrase.toUtf8());
    {
        std::lock_guard lock(m_stateMutex);
        m_symmetricKey = symmetricKey;
        m_encryptionEnabled = true;
    }
    defaults.set(key(kEncEnabledKey), true);
}

void TokenAuth::disableEncryption()
{
    std::lock_guard operation(m_operationMutex);
    {
        std::lock_guard lock(m_stateMutex);
        m_symmetricKey.reset();
        m_encryptionEnabled = false;
    }
    UserDefaults::standard().set(key(kEncEnabledKey), false);
}

} // namespace velmora::betterauth
