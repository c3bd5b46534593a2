#include "BetterAuth/CookieStorage.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/ClientUtilities.h"
#include "BetterAuth/JSONCoding.h"
#include "BetterAuth/KeychainStorage.h"
#include "Platform/Security/KeychainError.h"

#include "Platform/Foundation/Worker.h"

#include <QMutexLocker>
#include <QTimeZone>

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace velmora::betterauth {

Q_LOGGING_CATEGORY(lcCookieStorage, "com.betterauth.CookieStorage", QtInfoMsg)

// One save at a time on the keyring worker, each with the newest list: a burst of changes coalesces
// into the saves of its first and last list, and an older list never overwrites a newer one. The jar
// hears how the last save of a burst went. A save that tries again what the keychain refused before
// first looks at the item: when it no longer holds the list last seen there, another program (a
// second instance) stored its own since, and the held list is not written over it.
class CookieStorage::Writer {
public:
    explicit Writer(std::shared_ptr<StorageProtocol> keychain)
        : m_keychain(std::move(keychain))
    {
    }

    static void schedule(
        const std::shared_ptr<Writer>& writer, QByteArray text, bool tryingAgain, CookieStorage* jar)
    {
        std::unique_lock lock(writer->m_mutex);
        // A new change outweighs a try again: it is newer than anything stored meanwhile.
        const bool onlyOverSeen = tryingAgain && (!writer->m_pending || writer->m_pending->onlyOverSeen);
        writer->m_pending = Pending { std::move(text), onlyOverSeen };
        if (writer->m_running)
            return;
        writer->m_running = true;
        lock.unlock();
        foundation::runOnWorker(
            foundation::Worker::Keyring, jar, [writer] { return writer->run(); },
            [jar](foundation::Outcome<security::KeychainResult> saved) {
                jar->applySaved(saved ? saved.value()
                                      : security::KeychainResult::failure(
                                          security::KeychainStatus::Internal, saved.reason()));
            });
    }

    // The list the keychain holds, as read. Before any save.
    void setSeen(const std::optional<QString>& stored)
    {
        std::lock_guard lock(m_mutex);
        m_seen = stored;
    }

    void waitForIdle()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return !m_running; });
    }

private:
    struct Pending {
        QByteArray text;
        bool onlyOverSeen = false;
    };

    security::KeychainResult run()
    {
        security::KeychainResult last;
        for (;;) {
            std::unique_lock lock(m_mutex);
            if (!m_pending) {
                m_running = false;
                m_idle.notify_all();
                return last;
            }
            const Pending pending = *std::exchange(m_pending, std::nullopt);
            const std::optional<QString> seen = m_seen;
            const int count = countOf(pending.text);
            lock.unlock();
            if (pending.onlyOverSeen) {
                std::optional<QString> stored;
                try {
                    stored = m_keychain->load(QString::fromLatin1(kCookieKey));
                } catch (const security::KeychainError& error) {
                    last = security::KeychainResult::failure(error.status(), error.detail());
                    continue;
                }
                if (stored != seen) {
                    qCInfo(lcCookieStorage,
                        "Another program stored cookies in the keychain since; the held ones are not "
                        "saved over them");
                    lock.lock();
                    m_seen = stored;
                    last = security::KeychainResult::success();
                    continue;
                }
            }
            last = write(pending.text, count);
            if (last.ok()) {
                lock.lock();
                m_seen = QString::fromUtf8(pending.text);
            }
        }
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
    loadCookies();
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

void CookieStorage::setCookie(const QNetworkCookie& cookie)
{
    {
        QMutexLocker locker(&m_lock);
        storeLocked(cookie);
        if (m_stored != StoredList::Known)
            m_earlyChanges.append({ EarlyChange::Kind::Store, cookie });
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
                m_earlyChanges.append({ EarlyChange::Kind::Store, cookie });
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
            m_earlyChanges.append({ EarlyChange::Kind::Delete, cookie });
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
            m_earlyChanges.append({ EarlyChange::Kind::RemoveAll, QNetworkCookie() });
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

void CookieStorage::loadCookies()
{
    // The stored text, or why the keychain could not give it.
    struct Read {
        std::optional<QString> text;
        std::optional<security::KeychainResult> failure;
    };
    foundation::runOnWorker(
        foundation::Worker::Keyring, this,
        [keychain = m_keychain, key = m_cookieKey]() -> Read {
            try {
                return { keychain->load(key), std::nullopt };
            } catch (const security::KeychainError& error) {
                return { std::nullopt, security::KeychainResult::failure(error.status(), error.detail()) };
            }
        },
        [this](foundation::Outcome<Read> read) {
            if (!read)
                applyUnreadable(
                    security::KeychainResult::failure(security::KeychainStatus::Internal, read.reason()));
            else if (read->failure)
                applyUnreadable(*read->failure);
            else
                applyLoaded(read->text);
        });
}

void CookieStorage::applyUnreadable(const security::KeychainResult& failure)
{
    bool holdsChanges = false;
    {
        QMutexLocker locker(&m_lock);
        m_stored = StoredList::Unreadable;
        holdsChanges = !m_earlyChanges.isEmpty();
    }
    qCWarning(lcCookieStorage,
        "Cannot read the stored cookies from the keychain: %s. They stay stored as they are, and no "
        "cookie is saved over them until they can be read.",
        qPrintable(failure.describe()));
    if (holdsChanges)
        holdChanges(failure);
}

void CookieStorage::applySaved(const security::KeychainResult& result)
{
    if (result.ok())
        m_hold->kept();
    else
        holdChanges(result);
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
        loadCookies();
        return;
    case StoredList::Known:
        // The keychain refused the last save: the list as it is now goes again.
        locker.unlock();
        saveCookies(true);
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

void CookieStorage::applyLoaded(const std::optional<QString>& stored)
{
    QList<QNetworkCookie> loaded;
    bool purged = false;
    if (stored) {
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
        loaded.removeIf([&](const QNetworkCookie& cookie) { return isExpired(cookie, now); });
        purged = loaded.size() != before;
    }
    bool changedMeanwhile = false;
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
        m_earlyChanges.clear();
        m_stored = StoredList::Known;
    }
    m_writer->setSeen(stored);
    if (purged || changedMeanwhile)
        saveCookies();
}

void CookieStorage::saveCookies(bool tryingAgain)
{
    // The list is taken and queued under the lock, so changes reach the writer in the order they
    // were made and the newest list is written last.
    QMutexLocker locker(&m_lock);
    // Saved once the stored list is back, with these changes on top of it. A list the keychain could
    // not give is asked for again: it may answer now.
    if (m_stored == StoredList::Unreadable) {
        m_stored = StoredList::Reading;
        locker.unlock();
        loadCookies();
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
    Writer::schedule(m_writer, std::move(bytes), tryingAgain, this);
}

} // namespace velmora::betterauth
