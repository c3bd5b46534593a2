#include "BetterAuth/KeyringHold.h"

#include "BetterAuth/HeldChangeMark.h"
#include "Platform/Foundation/SessionBusWatch.h"
#include "Platform/Security/SecretServiceKeychain.h"

namespace velmora::betterauth {

namespace {

// Every hold alive, for the program's end. Main thread.
QList<KeyringHold*>& liveHolds()
{
    static QList<KeyringHold*> holds;
    return holds;
}

// A sign-out held anywhere outweighs a sign-in held elsewhere: the keyring still holds a sign-in.
void addTo(std::optional<NotKept>& said, const KeyringHold* hold)
{
    if (!hold || !hold->notKept())
        return;
    if (!said || (said->change == HeldChange::SignIn && hold->notKept()->change == HeldChange::SignOut))
        said = hold->notKept();
}

// The user dismissed the unlock prompt they last saw. Main thread.
bool g_unlockDeclined = false;

void sayToEveryHold()
{
    for (KeyringHold* hold : std::as_const(liveHolds())) {
        if (hold->notKept() || hold->notRead())
            Q_EMIT hold->notKeptChanged();
    }
}

} // namespace

KeyringHold::KeyringHold(std::function<void()> tryAgain, QObject* parent)
    : QObject(parent)
    , m_tryAgain(std::move(tryAgain))
{
    liveHolds().append(this);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &KeyringHold::tryNow);
    m_markLife.setSingleShot(true);
    connect(&m_markLife, &QTimer::timeout, this, &KeyringHold::markDue);
    // A keyring daemon started or restarted, the user unlocked the keyring (its service announces the
    // collection's change), or the session bus through which it is reached answers again: what the
    // keyring could not take a moment ago is offered now, not at the next of the ever longer waits.
    auto& service = security::SecretServiceOwner::shared();
    connect(&service, &security::SecretServiceOwner::changed, this, &KeyringHold::tryAtOnce);
    connect(&service, &security::SecretServiceOwner::collectionChanged, this, &KeyringHold::tryAtOnce);
    // An item another program wrote: the keyring takes changes now, and a change this program wrote late
    // may have been written over.
    connect(&service, &security::SecretServiceOwner::itemsChanged, this, &KeyringHold::tryAtOnce);
    connect(&foundation::SessionBusWatch::shared(), &foundation::SessionBusWatch::answersAgain, this,
        &KeyringHold::tryAtOnce);
}

KeyringHold::~KeyringHold()
{
    liveHolds().removeOne(this);
}

void KeyringHold::hold(const NotKept& notKept)
{
    if (notKept.why.status == security::KeychainStatus::UserCanceled && !g_unlockDeclined) {
        g_unlockDeclined = true;
        sayToEveryHold();
    }
    if (notKept != m_notKept || m_outcome) {
        m_notKept = notKept;
        m_outcome.reset();
        Q_EMIT notKeptChanged();
    }
    if (m_retry.isActive())
        return;
    m_retry.start(m_nextRetry);
    m_nextRetry = std::min(m_nextRetry * 2, m_longestRetry);
}

void KeyringHold::kept()
{
    m_retry.stop();
    m_nextRetry = m_firstRetry;
    if (!m_notKept)
        return;
    // The keyring took it: it is unlocked now. (With nothing held, nothing says so.)
    g_unlockDeclined = false;
    m_notKept.reset();
    Q_EMIT notKeptChanged();
}

void KeyringHold::ended(const HeldOutcome& outcome)
{
    m_retry.stop();
    m_nextRetry = m_firstRetry;
    g_unlockDeclined = false;
    if (!m_notKept && m_outcome == outcome)
        return;
    m_notKept.reset();
    m_outcome = outcome;
    Q_EMIT notKeptChanged();
}

void KeyringHold::setNotRead(const std::optional<security::KeychainResult>& why)
{
    if (why == m_notRead)
        return;
    m_notRead = why;
    Q_EMIT notKeptChanged();
}

void KeyringHold::readLate()
{
    setNotRead(std::nullopt);
    // The keyring let it be read: it is unlocked now.
    g_unlockDeclined = false;
    Q_EMIT readAtLast();
}

bool KeyringHold::unlockDeclined()
{
    return g_unlockDeclined;
}

void KeyringHold::noteUnlockAnswer(const security::KeychainResult& answer)
{
    g_unlockDeclined = answer.status == security::KeychainStatus::UserCanceled;
    sayToEveryHold();
    if (!answer.ok())
        return;
    // Its news follows, but the user waits for this: every hold tries now.
    for (KeyringHold* hold : QList<KeyringHold*>(liveHolds()))
        hold->tryAtOnce();
}

void KeyringHold::forgetOutcomes()
{
    for (KeyringHold* hold : std::as_const(liveHolds())) {
        if (hold->m_outcome) {
            hold->m_outcome.reset();
            Q_EMIT hold->notKeptChanged();
        }
    }
}

void KeyringHold::wroteLate()
{
    m_markLife.start(m_longestRetry + HeldChangeMark::kTurnPatience);
}

void KeyringHold::setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest)
{
    m_firstRetry = first;
    m_longestRetry = longest;
    m_nextRetry = first;
}

void KeyringHold::tryAtOnce()
{
    m_retry.stop();
    m_nextRetry = m_firstRetry;
    tryNow();
    Q_EMIT keyringNews();
}

void KeyringHold::tryNow()
{
    if (m_notKept && m_tryAgain)
        m_tryAgain();
}

bool KeyringHold::asksAgainAtOnce(const security::KeychainResult& failure)
{
    switch (failure.status) {
    case security::KeychainStatus::NoAnswer:
    case security::KeychainStatus::SessionBusSilent:
    case security::KeychainStatus::InteractionNotAllowed:
    case security::KeychainStatus::UserCanceled:
        return false;
    default:
        return true;
    }
}

std::optional<NotKept> KeyringHold::together(std::initializer_list<const KeyringHold*> holds)
{
    std::optional<NotKept> said;
    for (const KeyringHold* hold : holds)
        addTo(said, hold);
    return said;
}

std::optional<HeldOutcome> KeyringHold::outcomeTogether(std::initializer_list<const KeyringHold*> holds)
{
    std::optional<HeldOutcome> said;
    for (const KeyringHold* hold : holds) {
        if (!hold || !hold->outcome())
            continue;
        if (!said || (said->end == HeldEnd::KeptUnsure && hold->outcome()->end == HeldEnd::Replaced))
            said = hold->outcome();
    }
    return said;
}

void KeyringHold::tryAgainAtProgramEnd()
{
    for (KeyringHold* hold : std::as_const(liveHolds())) {
        hold->m_retry.stop();
        hold->tryNow();
    }
}

std::optional<NotKept> KeyringHold::notKeptAtProgramEnd()
{
    std::optional<NotKept> said;
    for (const KeyringHold* hold : std::as_const(liveHolds()))
        addTo(said, hold);
    return said;
}

} // namespace velmora::betterauth
