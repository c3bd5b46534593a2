#include "BetterAuth/CookieStorage.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/ClientUtilities.h"
#include "BetterAuth/HeldChangeMark.h"
#include "BetterAuth/JSONCoding.h"
#include "BetterAuth/KeychainStorage.h"
#include "Platform/Security/KeychainError.h"
#include "Platform/Security/SecretServiceKeychain.h"

#include "Platform/Foundation/Worker.h"

#include <QMutexLocker>
#include <QThread>
#include <QTimeZone>

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace velmora::betterauth {

Q_LOGGING_CATEGORY(lcCookieStorage, "com.betterauth.CookieStorage", QtInfoMsg)

// One save at a time on the keyring worker, each with the newest list: a burst of changes coalesces
// into the saves of its first and last list, and an older list never overwrites a newer one. The jar
// hears how the last save of a burst went.
//
// A list the keychain refused is held, and so is every list after it until one is written: the held
// change dates from the first change the keychain did not take, and a list that carries it is written
// only over an older one (HeldChangeMark). When another program (a second instance) stored a newer
// list meanwhile, the held list is dropped, with the lists queued on top of it, and the jar takes the
// stored one; until it has, the lists it hands over still carry the dropped change and are not saved.
// The same holds for the list after one written late, should another program's newer held change have
// been written over it since.
class CookieStorage::Writer {
public:
    // How the last save of a burst went.
    struct Saved {
        security::KeychainResult result;
        // The held list was dropped for this newer one the keychain holds (nullopt inside: no item).
        std::optional<std::optional<QString>> newer;
    };

    explicit Writer(std::shared_ptr<StorageProtocol> keychain)
        : m_keychain(std::move(keychain))
    {
    }

    // `heldSince`: the list carries changes held since then, made while the keychain could not be
    // read. Called with the jar's lock held, so lists arrive in the order they were made.
    static void schedule(const std::shared_ptr<Writer>& writer, QByteArray text,
        std::optional<qint64> heldSince, CookieStorage* jar)
    {
        std::unique_lock lock(writer->m_mutex);
        if (writer->m_dropped)
            return;
        Pending next { std::move(text), QDateTime::currentMSecsSinceEpoch(), heldSince };
        // The list it replaces was not written either: its changes are older.
        if (const std::optional<Pending>& replaced = writer->m_pending) {
            next.firstChange = std::min(next.firstChange, replaced->firstChange);
            next.heldSince = earlier(next.heldSince, replaced->heldSince);
        }
        writer->m_pending = std::move(next);
        if (writer->m_running)
            return;
        writer->m_running = true;
        lock.unlock();
        foundation::runOnWorker(
            foundation::Worker::Keyring, jar, [writer] { return writer->run(); },
            [jar](foundation::Outcome<Saved> saved) {
                if (saved)
                    jar->applySaved(saved->newer, saved->result);
                else
                    jar->applySaved(std::nullopt,
                        security::KeychainResult::failure(
                            security::KeychainStatus::Internal, saved.reason()));
            });
    }

    // The list the keychain holds, as read: the jar holds it now, with its changes on top. Before any
    // save, and after a drop. Called with the jar's lock held.
    void setSeen(const std::optional<QString>& stored)
    {
        std::lock_guard lock(m_mutex);
        m_seen = stored;
        m_answeredWhenHeld = true;
        m_dropped = false;
    }

    // After a list this jar wrote late: whether another program's newer change has been written over it
    // since (a held one its mark dates later, or one made at once), and the list to take then. Keyring
    // worker, as the saves.
    std::optional<std::optional<QString>> lookForNewer()
    {
        std::unique_lock lock(m_mutex);
        const std::optional<qint64> lateWrite = m_lateWrite;
        const std::optional<QString> seen = m_seen;
        // A save on its way looks for itself (writeAfterLateWrite).
        if (!lateWrite || m_heldSince || m_pending || m_dropped)
            return std::nullopt;
        lock.unlock();
        const QString markKey = HeldChangeMark::keyFor(QString::fromLatin1(kCookieKey));
        std::optional<QString> stored;
        std::optional<QByteArray> mark;
        try {
            stored = m_keychain->load(QString::fromLatin1(kCookieKey));
            if (stored == seen)
                return std::nullopt;
            mark = bytesOf(m_keychain->load(markKey));
        } catch (const std::exception&) {
            // Asked again at the keyring's next news.
            return std::nullopt;
        }
        const std::optional<qint64> storedMadeAt = HeldChangeMark::madeAt(mark, bytesOf(stored));
        if (storedMadeAt && *storedMadeAt <= *lateWrite)
            return std::nullopt;
        removeOwnMark(mark, seen, *lateWrite);
        return dropFor(stored).newer;
    }

    // A held list was written late since this was last asked: its mark is to go once it has served.
    bool takeNewLateWrite()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_newLateWrite, false);
    }

    // The mark of the list written late has served (KeyringHold::markDue()): it goes, when the item still
    // holds that list and the mark is still its own. Keyring worker, as the saves.
    void dropLateMark()
    {
        std::unique_lock lock(m_mutex);
        const std::optional<qint64> lateWrite = m_lateWrite;
        const std::optional<QString> seen = m_seen;
        // A save on its way deals with the mark itself (writeAfterLateWrite). The saves run on this
        // worker too, so none runs meanwhile.
        if (!lateWrite || m_heldSince || m_pending || m_dropped)
            return;
        lock.unlock();
        const std::unique_ptr<security::KeychainChangeGuard> turn = takeTurn();
        const QString markKey = HeldChangeMark::keyFor(QString::fromLatin1(kCookieKey));
        try {
            // Another program's list in the item is lookForNewer()'s.
            if (m_keychain->load(QString::fromLatin1(kCookieKey)) != seen)
                return;
            const std::optional<QString> mark = m_keychain->load(markKey);
            if (mark && HeldChangeMark::madeAt(bytesOf(mark), bytesOf(seen)) != lateWrite)
                return;
            if (mark)
                m_keychain->remove(markKey);
        } catch (const std::exception&) {
            // A keyring that cannot be read now leaves the mark to the next list.
            return;
        }
        std::lock_guard guard(m_mutex);
        // The list counts as one written at once from now on.
        if (m_lateWrite == lateWrite)
            m_lateWrite.reset();
    }

    // A held list was written over one whose age could not be told, since this was last asked.
    bool takeKeptUnsure()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_keptUnsure, false);
    }

    void waitForIdle()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return !m_running; });
    }

private:
    struct Pending {
        QByteArray text;
        // When the first change of the list that is not in the keychain was made (ms since the epoch).
        qint64 firstChange = 0;
        std::optional<qint64> heldSince;
    };

    static std::optional<qint64> earlier(std::optional<qint64> a, std::optional<qint64> b)
    {
        if (!a || (b && *b < *a))
            return b;
        return a;
    }

    static std::optional<QByteArray> bytesOf(const std::optional<QString>& text)
    {
        return text ? std::optional(text->toUtf8()) : std::nullopt;
    }

    static security::KeychainResult failureOf(const std::exception& error)
    {
        if (const auto* keychain = dynamic_cast<const security::KeychainError*>(&error))
            return security::KeychainResult::failure(keychain->status(), keychain->detail());
        return security::KeychainResult::failure(
            security::KeychainStatus::Internal, QString::fromUtf8(error.what()));
    }

    Saved run()
    {
        Saved last;
        for (;;) {
            std::unique_lock lock(m_mutex);
            if (!m_pending) {
                m_running = false;
                m_idle.notify_all();
                return last;
            }
            const Pending pending = *std::exchange(m_pending, std::nullopt);
            const std::optional<qint64> heldSince = earlier(m_heldSince, pending.heldSince);
            const std::optional<qint64> lateWrite = m_lateWrite;
            const std::optional<QString> seen = m_seen;
            const bool answeredWhenHeld = m_answeredWhenHeld;
            lock.unlock();
            if (heldSince)
                last = keepHeld(pending, *heldSince, seen, answeredWhenHeld);
            else if (lateWrite)
                last = writeAfterLateWrite(pending, *lateWrite, seen);
            else
                last = { writeAtOnce(pending.text), std::nullopt };
            if (last.result.ok())
                continue;
            lock.lock();
            // A list refused right after a late write still carries the change written late, and
            // dates from it, not from the cookie set since (a session the server refreshes).
            m_heldSince = heldSince.value_or(lateWrite.value_or(pending.firstChange));
            lock.unlock();
            if (heldSince)
                continue;
            // What the keychain holds as the change is held: a list another program stored before it
            // is older than it. A keychain that did not answer, or waits on the user, is not asked now,
            // and what it held then stays unknown, unless this jar wrote it late after the change it
            // dates from.
            const bool answered = KeyringHold::asksAgainAtOnce(last.result);
            std::optional<QString> stored = seen;
            if (answered) {
                try {
                    stored = m_keychain->load(QString::fromLatin1(kCookieKey));
                } catch (const std::exception&) {
                }
            }
            lock.lock();
            m_seen = stored;
            m_answeredWhenHeld = answered || lateWrite.has_value();
        }
    }

    // A list that carries a held change: written when it is newer than what the keychain holds.
    // `answeredWhenHeld`: the keychain answered when the change was made (HeldChangeMark::judge).
    Saved keepHeld(
        const Pending& pending, qint64 heldSince, const std::optional<QString>& seen, bool answeredWhenHeld)
    {
        // Another program (a second Velmora) may offer a held list of its own at this very moment (the
        // keyring's news reaches both): the two take turns, so that each judges what the other wrote.
        const std::unique_ptr<security::KeychainChangeGuard> turn = takeTurn();
        const QString markKey = HeldChangeMark::keyFor(QString::fromLatin1(kCookieKey));
        std::optional<QString> stored;
        std::optional<qint64> storedMadeAt;
        try {
            stored = m_keychain->load(QString::fromLatin1(kCookieKey));
            if (bytesOf(stored) != pending.text)
                storedMadeAt = HeldChangeMark::madeAt(bytesOf(m_keychain->load(markKey)), bytesOf(stored));
        } catch (const std::exception& error) {
            return { failureOf(error), std::nullopt };
        }
        switch (HeldChangeMark::judge(
            pending.text, heldSince, bytesOf(stored), storedMadeAt, bytesOf(seen), answeredWhenHeld)) {
        case HeldChangeMark::Verdict::Drop:
            return dropFor(stored);
        case HeldChangeMark::Verdict::WriteUnsure:
            qCInfo(lcCookieStorage,
                "The held cookies are kept over what the keychain held, which could not be read when they "
                "changed: whether that was newer cannot be told");
            {
                std::lock_guard lock(m_mutex);
                m_keptUnsure = true;
            }
            [[fallthrough]];
        case HeldChangeMark::Verdict::Write: {
            // The mark first: should the list's write fail after it, the mark names a list the item
            // does not hold and counts for nothing.
            try {
                m_keychain->save(markKey, QString::fromUtf8(HeldChangeMark::make(pending.text, heldSince)));
            } catch (const std::exception& error) {
                qCCritical(lcCookieStorage, "Failed to save cookies");
                return { failureOf(error), std::nullopt };
            }
            const security::KeychainResult written = write(pending.text, countOf(pending.text));
            if (!written.ok())
                return { written, std::nullopt };
            std::lock_guard lock(m_mutex);
            m_lateWrite = heldSince;
            m_newLateWrite = true;
            break;
        }
        case HeldChangeMark::Verdict::AlreadyThere:
            break;
        }
        std::lock_guard lock(m_mutex);
        m_seen = QString::fromUtf8(pending.text);
        m_heldSince.reset();
        return { security::KeychainResult::success(), std::nullopt };
    }

    // The first list after a held one was written late. Another program that held a newer change may
    // have written it over that one since: a list made on top of the older change (a session the server
    // refreshes) is not saved over it, and the jar takes the newer one. Once this list is written, the
    // mark that stands names nothing the item holds, and goes.
    Saved writeAfterLateWrite(const Pending& pending, qint64 lateWrite, const std::optional<QString>& seen)
    {
        const std::unique_ptr<security::KeychainChangeGuard> turn = takeTurn();
        const QString markKey = HeldChangeMark::keyFor(QString::fromLatin1(kCookieKey));
        std::optional<QString> stored;
        std::optional<qint64> storedMadeAt;
        try {
            stored = m_keychain->load(QString::fromLatin1(kCookieKey));
            if (stored != seen)
                storedMadeAt = HeldChangeMark::madeAt(bytesOf(m_keychain->load(markKey)), bytesOf(stored));
        } catch (const std::exception& error) {
            return { failureOf(error), std::nullopt };
        }
        if (storedMadeAt && *storedMadeAt > lateWrite)
            return dropFor(stored);
        const security::KeychainResult written = writeAtOnce(pending.text);
        if (!written.ok())
            return { written, std::nullopt };
        // A sign-out removed it before its list.
        if (countOf(pending.text) != 0) {
            try {
                m_keychain->remove(markKey);
            } catch (const std::exception&) {
                // A mark of a list the item does not hold counts for nothing.
            }
        }
        std::lock_guard lock(m_mutex);
        m_lateWrite.reset();
        return { written, std::nullopt };
    }

    // The mark of this jar's late write of `seen` at `lateWrite`, when `mark` is still it: the item no
    // longer holds that list. Its removal may fail: a mark of a list the item does not hold counts for
    // nothing.
    void removeOwnMark(
        const std::optional<QByteArray>& mark, const std::optional<QString>& seen, qint64 lateWrite)
    {
        if (HeldChangeMark::madeAt(mark, bytesOf(seen)) != lateWrite)
            return;
        try {
            m_keychain->remove(HeldChangeMark::keyFor(QString::fromLatin1(kCookieKey)));
        } catch (const std::exception&) {
        }
    }

    // A list that carries no held change, written as it is, with no look at a mark: its write is when
    // its change was made. But every sign-out leaves the same list, which a mark of an earlier
    // sign-out written late would date as old: a sign-out removes the mark first.
    security::KeychainResult writeAtOnce(const QByteArray& text)
    {
        if (countOf(text) == 0) {
            try {
                m_keychain->remove(HeldChangeMark::keyFor(QString::fromLatin1(kCookieKey)));
            } catch (const std::exception& error) {
                qCCritical(lcCookieStorage, "Failed to save cookies");
                return failureOf(error);
            }
        }
        return write(text, countOf(text));
    }

    std::unique_ptr<security::KeychainChangeGuard> takeTurn()
    {
        std::unique_ptr<security::KeychainChangeGuard> turn
            = m_keychain->guardChanges(HeldChangeMark::kTurnPatience);
        if (!turn)
            qCWarning(lcCookieStorage,
                "Another program keeps the keyring's changes to itself; the cookies are saved all the same");
        return turn;
    }

    // The keychain holds a newer list than the one to save: that one is dropped, with every list
    // queued on top of it, until the jar has taken the stored one.
    Saved dropFor(const std::optional<QString>& stored)
    {
        qCInfo(lcCookieStorage,
            "Another program stored newer cookies in the keychain; the ones here are "
            "dropped for them");
        std::lock_guard lock(m_mutex);
        m_seen = stored;
        m_heldSince.reset();
        m_lateWrite.reset();
        m_pending.reset();
        m_keptUnsure = false;
        m_dropped = true;
        return { security::KeychainResult::success(), stored };
    }

    static int countOf(const QByteArray& text)
    {
        try {
            return static_cast<int>(json::parse(text).size());
        } catch (const std::exception&) {
            return 0;
        }
    }

    security::KeychainResult write(const QByteArray& text, int count)
    {
        try {
            m_keychain->save(QString::fromLatin1(kCookieKey), QString::fromUtf8(text));
            qCDebug(lcCookieStorage, "Saved %d cookies to keychain", count);
            {
                std::lock_guard lock(m_mutex);
                m_seen = QString::fromUtf8(text);
            }
            return security::KeychainResult::success();
        } catch (const security::KeychainError& error) {
            qCCritical(lcCookieStorage, "Failed to save cookies");
            if (error.status() == security::KeychainStatus::NotAvailable) {
                static std::once_flag once;
                std::call_once(once, [] {
                    std::fputs(
                        "velmora: no Secret Service answers; the account's cookies last for this run only\n",
                        stderr);
                });
            }
            return security::KeychainResult::failure(error.status(), error.detail());
        } catch (const std::exception& error) {
            qCCritical(lcCookieStorage, "Failed to save cookies");
            return security::KeychainResult::failure(
                security::KeychainStatus::Internal, QString::fromUtf8(error.what()));
        }
    }

    std::shared_ptr<StorageProtocol> m_keychain;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::optional<Pending> m_pending;
    // What the keychain holds, as far as this jar saw: read, or saved last.
    std::optional<QString> m_seen;
    // The keychain answered when the held change was made: a list other than the one seen was stored
    // after it.
    bool m_answeredWhenHeld = true;
    // When the first change not in the keychain was made, while one is held.
    std::optional<qint64> m_heldSince;
    // When the change of a held list written late was made, until the next list is written.
    std::optional<qint64> m_lateWrite;
    // The held list was dropped for a newer one, which the jar has not taken yet.
    bool m_dropped = false;
    // A held list was written over one whose age could not be told (HeldChangeMark::WriteUnsure).
    bool m_keptUnsure = false;
    // A held list was written late, and the jar has not heard of it yet.
    bool m_newLateWrite = false;
    bool m_running = false;
};

namespace {

// 2001-01-01T00:00:00Z in seconds since the Unix epoch.
constexpr qint64 kReferenceDateOffset = 978307200;

QString text(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes);
}

Json cookieData(const QNetworkCookie& cookie)
{
    Json json = Json::object();
    json["name"] = text(cookie.name()).toStdString();
    json["value"] = text(cookie.value()).toStdString();
    json["domain"] = cookie.domain().toStdString();
    json["path"] = cookie.path().toStdString();
    if (!cookie.isSessionCookie())
        json["expiresDate"] = static_cast<double>(cookie.expirationDate().toMSecsSinceEpoch()) / 1000.0
            - static_cast<double>(kReferenceDateOffset);
    json["isSecure"] = cookie.isSecure();
    json["isHTTPOnly"] = cookie.isHttpOnly();
    switch (cookie.sameSitePolicy()) {
    case QNetworkCookie::SameSite::Default:
        json["sameSitePolicy"] = "None";
        break;
    case QNetworkCookie::SameSite::Lax:
        json["sameSitePolicy"] = "Lax";
        break;
    case QNetworkCookie::SameSite::Strict:
        json["sameSitePolicy"] = "Strict";
        break;
    case QNetworkCookie::SameSite::None:
        break;
    }
    return json;
}

// One stored record; throws DecodingError when a required member is missing or of another type.
QNetworkCookie makeCookie(const Json& json, const std::string& path)
{
    QNetworkCookie cookie(json::requiredString(json, "name", path).toUtf8(),
        json::requiredString(json, "value", path).toUtf8());
    cookie.setDomain(json::requiredString(json, "domain", path));
    cookie.setPath(json::requiredString(json, "path", path));
    if (const auto it = json.find("expiresDate"); it != json.end() && !it->is_null())
        cookie.setExpirationDate(json::decodeDate(
            *it, DateCoding::SecondsSinceReferenceDate, json::memberPath(path, "expiresDate")));
    cookie.setSecure(json::requiredBool(json, "isSecure", path));
    cookie.setHttpOnly(json::requiredBool(json, "isHTTPOnly", path));
    const auto sameSite = json::optionalString(json, "sameSitePolicy", path);
    if (sameSite == QLatin1String("Lax"))
        cookie.setSameSitePolicy(QNetworkCookie::SameSite::Lax);
    else if (sameSite == QLatin1String("Strict"))
        cookie.setSameSitePolicy(QNetworkCookie::SameSite::Strict);
    return cookie;
}

bool sameIdentity(const QNetworkCookie& a, const QNetworkCookie& b)
{
    return a.name() == b.name() && a.domain() == b.domain() && a.path() == b.path();
}

} // namespace

CookieStorage::CookieStorage(QObject* parent)
    : CookieStorage(std::make_shared<KeychainStorage>(QStringLiteral("BetterAuth")), parent)
{
}

CookieStorage::CookieStorage(std::shared_ptr<StorageProtocol> keychain, QObject* parent)
    : QNetworkCookieJar(parent)
    , m_keychain(std::move(keychain))
    , m_writer(std::make_shared<Writer>(m_keychain))
    , m_hold(new KeyringHold([this] { tryAgain(); }, this))
{
    connect(m_hold, &KeyringHold::notKeptChanged, this, &CookieStorage::notKeptChanged);
    // A list written late may have been written over since by another program's newer change.
    connect(m_hold, &KeyringHold::keyringNews, this, &CookieStorage::lookForNewer);
    // The mark of a list written late has served: it goes.
    connect(m_hold, &KeyringHold::markDue, this, [this] {
        foundation::runOnWorker(
            foundation::Worker::Keyring, this, [writer = m_writer] { writer->dropLateMark(); },
            [](foundation::Outcome<void>) {});
    });
    // The user unlocked the keyring at the account tab's prompt: the keyring's own news of it may come
    // later, or not at all from a service that announces nothing.
    connect(m_hold, &KeyringHold::keyringNews, this, &CookieStorage::readAgainIfUnread);
    // The stored list is read without asking the user to unlock the keyring: a locked one leaves it
    // unread, and it is read at the keyring's news (the user unlocked it, here or anywhere else, or
    // another keyring took over), with no change of the jar's to set that off.
    auto& service = security::SecretServiceOwner::shared();
    for (const auto news :
        { &security::SecretServiceOwner::changed, &security::SecretServiceOwner::collectionChanged })
        connect(&service, news, this, &CookieStorage::readAgainIfUnread);
    loadCookies();
}

void CookieStorage::readAgainIfUnread()
{
    QMutexLocker locker(&m_lock);
    if (m_stored != StoredList::Unreadable)
        return;
    m_stored = StoredList::Reading;
    locker.unlock();
    loadCookies(true);
}

void CookieStorage::lookForNewer()
{
    foundation::runOnWorker(
        foundation::Worker::Keyring, this, [writer = m_writer] { return writer->lookForNewer(); },
        [this](foundation::Outcome<std::optional<std::optional<QString>>> newer) {
            if (newer && newer.value())
                applySaved(newer.value(), security::KeychainResult::success());
        });
}

CookieStorage::~CookieStorage() = default;

std::optional<security::KeychainResult> CookieStorage::notKept() const
{
    if (!m_hold->notKept())
        return std::nullopt;
    return m_hold->notKept()->why;
}

bool CookieStorage::isLoaded() const
{
    QMutexLocker locker(&m_lock);
    return m_stored != StoredList::Reading;
}

QCoro::Task<void> CookieStorage::whenLoaded()
{
    while (!isLoaded()) {
        // The keyring worker runs its jobs in order, and their answers reach the main thread in the
        // same order: once an empty job queued now is back, the read ahead of it has been answered.
        auto behindTheRead = foundation::onKeyring(this, [] {});
        const auto passed = co_await std::move(behindTheRead);
        if (passed.callerGone())
            co_return;
    }
}

bool CookieStorage::isExpired(const QNetworkCookie& cookie, const QDateTime& now)
{
    return !cookie.isSessionCookie() && cookie.expirationDate() < now;
}

bool CookieStorage::matches(const QNetworkCookie& cookie, const QUrl& url)
{
    if (isExpired(cookie))
        return false;
    QString host;
    try {
        host = hostURL(url).host();
    } catch (const BetterAuthSwiftError&) {
        return false;
    }
    if (host.isEmpty())
        return false;
    // A cookie set without a Domain attribute holds its host and goes back to that host only; one
    // set with Domain (stored with a leading dot) goes to that domain and its subdomains.
    const QString domain = cookie.domain();
    if (domain.startsWith(QLatin1Char('.'))) {
        const QString bare = domain.mid(1);
        if (bare.isEmpty()
            || !(host.compare(bare, Qt::CaseInsensitive) == 0 || host.endsWith(domain, Qt::CaseInsensitive)))
            return false;
    } else if (host.compare(domain, Qt::CaseInsensitive) != 0) {
        return false;
    }
    if (!url.path().startsWith(cookie.path()))
        return false;
    if (cookie.isSecure() && url.scheme() != QLatin1String("https"))
        return false;
    return true;
}

QList<QNetworkCookie> CookieStorage::cookies() const
{
    QMutexLocker locker(&m_lock);
    QList<QNetworkCookie> result;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QNetworkCookie& cookie : m_cookieStore) {
        if (!isExpired(cookie, now))
            result << cookie;
    }
    return result;
}

QList<QNetworkCookie> CookieStorage::cookiesForURL(const QUrl& url) const
{
    QMutexLocker locker(&m_lock);
    QList<QNetworkCookie> result;
    for (const QNetworkCookie& cookie : m_cookieStore) {
        if (matches(cookie, url))
            result << cookie;
    }
    return result;
}

QList<QNetworkCookie> CookieStorage::cookiesForUrl(const QUrl& url) const
{
    return cookiesForURL(url);
}

void CookieStorage::storeLocked(const QNetworkCookie& cookie)
{
    m_cookieStore.removeIf([&](const QNetworkCookie& stored) { return sameIdentity(stored, cookie); });
    m_cookieStore.append(cookie);
}

void CookieStorage::addEarlyChangeLocked(const EarlyChange& change)
{
    if (m_earlyChanges.isEmpty())
        m_earlySince = QDateTime::currentMSecsSinceEpoch();
    m_earlyChanges.append(change);
}

void CookieStorage::setCookie(const QNetworkCookie& cookie)
{
    {
        QMutexLocker locker(&m_lock);
        storeLocked(cookie);
        if (m_stored != StoredList::Known)
            addEarlyChangeLocked({ EarlyChange::Kind::Store, cookie });
    }
    saveCookies();
}

void CookieStorage::setCookies(const QList<QNetworkCookie>& cookies, const QUrl&, const QUrl&)
{
    {
        QMutexLocker locker(&m_lock);
        for (const QNetworkCookie& cookie : cookies) {
            storeLocked(cookie);
            if (m_stored != StoredList::Known)
                addEarlyChangeLocked({ EarlyChange::Kind::Store, cookie });
        }
    }
    saveCookies();
}

bool CookieStorage::setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url)
{
    // Qt's own check on storing: no cookie for another site or for a public suffix.
    QList<QNetworkCookie> accepted;
    for (QNetworkCookie cookie : cookieList) {
        cookie.normalize(url);
        if (validateCookie(cookie, url))
            accepted << cookie;
    }
    if (accepted.isEmpty())
        return false;
    setCookies(accepted, url);
    return true;
}

bool CookieStorage::insertCookie(const QNetworkCookie& cookie)
{
    setCookie(cookie);
    return true;
}

bool CookieStorage::updateCookie(const QNetworkCookie& cookie)
{
    setCookie(cookie);
    return true;
}

bool CookieStorage::deleteCookie(const QNetworkCookie& cookie)
{
    qsizetype removed = 0;
    {
        QMutexLocker locker(&m_lock);
        removed = m_cookieStore.removeIf([&](const QNetworkCookie& stored) {
            return stored.name() == cookie.name() && stored.domain() == cookie.domain();
        });
        if (m_stored != StoredList::Known)
            addEarlyChangeLocked({ EarlyChange::Kind::Delete, cookie });
    }
    saveCookies();
    return removed > 0;
}

void CookieStorage::removeCookiesSinceDate(const QDateTime&)
{
    {
        QMutexLocker locker(&m_lock);
        m_cookieStore.clear();
        if (m_stored != StoredList::Known)
            addEarlyChangeLocked({ EarlyChange::Kind::RemoveAll, QNetworkCookie() });
    }
    saveCookies();
}

std::optional<QNetworkCookie> CookieStorage::sessionCookie() const
{
    QMutexLocker locker(&m_lock);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QNetworkCookie& cookie : m_cookieStore) {
        if (!isExpired(cookie, now) && text(cookie.name()) == m_cookieKey)
            return cookie;
    }
    return std::nullopt;
}

void CookieStorage::setSessionCookie(const QString& cookieText, const QUrl& url)
{
    const QUrl host = hostURL(url);
    QList<QNetworkCookie> parsed = QNetworkCookie::parseCookies(cookieText.toUtf8());
    // Held to the same check as the server's own cookies: one for another site is refused.
    while (!parsed.isEmpty()) {
        QNetworkCookie first = parsed.takeFirst();
        first.normalize(host);
        if (!validateCookie(first, host))
            break;
        setCookie(first);
        return;
    }
    throw BetterAuthSwiftError(QStringLiteral("Failed to get session cookie from callbackURL"));
}

void CookieStorage::waitForPendingSaves() const
{
    m_writer->waitForIdle();
}

void CookieStorage::loadCookies(bool withMark)
{
    // The stored text (and the mark beside it), or why the keychain could not give it.
    struct Read {
        std::optional<QString> text;
        std::optional<QString> mark;
        std::optional<security::KeychainResult> failure;
    };
    foundation::runOnWorker(
        foundation::Worker::Keyring, this,
        [keychain = m_keychain, key = m_cookieKey, withMark]() -> Read {
            try {
                Read read { keychain->load(key), std::nullopt, std::nullopt };
                if (withMark)
                    read.mark = keychain->load(HeldChangeMark::keyFor(key));
                return read;
            } catch (const security::KeychainError& error) {
                return { std::nullopt, std::nullopt,
                    security::KeychainResult::failure(error.status(), error.detail()) };
            }
        },
        [this](foundation::Outcome<Read> read) {
            if (!read)
                applyUnreadable(
                    security::KeychainResult::failure(security::KeychainStatus::Internal, read.reason()));
            else if (read->failure)
                applyUnreadable(*read->failure);
            else
                applyLoaded(read->text, read->mark);
        });
}

void CookieStorage::applyUnreadable(const security::KeychainResult& failure)
{
    bool holdsChanges = false;
    {
        QMutexLocker locker(&m_lock);
        m_stored = StoredList::Unreadable;
        m_readFailed = true;
        m_readFailure = failure;
        holdsChanges = !m_earlyChanges.isEmpty();
    }
    qCWarning(lcCookieStorage,
        "Cannot read the stored cookies from the keychain: %s. They stay stored as they are, and no "
        "cookie is saved over them until they can be read.",
        qPrintable(failure.describe()));
    if (holdsChanges)
        holdChanges(failure);
}

void CookieStorage::applySaved(
    const std::optional<std::optional<QString>>& newer, const security::KeychainResult& result)
{
    if (newer) {
        // Another program's newer list: the jar holds it from now on, and the held change is said to
        // be replaced, never kept.
        const HeldChange dropped = heldChange();
        m_keptUnsure = false;
        applyLoaded(*newer);
        m_hold->ended({ dropped, HeldEnd::Replaced });
        return;
    }
    if (!result.ok())
        return holdChanges(result);
    if (m_writer->takeNewLateWrite())
        m_hold->wroteLate();
    const bool writerUnsure = m_writer->takeKeptUnsure();
    if (std::exchange(m_keptUnsure, false) || writerUnsure)
        m_hold->ended({ heldChange(), HeldEnd::KeptUnsure });
    else
        m_hold->kept();
}

HeldChange CookieStorage::heldChange() const
{
    if (m_hold->notKept())
        return m_hold->notKept()->change;
    return cookies().isEmpty() ? HeldChange::SignOut : HeldChange::SignIn;
}

void CookieStorage::holdChanges(const security::KeychainResult& why)
{
    // A sign-out leaves the jar empty (every cookie removed); a sign-in leaves its session's cookies.
    m_hold->hold({ cookies().isEmpty() ? HeldChange::SignOut : HeldChange::SignIn, why });
}

void CookieStorage::tryAgain()
{
    QMutexLocker locker(&m_lock);
    switch (m_stored) {
    case StoredList::Unreadable:
        m_stored = StoredList::Reading;
        locker.unlock();
        loadCookies(true);
        return;
    case StoredList::Known:
        // The keychain refused the last save: the list as it is now goes again, as the held change.
        locker.unlock();
        saveCookies();
        return;
    case StoredList::Reading:
        // The read on its way answers for this one.
        return;
    }
}

void CookieStorage::setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest)
{
    m_hold->setRetryDelays(first, longest);
}

namespace {

// The cookies of a stored list that can be used: none when the list cannot be read, and none that has
// expired (`purged` says whether any had).
QList<QNetworkCookie> usableCookies(const std::optional<QString>& stored, bool* purged)
{
    QList<QNetworkCookie> loaded;
    *purged = false;
    if (!stored)
        return loaded;
    try {
        const Json array = json::parse(stored->toUtf8());
        if (!array.is_array())
            throw DecodingError(DecodingError::Kind::TypeMismatch, {}, "expected an array");
        for (std::size_t i = 0; i < array.size(); ++i) {
            const std::string path = "[" + std::to_string(i) + "]";
            json::requireObject(array[i], path);
            loaded << makeCookie(array[i], path);
        }
    } catch (const std::exception&) {
        qCCritical(lcCookieStorage, "Failed to load cookies");
        loaded.clear();
    }
    const qsizetype before = loaded.size();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    loaded.removeIf([&](const QNetworkCookie& cookie) { return CookieStorage::isExpired(cookie, now); });
    *purged = loaded.size() != before;
    return loaded;
}

} // namespace

void CookieStorage::applyLoaded(const std::optional<QString>& stored, const std::optional<QString>& mark)
{
    bool purged = false;
    const QList<QNetworkCookie> loaded = usableCookies(stored, &purged);
    bool changedMeanwhile = false;
    bool replaced = false;
    bool unsure = false;
    std::optional<qint64> heldSince;
    HeldChange held = HeldChange::SignIn;
    {
        QMutexLocker locker(&m_lock);
        m_cookieStore = loaded;
        for (const EarlyChange& change : std::as_const(m_earlyChanges)) {
            switch (change.kind) {
            case EarlyChange::Kind::Store:
                storeLocked(change.cookie);
                break;
            case EarlyChange::Kind::Delete:
                m_cookieStore.removeIf([&](const QNetworkCookie& kept) {
                    return kept.name() == change.cookie.name() && kept.domain() == change.cookie.domain();
                });
                break;
            case EarlyChange::Kind::RemoveAll:
                m_cookieStore.clear();
                break;
            }
        }
        changedMeanwhile = !m_earlyChanges.isEmpty();
        // Changes made while the keychain could not be read are held: whether the list it holds now is
        // older than they are, only a mark of another program's held change can tell.
        if (changedMeanwhile && m_readFailed) {
            held = m_cookieStore.isEmpty() ? HeldChange::SignOut : HeldChange::SignIn;
            const std::optional<QByteArray> storedBytes
                = stored ? std::optional(stored->toUtf8()) : std::nullopt;
            const std::optional<qint64> storedMadeAt
                = HeldChangeMark::madeAt(mark ? std::optional(mark->toUtf8()) : std::nullopt, storedBytes);
            if (storedMadeAt && *storedMadeAt > m_earlySince) {
                m_cookieStore = loaded;
                replaced = true;
                changedMeanwhile = false;
            } else {
                heldSince = m_earlySince;
                unsure = stored && !storedMadeAt && m_cookieStore != loaded;
            }
        }
        m_earlyChanges.clear();
        m_readFailed = false;
        m_stored = StoredList::Known;
        m_writer->setSeen(stored);
    }
    if (replaced) {
        qCInfo(lcCookieStorage,
            "Another program stored newer cookies in the keychain; the ones held here are dropped for them");
        m_keptUnsure = false;
        m_hold->ended({ held, HeldEnd::Replaced });
    } else if (unsure) {
        m_keptUnsure = true;
    }
    if (purged || changedMeanwhile)
        saveCookies(heldSince);
}

void CookieStorage::saveCookies(std::optional<qint64> heldSince)
{
    // The list is taken and queued under the lock, so changes reach the writer in the order they
    // were made and the newest list is written last.
    QMutexLocker locker(&m_lock);
    // Saved once the stored list is back, with these changes on top of it. A list the keychain could
    // not give is asked for again: it may answer now. Not one that did not answer (each request would
    // wait for it again: a request waits for the list), or that the keyring keeps locked: nothing but
    // an unlock changes that, and the keyring announces it. The changes are held, and the list is read
    // again at the keyring's news or the hold's next try.
    if (m_stored == StoredList::Unreadable) {
        if (!KeyringHold::asksAgainAtOnce(m_readFailure)) {
            const security::KeychainResult why = m_readFailure;
            locker.unlock();
            if (QThread::currentThread() == thread())
                holdChanges(why);
            else
                QMetaObject::invokeMethod(
                    this, [this, why] { holdChanges(why); }, Qt::QueuedConnection);
            return;
        }
        m_stored = StoredList::Reading;
        locker.unlock();
        loadCookies(true);
        return;
    }
    if (m_stored != StoredList::Known)
        return;
    Json array = Json::array();
    for (const QNetworkCookie& cookie : m_cookieStore)
        array.push_back(cookieData(cookie));
    QByteArray bytes;
    try {
        bytes = json::serialize(array);
    } catch (const std::exception&) {
        qCCritical(lcCookieStorage, "Failed to save cookies");
        return;
    }
    Writer::schedule(m_writer, std::move(bytes), heldSince, this);
}

} // namespace velmora::betterauth
