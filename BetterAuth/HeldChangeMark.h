#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

namespace velmora::betterauth {

// A change of a keyring item that was held (the keyring refused it when it was made) reaches the
// item late, and the item then looks as new as its write. So the store that writes it leaves a mark
// beside the item, in the keyring too: when the change was made, and a digest of the value it wrote
// (or that it removed the item). Another program holding a change of the same item reads the mark to
// tell which of the two changes is newer; the two take turns at it (security::Keychain::guardChanges),
// so that each judges what the other wrote. A change kept at once leaves no mark, and costs no look
// at one: its write is when it was made, and a mark of an earlier late write no longer matches the
// item. Only a sign-out could match one again (every sign-out leaves the same cookie list, and no
// token), so a sign-out removes the mark first. The store that wrote late removes its mark with its
// next change, or once another program's newer change has taken the item.
struct HeldChangeMark {
    // How long a store waits for another program's turn at the keyring's changes to end
    // (security::Keychain::guardChanges) before it offers its held change all the same.
    static constexpr std::chrono::seconds kTurnPatience { 5 };

    // The mark's key beside the item's.
    static QString keyFor(const QString& itemKey);
    // The mark of a late write of `value` (nullopt: the item removed), for a change made at `madeAtMs`
    // (milliseconds since the epoch).
    static QByteArray make(const std::optional<QByteArray>& value, qint64 madeAtMs);
    // When the change the item holds (`value`) was made, when `mark` is that of its late write; nullopt
    // when there is no mark, it is unreadable, or it stands for another value.
    static std::optional<qint64> madeAt(
        const std::optional<QByteArray>& mark, const std::optional<QByteArray>& value);

    // What becomes of a held change once the keyring can be read again.
    enum class Verdict {
        // The item already holds it.
        AlreadyThere,
        Write,
        // Written, though whether what the item holds is newer cannot be told: the store could not read
        // the item when the change was made, and no mark says when its value was made. The user's own
        // change is kept, and said to be kept so.
        WriteUnsure,
        // The item holds a newer change than the held one: the store takes that one instead.
        Drop,
    };
    // `held` was made at `madeAtMs`; the item holds `stored`, whose change was made at `storedMadeAt`
    // when a mark says so; `seen` is what the store last saw in the item (nullopt: it never could read
    // it). Without a mark, a value other than the one last seen was stored by another program since it
    // was seen: after the held change, when the keyring answered as the change was made
    // (`answeredWhenHeld`: it refused it, but was there to be asked), and it counts as newer. When it
    // did not answer, or waited on the user, what it held then is unknown: whether the value is newer
    // cannot be told, and the user's own change is kept, said to be kept so.
    static Verdict judge(const std::optional<QByteArray>& held, qint64 madeAtMs,
        const std::optional<QByteArray>& stored, std::optional<qint64> storedMadeAt,
        const std::optional<std::optional<QByteArray>>& seen, bool answeredWhenHeld);
};

} // namespace velmora::betterauth
