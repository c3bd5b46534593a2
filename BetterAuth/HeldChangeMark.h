#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace velmora::betterauth {

// A change of a keyring item that was held (the keyring refused it when it was made) reaches the
// item late, and the item then looks as new as its write. So the store that writes it leaves a mark
// beside the item, in the keyring too: when the change was made, and a digest of the value it wrote
// (or that it removed the item). Another program holding a change of the same item reads the mark to
// tell which of the two changes is newer. A change kept at once leaves no mark of its own: its write is
// when it was made, and a mark left by an earlier late write no longer matches the item. Where it
// could (every sign-out leaves the same cookie list), the write dates itself in the mark that stands.
struct HeldChangeMark {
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
        // Written, though whether what the item holds is newer cannot be told: the store never read
        // the item before, and no mark says when its value was made. The user's own change is kept,
        // and said to be kept so.
        WriteUnsure,
        // The item holds a newer change than the held one: the store takes that one instead.
        Drop,
    };
    // `held` was made at `madeAtMs`; the item holds `stored`, whose change was made at `storedMadeAt`
    // when a mark says so; `seen` is what the store last saw in the item (nullopt: it never could read
    // it). Without a mark, a value other than the one last seen was stored by another program since
    // it was seen, and counts as newer.
    static Verdict judge(const std::optional<QByteArray>& held, qint64 madeAtMs,
        const std::optional<QByteArray>& stored, std::optional<qint64> storedMadeAt,
        const std::optional<std::optional<QByteArray>>& seen);
};

} // namespace velmora::betterauth
