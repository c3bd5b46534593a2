#pragma once

#include "BetterAuth/KeyringHold.h"
#include "BetterAuth/StorageProtocol.h"
#include "Platform/Security/Keychain.h"

#include <QDateTime>
#include <QList>
#include <QLoggingCategory>
#include <QMutex>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

#include <QCoroTask>

namespace velmora::betterauth {

Q_DECLARE_LOGGING_CATEGORY(lcCookieStorage)

// What the account client asks of its cookie jar.
class CookieStorageProtocol {
public:
    virtual ~CookieStorageProtocol() = default;
    // The first unexpired cookie named by the storage's key.
    virtual std::optional<QNetworkCookie> sessionCookie() const = 0;
    // Stores the first cookie of a Set-Cookie text for the URL's host. Throws BetterAuthSwiftError.
    virtual void setSessionCookie(const QString& cookieText, const QUrl& url) = 0;
    // Removes every cookie (the date is not looked at) and saves.
    virtual void removeCookiesSinceDate(const QDateTime& date) = 0;
};

// The account client's cookie jar: the cookies in memory, in the order they were stored, persisted
// as one JSON array (dates in seconds since 2001-01-01) in the keychain item of service "BetterAuth",
// account "better-auth.persistent-cookies". Cookies are credentials: they are never written to
// a file. The stored list is read on the keyring worker, which may wait for the keyring: the jar
// starts empty, and a request awaits whenLoaded() before it asks for its cookies. Changes made before
// the list is back are applied on top of it. Saves run on the keyring worker, one at a time, the newest
// list last, and never before the stored list is back (it would be overwritten). A read the keychain
// fails is no empty list: the item keeps what it holds, and nothing is saved over it until a read
// succeeds and the changes made meanwhile land on top of it. No call asks the user to
// unlock the keyring (the sign-in's token does, once for the whole sign-in): a list left unread by a
// locked keyring is read again at the keyring's news, such as the user's unlock. The next change asks
// for it again, unless the keyring did not answer or refused it as locked a moment ago: each request
// would wait behind it again. Changes held that way (a sign-in made while the keyring cannot be read)
// are not left to the next change: the list is read again on its own, a few seconds later and then
// less and less often, at once when the keyring may take them (KeyringHold), and once more as the
// program ends. A save the keychain refuses is tried again the same way, with every change made since.
// A held change is written only when it is the newer: over the list last seen in the keychain, or over
// one another program held too and wrote later, as its mark says (HeldChangeMark); two programs that
// offer theirs at once take turns. A list another program (a second instance) stored after the held
// change was made is newer: the held change is dropped and the jar takes that list, so that no later
// save (a session the server refreshes) brings the dropped one back. So too when another program's
// newer change was written over a list this jar wrote late: the jar looks at the keyring's news (an
// item another program wrote among it), and at its next save. Where it cannot be told whether a list
// without a mark is newer (the keychain was never read, or did not answer or waited on the user when
// the change was made), the user's own changes are kept over it, and the hold says so. A list saved
// with nothing held is written as it is, with no look at a mark; the mark of a late write goes with the
// jar's next list, and every sign-out removes it.
class CookieStorage : public QNetworkCookieJar, public CookieStorageProtocol {
    Q_OBJECT
public:
    static constexpr const char* kCookieKey = "better-auth.persistent-cookies";

    // The keychain store of service "BetterAuth".
    explicit CookieStorage(QObject* parent = nullptr);
    explicit CookieStorage(std::shared_ptr<StorageProtocol> keychain, QObject* parent = nullptr);
    // Saves still queued go on without the jar; the program's end waits for them.
    ~CookieStorage() override;

    // No read of the stored list is on its way: it has been read, or the keychain failed to give it
    // (the jar then holds only the changes made since it started).
    bool isLoaded() const;
    // Resumes on the main thread once no read of the stored list is on its way; at once when none is.
    QCoro::Task<void> whenLoaded();

    // Every stored cookie that has not expired.
    QList<QNetworkCookie> cookies() const;
    // The stored cookies that match the URL.
    QList<QNetworkCookie> cookiesForURL(const QUrl& url) const;
    // Replaces a cookie of the same name, domain and path and appends it; saves.
    void setCookie(const QNetworkCookie& cookie);
    // Stores each cookie as setCookie does (the URLs are not looked at); saves once.
    void setCookies(
        const QList<QNetworkCookie>& cookies, const QUrl& url = {}, const QUrl& mainDocumentURL = {});
    // Removes every cookie of the same name and domain, whatever its path; saves.
    bool deleteCookie(const QNetworkCookie& cookie) override;
    void removeCookiesSinceDate(const QDateTime& date) override;

    std::optional<QNetworkCookie> sessionCookie() const override;
    void setSessionCookie(const QString& cookieText, const QUrl& url) override;

    // The jar as the network access manager uses it.
    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) override;
    bool insertCookie(const QNetworkCookie& cookie) override;
    bool updateCookie(const QNetworkCookie& cookie) override;

    // Blocks until the saves requested so far have reached the store. Tests only: the program's main
    // thread never waits for the keyring.
    void waitForPendingSaves() const;

    // Why changes to the cookies are not in the keyring (the keychain's failure to read the stored
    // list, or to save the new one), while they are held in memory only; nullopt once they are kept,
    // or when nothing is held. notKeptChanged() follows every change of it.
    std::optional<security::KeychainResult> notKept() const;
    // What is held: the sign-in (the jar holds cookies) or the sign-out (it holds none), and why.
    const KeyringHold& hold() const { return *m_hold; }
    // The first wait before the list is read or saved again on its own, and the longest: it doubles
    // at every failure up to that.
    void setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest);

    static bool matches(const QNetworkCookie& cookie, const QUrl& url);
    static bool isExpired(
        const QNetworkCookie& cookie, const QDateTime& now = QDateTime::currentDateTimeUtc());

    class Writer;

Q_SIGNALS:
    void notKeptChanged();

private:
    // `withMark`: the mark of a held change is read with the list, for the changes held meanwhile.
    void loadCookies(bool withMark = false);
    // `stored` is the list the keychain holds; `mark` the mark beside it, when it was read.
    void applyLoaded(const std::optional<QString>& stored, const std::optional<QString>& mark = std::nullopt);
    void applyUnreadable(const security::KeychainResult& failure);
    void applySaved(
        const std::optional<std::optional<QString>>& newer, const security::KeychainResult& result);
    // `heldSince`: the list carries changes made since then that the keychain did not take.
    void saveCookies(std::optional<qint64> heldSince = std::nullopt);
    void storeLocked(const QNetworkCookie& cookie);
    // The kind of change the jar holds: a sign-out leaves it empty (every cookie removed), a sign-in
    // leaves its session's cookies.
    HeldChange heldChange() const;
    // The keychain did not take the changes: they are held, as a sign-in or a sign-out.
    void holdChanges(const security::KeychainResult& why);
    // Reads the stored list again (and saves the changes on top of it) or saves the list again,
    // whichever the failure held back.
    void tryAgain();
    // After a list written late: takes another program's newer change written over it since, and says
    // that the held one was replaced.
    void lookForNewer();
    // The stored list could not be read (a locked keyring): it is read again.
    void readAgainIfUnread();

    std::shared_ptr<StorageProtocol> m_keychain;
    QString m_cookieKey = QString::fromLatin1(kCookieKey);
    mutable QMutex m_lock;
    QList<QNetworkCookie> m_cookieStore;
    std::shared_ptr<Writer> m_writer;
    // What the jar knows of the list the keychain holds.
    enum class StoredList {
        Reading, // a read is on its way
        Known, // read: the jar holds it with every change since, and its saves replace it
        Unreadable, // the last read failed: nothing is saved over the item until a read succeeds
    };
    StoredList m_stored = StoredList::Reading;
    // Changes made while the stored list was not known, in order, to apply on top of it: a cookie
    // stored, a cookie deleted (by name and domain), or every cookie removed (no cookie).
    struct EarlyChange {
        enum class Kind { Store, Delete, RemoveAll } kind;
        QNetworkCookie cookie;
    };
    QList<EarlyChange> m_earlyChanges;
    void addEarlyChangeLocked(const EarlyChange& change);
    // When the first of them was made (ms since the epoch).
    qint64 m_earlySince = 0;
    // A read of the stored list failed, and none succeeded since: the keychain was never read, and
    // changes made meanwhile are held.
    bool m_readFailed = false;
    // Why the last read failed.
    security::KeychainResult m_readFailure;
    // Main thread.
    KeyringHold* m_hold;
    // The held changes were put on top of a list the keychain was never read for before: once they are
    // kept, the hold says they were kept unsure.
    bool m_keptUnsure = false;
};

} // namespace velmora::betterauth
