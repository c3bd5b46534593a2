#pragma once

#include "Platform/Security/Keychain.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>

namespace velmora::betterauth {

// What a change of the account that the keyring has not taken would undo if it were lost: the
// sign-in made in this run (the next start would be signed out, or signed in as before), or the
// sign-out (the keyring would still hold the sign-in).
enum class HeldChange { SignIn, SignOut };

// A change of the account held in memory only, and why the keyring did not take it.
struct NotKept {
    HeldChange change = HeldChange::SignIn;
    security::KeychainResult why;

    bool operator==(const NotKept&) const = default;
};

// How a held change ended when the keyring did not simply take it.
enum class HeldEnd {
    // Another program (a second instance) stored a newer change of the account meanwhile: the held
    // one was not written, or was written over, and the store took what the keyring holds.
    Replaced,
    // Written over what the keyring held, though the store could not tell whether that was newer: it
    // could not read the keyring before.
    KeptUnsure,
};

struct HeldOutcome {
    HeldChange change = HeldChange::SignIn;
    HeldEnd end = HeldEnd::Replaced;

    bool operator==(const HeldOutcome&) const = default;
};

// How the account's stores keep a change the keyring refuses: held in memory and offered to the
// keyring again on its own, never asking the user to unlock it (a locked keyring refuses it as such,
// with no prompt), a few seconds later and then less and less often, and at once when the
// keyring may take it now: another program takes the Secret Service's name (the user restarted the
// keyring daemon), the Secret Service announces a change of a collection (the user unlocked the
// keyring) or of an item (another program wrote one), or a silent session bus answers again; once more
// as the program ends. The store says what it holds with hold(), that all is kept with kept(), and how
// a held change ended otherwise with ended(); the hold calls back when a try is due. Main thread.
class KeyringHold : public QObject {
    Q_OBJECT
public:
    // `tryAgain` offers what is held to the keyring once more and reports with hold() or kept().
    explicit KeyringHold(std::function<void()> tryAgain, QObject* parent = nullptr);
    ~KeyringHold() override;

    // A change is held, for this reason: said at once, and tried again at the next turn. What was
    // said of an earlier held change's end goes.
    void hold(const NotKept& notKept);
    // Nothing is held any more.
    void kept();
    // Nothing is held any more, and the held change ended this way: said until the next change is
    // held, or the account's next sign-in or sign-out (forgetOutcomes()).
    void ended(const HeldOutcome& outcome);
    // What is held and why; nullopt while every change is kept.
    const std::optional<NotKept>& notKept() const { return m_notKept; }
    // How the last held change ended when the keyring did not simply take it; nullopt otherwise.
    const std::optional<HeldOutcome>& outcome() const { return m_outcome; }
    // What the store keeps in the keyring (the sign-in stored by an earlier run) could not be read: why,
    // until it is read or a change of the user's takes its place. Said with notKeptChanged(). The store
    // reads it again at the keyring's news, never asking the user.
    void setNotRead(const std::optional<security::KeychainResult>& why);
    const std::optional<security::KeychainResult>& notRead() const { return m_notRead; }
    // What could not be read has been read now: announced with readAtLast().
    void readLate();

    // Whether the keyring may be asked again right after it refused a change: one that did not answer,
    // or waits on the user at an unlock prompt, is not. Any thread.
    static bool asksAgainAtOnce(const security::KeychainResult& failure);

    // The first wait before the next try, and the longest: it doubles at every failure up to that.
    void setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest);

    // The held change was written late, its mark beside it (HeldChangeMark). Another program that held a
    // change of the same item meanwhile judges its own by that mark: it tries at the keyring's news of
    // this write, or at the latest after its longest wait between tries, and takes its turn. Once that
    // time has passed, the mark has served, and markDue() says so.
    void wroteLate();

    // The account's state when several stores hold its changes: a sign-out held anywhere is what
    // is said (the keyring still holds a sign-in), else the sign-in held, else nothing.
    static std::optional<NotKept> together(std::initializer_list<const KeyringHold*> holds);
    // The same for how held changes ended: a change replaced outweighs one kept unsure.
    static std::optional<HeldOutcome> outcomeTogether(std::initializer_list<const KeyringHold*> holds);
    // The user signed in or out anew: what every hold says of how an earlier change ended goes.
    static void forgetOutcomes();

    // The user dismissed the keyring's unlock prompt that a change of theirs (a sign-in or a sign-out)
    // or the account tab raised: what is held waits for an unlock the user makes, and nothing asks
    // again on its own. Said until something held is kept, or the user unlocks or asks again.
    static bool unlockDeclined();
    // How the unlock the user asked for ended: dismissed, or unlocked (every hold then tries at once).
    static void noteUnlockAnswer(const security::KeychainResult& answer);

    // The program's end, before it finishes the keyring's work: every hold that holds a change tries
    // once more.
    static void tryAgainAtProgramEnd();
    // After that work: what every hold alive still holds, together.
    static std::optional<NotKept> notKeptAtProgramEnd();

Q_SIGNALS:
    // notKept(), outcome() or notRead() changed.
    void notKeptChanged();
    // What the keyring holds and could not be read before has been read now: whoever took its absence
    // for a sign-out looks again.
    void readAtLast();
    // The mark of the change written late has served: the store removes it.
    void markDue();
    // The keyring may have changed hands, been unlocked, be reached again, or another program wrote an
    // item in it: after what is held was offered again. A store that wrote a held change late looks
    // then whether another program's newer one was written over it, though nothing is held any more.
    void keyringNews();

private:
    void tryNow();
    // The keyring may take what it refused a moment ago: a try now, and the waits start over.
    void tryAtOnce();

    std::function<void()> m_tryAgain;
    std::optional<NotKept> m_notKept;
    std::optional<HeldOutcome> m_outcome;
    std::optional<security::KeychainResult> m_notRead;
    QTimer m_retry;
    QTimer m_markLife;
    std::chrono::milliseconds m_firstRetry { std::chrono::seconds(5) };
    std::chrono::milliseconds m_longestRetry { std::chrono::minutes(5) };
    std::chrono::milliseconds m_nextRetry = m_firstRetry;
};

} // namespace velmora::betterauth
