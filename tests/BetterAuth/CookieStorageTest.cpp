#include "BetterAuth/CookieStorage.h"
#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/HeldChangeMark.h"
#include "BetterAuth/KeychainStorage.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/BetterAuth/PrintHeldOutcome.h"
#include "tests/fakes/PromptingKeychain.h"
#include "tests/fakes/RefusingKeychain.h"
#include "tests/support/AwaitTask.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace velmora;
using namespace velmora::betterauth;

namespace {

class CookieStorageTest : public ::testing::Test {
protected:
    std::shared_ptr<KeychainStorage> store()
    {
        return std::make_shared<KeychainStorage>(QStringLiteral("BetterAuth"), std::nullopt, keychain);
    }
    QByteArray stored() const
    {
        return keychain
            ->storedValue(
                { QStringLiteral("BetterAuth"), QStringLiteral("better-auth.persistent-cookies"), {} })
            .value_or(QByteArray());
    }
    static QStringList names(const QList<QNetworkCookie>& cookies)
    {
        QStringList list;
        for (const auto& cookie : cookies)
            list << QString::fromUtf8(cookie.name());
        list.sort();
        return list;
    }

    std::shared_ptr<security::InMemoryKeychain> keychain = std::make_shared<security::InMemoryKeychain>();
};

// Records every save and how many ran at once. Saves wait at a gate until the test opens it, as a
// keychain that is slow to answer: every change made meanwhile finds a save still running.
class SlowStorage : public StorageProtocol {
public:
    std::optional<QString> get(const QString&) override { return std::nullopt; }
    void remove(const QString&) override { }
    bool save(const QString&, const QString& value) override
    {
        const int running = ++m_running;
        int seen = m_maxRunning.load();
        while (running > seen && !m_maxRunning.compare_exchange_weak(seen, running)) { }
        {
            std::unique_lock lock(m_mutex);
            m_gateChanged.wait(lock, [this] { return m_open; });
            m_last = value;
            ++m_saves;
        }
        --m_running;
        return true;
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_gateChanged.notify_all();
    }
    QString last()
    {
        std::lock_guard lock(m_mutex);
        return m_last;
    }
    int saves()
    {
        std::lock_guard lock(m_mutex);
        return m_saves;
    }
    int maxRunning() const { return m_maxRunning; }

private:
    std::atomic<int> m_running { 0 };
    std::atomic<int> m_maxRunning { 0 };
    std::mutex m_mutex;
    std::condition_variable m_gateChanged;
    bool m_open = false;
    QString m_last;
    int m_saves = 0;
};

} // namespace

// A cookie without Domain goes back to its host only; one with Domain to that domain and its
// subdomains, once Qt has accepted it for the setting host; paths are plain prefixes; Secure
// cookies only over https; an expired cookie never goes out.
TEST_F(CookieStorageTest, WhichCookiesGoToWhichURL)
{
    CookieStorage jar(store());
    test::awaitTask(jar.whenLoaded());
    const QUrl from(QStringLiteral("https://app.example.com/api/auth/sign-in/email"));
    const QByteArray past = QDateTime::currentDateTimeUtc().addDays(-1).toString(Qt::RFC2822Date).toLatin1();
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("host=1; Path=/"), from);
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("wide=1; Domain=example.com; Path=/"), from);
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("foreign=1; Domain=other.org; Path=/"), from);
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("suffix=1; Domain=com; Path=/"), from);
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("api=1; Path=/api"), from);
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("secure=1; Secure; Path=/"), from);
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("old=1; Path=/; Expires=" + past), from);

    struct Case {
        const char* url;
        QStringList expected;
    };
    const Case cases[] = {
        { "https://app.example.com/api/auth/get-session", { "api", "host", "secure", "wide" } },
        { "http://app.example.com/api/auth/get-session", { "api", "host", "wide" } },
        { "https://app.example.com/apiary", { "api", "host", "secure", "wide" } },
        { "https://app.example.com/other", { "host", "secure", "wide" } },
        { "https://sub.app.example.com/x", { "wide" } },
        { "https://example.com/x", { "wide" } },
        { "https://evil-example.com/x", {} },
        { "https://other.org/x", {} },
        { "not a url", {} },
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(jar.cookiesForUrl(QUrl(QString::fromLatin1(c.url)))), c.expected) << c.url;
    EXPECT_EQ(names(jar.cookies()), QStringList({ "api", "host", "secure", "wide" }))
        << "the expired one is kept but not listed";
}

TEST_F(CookieStorageTest, ReplacingDeletingAndClearing)
{
    CookieStorage jar(store());
    test::awaitTask(jar.whenLoaded());
    const QUrl from(QStringLiteral("https://app.example.com/"));
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("a=1; Path=/"), from);
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("b=1; Path=/"), from);
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("a=2; Path=/"), from);
    ASSERT_EQ(jar.cookies().size(), 2);
    EXPECT_EQ(jar.cookies().last().value(), QByteArray("2")) << "a stored again moves to the end";
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("a=3; Path=/x"), from);
    EXPECT_EQ(jar.cookies().size(), 3) << "same name and domain under two paths";
    jar.deleteCookie(jar.cookies().last());
    EXPECT_EQ(names(jar.cookies()), QStringList({ "b" }));

    jar.removeCookiesSinceDate(QDateTime::currentDateTimeUtc());
    jar.waitForPendingSaves();
    EXPECT_EQ(stored(), QByteArray("[]"));
}

TEST_F(CookieStorageTest, ARestartSendsTheCookiesAgainAndPurgesExpiredOnes)
{
    const QUrl from(QStringLiteral("https://app.example.com/api/auth/sign-in/email"));
    {
        CookieStorage jar(store());
        test::awaitTask(jar.whenLoaded());
        jar.setCookiesFromUrl(
            QNetworkCookie::parseCookies("session=s3cret; Path=/; HttpOnly; Secure; SameSite=Lax"), from);
        QNetworkCookie soon("soon", "1");
        soon.setDomain(QStringLiteral("app.example.com"));
        soon.setPath(QStringLiteral("/"));
        soon.setExpirationDate(QDateTime::currentDateTimeUtc().addSecs(3600));
        jar.setCookie(soon);
        jar.waitForPendingSaves();
    }
    Json saved = json::parse(stored());
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["domain"], "app.example.com");
    EXPECT_EQ(saved[0]["isSecure"], true);
    EXPECT_EQ(saved[0]["isHTTPOnly"], true);
    EXPECT_EQ(saved[0]["sameSitePolicy"], "Lax");
    EXPECT_FALSE(saved[0].contains("expiresDate"));
    ASSERT_TRUE(saved[1]["expiresDate"].is_number());

    // The program starts again two hours later: the stored cookie's hour has passed.
    saved[1]["expiresDate"] = saved[1]["expiresDate"].get<double>() - 2 * 3600;
    keychain->setStoredValue(
        { QStringLiteral("BetterAuth"), QStringLiteral("better-auth.persistent-cookies"), {} },
        json::serialize(saved));
    CookieStorage restarted(store());
    test::awaitTask(restarted.whenLoaded());
    EXPECT_EQ(
        names(restarted.cookiesForUrl(QUrl(QStringLiteral("https://app.example.com/api/auth/get-session")))),
        QStringList({ "session" }));
    restarted.waitForPendingSaves();
    EXPECT_EQ(json::parse(stored()).size(), 1u) << "the expired cookie left the keychain at the start";
}

TEST_F(CookieStorageTest, UnreadableStoredTextStartsEmptyAndIsKept)
{
    const security::KeychainQuery item { QStringLiteral("BetterAuth"),
        QStringLiteral("better-auth.persistent-cookies"), {} };
    for (const QByteArray& text : { QByteArray("not json"), QByteArray(R"([{"name":"a","value":"1"}])") }) {
        keychain->setStoredValue(item, text);
        CookieStorage jar(store());
        test::awaitTask(jar.whenLoaded());
        EXPECT_TRUE(jar.cookies().isEmpty()) << text.constData();
        jar.waitForPendingSaves();
        EXPECT_EQ(stored(), text);
    }
}

TEST_F(CookieStorageTest, SessionCookieHandOver)
{
    CookieStorage jar(store());
    test::awaitTask(jar.whenLoaded());
    const QUrl base(QStringLiteral("https://app.example.com/api/auth"));
    jar.setSessionCookie(QStringLiteral("better-auth.persistent-cookies=v1; Path=/\nsecond=2"), base);
    ASSERT_TRUE(jar.sessionCookie());
    EXPECT_EQ(jar.sessionCookie()->value(), QByteArray("v1"));
    EXPECT_EQ(jar.cookies().size(), 1) << "only the first cookie of the text";

    const QString refused[] = { QString(), QStringLiteral("x=1; Domain=other.org") };
    for (const QString& text : refused) {
        try {
            jar.setSessionCookie(text, base);
            ADD_FAILURE() << "accepted " << text.toStdString();
        } catch (const BetterAuthSwiftError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Failed to get session cookie from callbackURL"));
        }
    }
    QNetworkCookie expired("better-auth.persistent-cookies", "old");
    expired.setDomain(QStringLiteral("app.example.com"));
    expired.setPath(QStringLiteral("/"));
    expired.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(-1));
    jar.setCookie(expired);
    EXPECT_FALSE(jar.sessionCookie()) << "the same cookie stored again as expired";
}

// Saves run one at a time, off the calling thread, and the newest list is the one that stays.
TEST_F(CookieStorageTest, SavesAreSerialAndEndWithTheNewestList)
{
    auto slow = std::make_shared<SlowStorage>();
    {
        CookieStorage jar(slow);
        test::awaitTask(jar.whenLoaded());
        const QUrl from(QStringLiteral("https://app.example.com/"));
        std::thread other([&] {
            for (int i = 0; i < 50; ++i)
                jar.setCookiesFromUrl(
                    QNetworkCookie::parseCookies(QByteArray("t=") + QByteArray::number(i)), from);
        });
        for (int i = 0; i < 50; ++i)
            jar.setCookiesFromUrl(
                QNetworkCookie::parseCookies(QByteArray("m=") + QByteArray::number(i)), from);
        other.join();
        jar.setCookiesFromUrl(QNetworkCookie::parseCookies("last=1"), from);
        slow->open();
        jar.waitForPendingSaves();
    }
    EXPECT_EQ(slow->maxRunning(), 1);
    // The list the first save took, then the newest one (one save when the writer started late).
    EXPECT_LE(slow->saves(), 2) << "a burst coalesces";
    const Json saved = json::parse(slow->last().toUtf8());
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[2]["name"], "last");
}

// The stored list comes from the keyring's worker, which may wait on an unlock prompt: the jar is made
// and used meanwhile. What changes before the list is back lands on top of it, in order, and the list
// written afterwards holds both.
TEST_F(CookieStorageTest, ChangesMadeBeforeTheStoredListIsBackLandOnTopOfIt)
{
    keychain->setStoredValue(
        { QStringLiteral("BetterAuth"), QStringLiteral("better-auth.persistent-cookies"), {} },
        QByteArray(R"([{"name":"kept","value":"1","domain":"app.example.com","path":"/","isSecure":false,)"
                   R"("isHTTPOnly":false},{"name":"gone","value":"1","domain":"app.example.com","path":"/",)"
                   R"("isSecure":false,"isHTTPOnly":false}])"));
    auto prompting = std::make_shared<test::PromptingKeychain>(keychain);
    prompting->setOpen(false);
    CookieStorage jar(
        std::make_shared<KeychainStorage>(QStringLiteral("BetterAuth"), std::nullopt, prompting));
    ASSERT_TRUE(test::runLoopUntil([&] { return prompting->waiting(); }));
    const QUrl from(QStringLiteral("https://app.example.com/"));
    jar.setCookiesFromUrl(QNetworkCookie::parseCookies("new=1; Path=/"), from);
    QNetworkCookie gone("gone", "1");
    gone.setDomain(QStringLiteral("app.example.com"));
    jar.deleteCookie(gone);
    EXPECT_FALSE(jar.isLoaded());
    EXPECT_EQ(names(jar.cookies()), QStringList({ "new" }));

    prompting->setOpen(true);
    test::awaitTask(jar.whenLoaded());
    EXPECT_EQ(names(jar.cookies()), QStringList({ "kept", "new" }));
    jar.waitForPendingSaves();
    QStringList saved;
    for (const auto& cookie : json::parse(stored()))
        saved << QString::fromStdString(cookie["name"].get<std::string>());
    EXPECT_EQ(saved, QStringList({ "kept", "new" }));
}

namespace {

QStringList* loggedLines = nullptr;
void logLine(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (loggedLines)
        loggedLines->append(message);
}

} // namespace

// A keyring that fails to answer holds the account's session all the same: the jar does not take the
// failure for an empty list, so nothing it saves replaces the stored cookies until a read succeeds,
// and then the changes made meanwhile land on top of them. A keyring that failed is asked again at the
// next change; a locked one, whose unlock the user dismissed, is not asked again for every change
// (each would raise another prompt): it is read again at its news, as when the user unlocks it.
TEST_F(CookieStorageTest, AFailedReadLeavesTheStoredCookiesAlone)
{
    const security::KeychainQuery item { QStringLiteral("BetterAuth"),
        QStringLiteral("better-auth.persistent-cookies"), {} };
    const QByteArray session(
        R"([{"name":"better-auth.session_token","value":"s3cret","domain":"app.example.com","path":"/",)"
        R"("isSecure":true,"isHTTPOnly":true}])");
    const QUrl from(QStringLiteral("https://app.example.com/api/auth/get-session"));
    const std::int32_t failures[] = { security::KeychainStatus::Internal,
        security::KeychainStatus::InteractionNotAllowed, security::KeychainStatus::NotAvailable };
    for (const std::int32_t status : failures) {
        SCOPED_TRACE(status);
        keychain->setStoredValue(item, session);
        // Only reads fail: a save would go through, and replace the session.
        auto failing = std::make_shared<test::PromptingKeychain>(keychain);
        failing->setReadFailure(status);
        QStringList lines;
        loggedLines = &lines;
        const QtMessageHandler previous = qInstallMessageHandler(logLine);
        {
            CookieStorage jar(
                std::make_shared<KeychainStorage>(QStringLiteral("BetterAuth"), std::nullopt, failing));
            test::awaitTask(jar.whenLoaded());
            EXPECT_TRUE(jar.cookies().isEmpty());
            // The server sets a cookie: neither list is written.
            jar.setCookiesFromUrl(QNetworkCookie::parseCookies("theme=dark; Path=/"), from);
            test::awaitTask(jar.whenLoaded());
            EXPECT_EQ(names(jar.cookies()), QStringList({ "theme" })) << "requests still get it";
            jar.waitForPendingSaves();
            EXPECT_EQ(stored(), session);

            // The keyring answers again: the next change reads the stored list first, or the keyring's
            // news of its unlock does.
            failing->setReadFailure(std::nullopt);
            jar.setCookiesFromUrl(QNetworkCookie::parseCookies("lang=en; Path=/"), from);
            if (status == security::KeychainStatus::InteractionNotAllowed) {
                EXPECT_TRUE(jar.isLoaded()) << "a change asked the locked keyring again";
                Q_EMIT security::SecretServiceOwner::shared().collectionChanged();
                ASSERT_TRUE(test::runLoopUntil([&] { return jar.cookies().size() == 3; }));
            }
            test::awaitTask(jar.whenLoaded());
            EXPECT_EQ(names(jar.cookiesForUrl(from)),
                QStringList({ "better-auth.session_token", "lang", "theme" }));
            jar.waitForPendingSaves();
        }
        qInstallMessageHandler(previous);
        loggedLines = nullptr;
        QStringList saved;
        for (const auto& cookie : json::parse(stored()))
            saved << QString::fromStdString(cookie["name"].get<std::string>());
        EXPECT_EQ(saved, QStringList({ "better-auth.session_token", "theme", "lang" }));
        // Said as the keyring's other failures are: what could not be done, and the keyring's status.
        const QStringList said = lines.filter(QStringLiteral("cookies"));
        ASSERT_FALSE(said.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(said.first().contains(QString::number(status))) << said.first().toStdString();
        EXPECT_TRUE(said.first().contains(security::keychainStatusMessage(status)))
            << said.first().toStdString();
    }
}

// A sign-in made while the keyring cannot be read is held in memory only, and the jar says why. It
// does not wait for another change to come: it reads the stored list again on its own, less and less
// often, and once the keyring answers, the sign-in is saved on top of what the keyring held.
TEST_F(CookieStorageTest, ASignInHeldWhileTheKeyringCannotBeReadIsSavedOnceItCan)
{
    keychain->setStoredValue(
        { QStringLiteral("BetterAuth"), QStringLiteral("better-auth.persistent-cookies"), {} },
        QByteArray(
            R"([{"name":"theme","value":"dark","domain":"app.example.com","path":"/","isSecure":false,)"
            R"("isHTTPOnly":false}])"));
    auto failing = std::make_shared<test::PromptingKeychain>(keychain);
    failing->setReadFailure(security::KeychainStatus::Internal, QStringLiteral("the keyring is busy"));
    CookieStorage jar(std::make_shared<KeychainStorage>(QStringLiteral("BetterAuth"), std::nullopt, failing));
    jar.setRetryDelays(std::chrono::milliseconds(20), std::chrono::milliseconds(200));
    test::awaitTask(jar.whenLoaded());
    EXPECT_FALSE(jar.notKept()) << "nothing of the user's is held yet";

    QSignalSpy said(&jar, &CookieStorage::notKeptChanged);
    jar.setCookiesFromUrl(
        QNetworkCookie::parseCookies("better-auth.session_token=s3cret; Path=/; Secure; HttpOnly"),
        QUrl(QStringLiteral("https://app.example.com/api/auth/app-ott/exchange")));
    ASSERT_TRUE(test::runLoopUntil([&] { return jar.notKept().has_value(); }));
    EXPECT_EQ(*jar.notKept(),
        security::KeychainResult::failure(
            security::KeychainStatus::Internal, QStringLiteral("the keyring is busy")));
    EXPECT_EQ(said.count(), 1);

    // No other change comes. The keyring answers again.
    failing->setReadFailure(std::nullopt);
    ASSERT_TRUE(test::runLoopUntil([&] { return !jar.notKept(); }));
    jar.waitForPendingSaves();
    QStringList saved;
    for (const auto& cookie : json::parse(stored()))
        saved << QString::fromStdString(cookie["name"].get<std::string>());
    EXPECT_EQ(saved, QStringList({ "theme", "better-auth.session_token" }));
    EXPECT_EQ(said.count(), 2);
}

// The program's end offers what is held to the keyring once more, in the keyring's turn: kept when
// the keyring answers by then, and named as not kept when it still does not.
TEST_F(CookieStorageTest, TheProgramsEndTriesOnceMoreToKeepWhatIsHeld)
{
    for (const bool answersByTheEnd : { true, false }) {
        SCOPED_TRACE(answersByTheEnd ? "the keyring answers by the end" : "it still does not");
        keychain->setStoredValue(
            { QStringLiteral("BetterAuth"), QStringLiteral("better-auth.persistent-cookies"), {} },
            std::nullopt);
        auto failing = std::make_shared<test::PromptingKeychain>(keychain);
        failing->setReadFailure(security::KeychainStatus::NoAnswer);
        CookieStorage jar(
            std::make_shared<KeychainStorage>(QStringLiteral("BetterAuth"), std::nullopt, failing));
        // No retry of its own comes before the end.
        jar.setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
        test::awaitTask(jar.whenLoaded());
        jar.setCookiesFromUrl(QNetworkCookie::parseCookies("better-auth.session_token=s3cret; Path=/"),
            QUrl(QStringLiteral("https://app.example.com/")));
        ASSERT_TRUE(test::runLoopUntil([&] { return jar.notKept().has_value(); }));
        if (answersByTheEnd)
            failing->setReadFailure(std::nullopt);

        betterauth::KeyringHold::tryAgainAtProgramEnd();
        foundation::finishWorkersAtExit();
        if (answersByTheEnd) {
            EXPECT_FALSE(betterauth::KeyringHold::notKeptAtProgramEnd());
            EXPECT_TRUE(QString::fromUtf8(stored()).contains(QStringLiteral("better-auth.session_token")));
        } else {
            EXPECT_EQ(betterauth::KeyringHold::notKeptAtProgramEnd(),
                betterauth::NotKept({ betterauth::HeldChange::SignIn,
                    security::KeychainResult::failure(security::KeychainStatus::NoAnswer) }));
            EXPECT_FALSE(keychain->storedValue(
                { QStringLiteral("BetterAuth"), QStringLiteral("better-auth.persistent-cookies"), {} }));
        }
    }
}

// A sign-in whose save the keychain refused is tried again only over the list the jar last saw in
// the keychain: a sign-in another program (a second instance) stored meanwhile is newer, and stays.
TEST_F(CookieStorageTest, AHeldSignInNeverOverwritesANewerOneStoredMeanwhile)
{
    const security::KeychainQuery item { QStringLiteral("BetterAuth"),
        QStringLiteral("better-auth.persistent-cookies"), {} };
    const QByteArray theirs(
        R"([{"name":"better-auth.session_token","value":"theirs","domain":"app.example.com","path":"/",)"
        R"("isSecure":true,"isHTTPOnly":true}])");
    for (const bool anotherSignsIn : { false, true }) {
        SCOPED_TRACE(anotherSignsIn ? "another signs in meanwhile" : "alone");
        keychain->setStoredValue(item, std::nullopt);
        CookieStorage jar(store());
        jar.setRetryDelays(std::chrono::milliseconds(20), std::chrono::milliseconds(200));
        test::awaitTask(jar.whenLoaded());
        keychain->setWriteFailure(security::KeychainStatus::Internal);
        jar.setCookiesFromUrl(
            QNetworkCookie::parseCookies("better-auth.session_token=mine; Path=/; Secure; HttpOnly"),
            QUrl(QStringLiteral("https://app.example.com/api/auth/app-ott/exchange")));
        ASSERT_TRUE(test::runLoopUntil([&] { return jar.notKept().has_value(); }));
        EXPECT_EQ(jar.hold().notKept()->change, HeldChange::SignIn);
        if (anotherSignsIn)
            keychain->setStoredValue(item, theirs);

        keychain->setWriteFailure(std::nullopt);
        ASSERT_TRUE(test::runLoopUntil([&] { return !jar.notKept(); }));
        jar.waitForPendingSaves();
        if (anotherSignsIn)
            EXPECT_EQ(stored().toStdString(), theirs.toStdString());
        else
            EXPECT_TRUE(stored().contains(R"("value":"mine")")) << stored().constData();
    }
}

namespace {

QByteArray sessionOf(const std::optional<QByteArray>& list)
{
    if (!list)
        return {};
    for (const auto& cookie : json::parse(*list)) {
        if (cookie["name"] == "better-auth.session_token")
            return QByteArray::fromStdString(cookie["value"].get<std::string>());
    }
    return {};
}

QByteArray sessionOf(const CookieStorage& jar)
{
    for (const QNetworkCookie& cookie : jar.cookies()) {
        if (cookie.name() == "better-auth.session_token")
            return cookie.value();
    }
    return {};
}

// Waits until the shared clock has passed `madeAt`, so that a change made next is newer by it.
void afterTheClockPasses(qint64 madeAt)
{
    ASSERT_TRUE(test::runLoopUntil([&] { return QDateTime::currentMSecsSinceEpoch() > madeAt; }));
}

} // namespace

// Two programs (two instances) each hold a sign-in while the keychain refuses it. Whichever offers its
// list first once the keychain takes changes again, the newer sign-in is the one kept. The program
// whose sign-in is older takes the newer list, at the latest when its next cookie comes (a session
// the server refreshes), which never brings its own back.
TEST_F(CookieStorageTest, OfTwoHeldSignInsTheNewerIsKeptWhicheverTriesFirst)
{
    const security::KeychainQuery item { QStringLiteral("BetterAuth"),
        QStringLiteral("better-auth.persistent-cookies"), {} };
    const QUrl from(QStringLiteral("https://app.example.com/api/auth/get-session"));
    for (const bool olderFirst : { true, false }) {
        SCOPED_TRACE(
            olderFirst ? "the older sign-in is offered first" : "the newer sign-in is offered first");
        keychain->setStoredValue(item, std::nullopt);
        CookieStorage older(store());
        CookieStorage newer(store());
        CookieStorage& first = olderFirst ? older : newer;
        CookieStorage& second = olderFirst ? newer : older;
        // The first tries again on its own soon; the second only when the keyring's news comes.
        first.setRetryDelays(std::chrono::milliseconds(20), std::chrono::milliseconds(200));
        second.setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
        for (CookieStorage* jar : { &older, &newer })
            test::awaitTask(jar->whenLoaded());
        keychain->setWriteFailure(security::KeychainStatus::Internal);
        older.setCookiesFromUrl(
            QNetworkCookie::parseCookies("better-auth.session_token=older; Path=/"), from);
        ASSERT_TRUE(test::runLoopUntil([&] { return older.notKept().has_value(); }));
        afterTheClockPasses(QDateTime::currentMSecsSinceEpoch());
        newer.setCookiesFromUrl(
            QNetworkCookie::parseCookies("better-auth.session_token=newer; Path=/"), from);
        ASSERT_TRUE(test::runLoopUntil([&] { return newer.notKept().has_value(); }));

        keychain->setWriteFailure(std::nullopt);
        ASSERT_TRUE(test::runLoopUntil([&] { return !first.notKept(); }));
        first.waitForPendingSaves();
        Q_EMIT security::SecretServiceOwner::shared().changed();
        ASSERT_TRUE(test::runLoopUntil([&] { return !second.notKept(); }));
        second.waitForPendingSaves();
        EXPECT_EQ(sessionOf(keychain->storedValue(item)), QByteArray("newer"));
        EXPECT_EQ(sessionOf(newer), QByteArray("newer"));

        // The server sets the older program another cookie: its list is not saved over the newer one,
        // and it goes on with the newer session.
        older.setCookiesFromUrl(QNetworkCookie::parseCookies("theme=dark; Path=/"), from);
        older.waitForPendingSaves();
        EXPECT_TRUE(test::runLoopUntil([&] { return sessionOf(older) == "newer"; }))
            << "the older program still holds " << sessionOf(older).constData();
        EXPECT_EQ(sessionOf(keychain->storedValue(item)), QByteArray("newer"));
    }
}

// A program that could not read the stored list holds the sign-in made meanwhile, and puts it on top
// of the list once it can. Another program that held a sign-in of its own and wrote it first marks
// when it was made: a later one stays, and this program takes it; an earlier one is replaced.
TEST_F(CookieStorageTest, ASignInHeldWhileTheListCouldNotBeReadGivesWayOnlyToANewerOne)
{
    const security::KeychainQuery item { QStringLiteral("BetterAuth"),
        QStringLiteral("better-auth.persistent-cookies"), {} };
    const QUrl from(QStringLiteral("https://app.example.com/api/auth/get-session"));
    for (const bool theirsIsNewer : { true, false }) {
        SCOPED_TRACE(theirsIsNewer ? "the other sign-in is newer" : "the other sign-in is older");
        keychain->setStoredValue(item, std::nullopt);
        auto failing = std::make_shared<test::PromptingKeychain>(keychain);
        failing->setReadFailure(security::KeychainStatus::Internal);
        CookieStorage mine(
            std::make_shared<KeychainStorage>(QStringLiteral("BetterAuth"), std::nullopt, failing));
        CookieStorage theirs(store());
        for (CookieStorage* jar : { &mine, &theirs }) {
            jar->setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
            test::awaitTask(jar->whenLoaded());
        }
        keychain->setWriteFailure(security::KeychainStatus::Internal);
        CookieStorage& first = theirsIsNewer ? mine : theirs;
        CookieStorage& second = theirsIsNewer ? theirs : mine;
        first.setCookiesFromUrl(
            QNetworkCookie::parseCookies(
                theirsIsNewer ? "better-auth.session_token=mine" : "better-auth.session_token=theirs"),
            from);
        ASSERT_TRUE(test::runLoopUntil([&] { return first.notKept().has_value(); }));
        afterTheClockPasses(QDateTime::currentMSecsSinceEpoch());
        second.setCookiesFromUrl(
            QNetworkCookie::parseCookies(
                theirsIsNewer ? "better-auth.session_token=theirs" : "better-auth.session_token=mine"),
            from);
        ASSERT_TRUE(test::runLoopUntil([&] { return second.notKept().has_value(); }));

        // The keyring takes the other program's sign-in first; then this one can read the list.
        keychain->setWriteFailure(std::nullopt);
        Q_EMIT security::SecretServiceOwner::shared().changed();
        ASSERT_TRUE(test::runLoopUntil([&] { return !theirs.notKept(); }));
        theirs.waitForPendingSaves();
        test::awaitTask(mine.whenLoaded());
        failing->setReadFailure(std::nullopt);
        Q_EMIT security::SecretServiceOwner::shared().changed();
        ASSERT_TRUE(test::runLoopUntil([&] { return mine.isLoaded() && !mine.notKept(); }));
        mine.waitForPendingSaves();

        const QByteArray kept = theirsIsNewer ? "theirs" : "mine";
        EXPECT_EQ(sessionOf(keychain->storedValue(item)), kept);
        EXPECT_EQ(sessionOf(mine), kept);
    }
}

namespace {

// Two programs (two instances) on one keyring, each through its own way in, which refuses that
// program's changes on demand.
struct TwoPrograms {
    explicit TwoPrograms(const std::shared_ptr<security::InMemoryKeychain>& keychain)
        : mineWay(std::make_shared<test::RefusingKeychain>(keychain))
        , theirWay(std::make_shared<test::RefusingKeychain>(keychain))
        , mine(std::make_shared<KeychainStorage>(QStringLiteral("BetterAuth"), std::nullopt, mineWay))
        , theirs(std::make_shared<KeychainStorage>(QStringLiteral("BetterAuth"), std::nullopt, theirWay))
    {
        // Tried again only when the keyring's news comes, as the test says.
        for (CookieStorage* jar : { &mine, &theirs }) {
            jar->setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
            test::awaitTask(jar->whenLoaded());
        }
    }

    // The keyring takes the changes again that `way` refused, and says so; whether `jar` has offered
    // its own.
    [[nodiscard]] static bool takeAgain(test::RefusingKeychain& way, CookieStorage& jar)
    {
        way.refuseChanges(std::nullopt);
        Q_EMIT security::SecretServiceOwner::shared().changed();
        const bool offered = test::runLoopUntil([&] { return !jar.notKept(); });
        jar.waitForPendingSaves();
        return offered;
    }

    std::shared_ptr<test::RefusingKeychain> mineWay;
    std::shared_ptr<test::RefusingKeychain> theirWay;
    CookieStorage mine;
    CookieStorage theirs;
};

QList<QNetworkCookie> sessionCookie(const char* value)
{
    return QNetworkCookie::parseCookies(QByteArray("better-auth.session_token=") + value + "; Path=/");
}

// The cookie list's item, its mark's, and where the server's cookies come from.
const security::KeychainQuery kListItem { QStringLiteral("BetterAuth"),
    QStringLiteral("better-auth.persistent-cookies"), {} };
const security::KeychainQuery kMarkItem { kListItem.service, HeldChangeMark::keyFor(kListItem.account), {} };
const QUrl kFrom(QStringLiteral("https://app.example.com/api/auth/get-session"));
// Another program's sign-in, as its list is stored.
const QByteArray kTheirList(
    R"([{"name":"better-auth.session_token","value":"theirs","domain":"app.example.com","path":"/",)"
    R"("isSecure":false,"isHTTPOnly":true}])");

} // namespace

// Every sign-out leaves the same list ("[]"): the mark of an earlier sign-out written late must not
// stay to date a later one, written at once, as old. A sign-in another program held meanwhile, made
// before that later sign-out, gives way to it.
TEST_F(CookieStorageTest, ALaterSignOutIsNotDatedByTheMarkOfAnEarlierOneWrittenLate)
{
    const security::KeychainQuery item { QStringLiteral("BetterAuth"),
        QStringLiteral("better-auth.persistent-cookies"), {} };
    const QUrl from(QStringLiteral("https://app.example.com/api/auth/get-session"));
    TwoPrograms programs(keychain);
    CookieStorage& mine = programs.mine;
    CookieStorage& theirs = programs.theirs;

    // This program signs in, and its sign-out is held and written late: it leaves its mark.
    mine.setCookiesFromUrl(sessionCookie("first"), from);
    mine.waitForPendingSaves();
    programs.mineWay->refuseChanges(security::KeychainStatus::Internal);
    mine.removeCookiesSinceDate({});
    ASSERT_TRUE(test::runLoopUntil([&] { return mine.notKept().has_value(); }));
    ASSERT_TRUE(TwoPrograms::takeAgain(*programs.mineWay, mine));
    ASSERT_EQ(keychain->storedValue(item), QByteArray("[]"));

    // It signs in again; the other program's sign-in is held; then this one signs out.
    afterTheClockPasses(QDateTime::currentMSecsSinceEpoch());
    mine.setCookiesFromUrl(sessionCookie("second"), from);
    mine.waitForPendingSaves();
    afterTheClockPasses(QDateTime::currentMSecsSinceEpoch());
    programs.theirWay->refuseChanges(security::KeychainStatus::Internal);
    theirs.setCookiesFromUrl(sessionCookie("theirs"), from);
    ASSERT_TRUE(test::runLoopUntil([&] { return theirs.notKept().has_value(); }));
    afterTheClockPasses(QDateTime::currentMSecsSinceEpoch());
    mine.removeCookiesSinceDate({});
    mine.waitForPendingSaves();
    ASSERT_EQ(keychain->storedValue(item), QByteArray("[]"));

    ASSERT_TRUE(TwoPrograms::takeAgain(*programs.theirWay, theirs));
    EXPECT_EQ(sessionOf(keychain->storedValue(item)), QByteArray()) << "the older sign-in came back";
    EXPECT_TRUE(test::runLoopUntil([&] { return sessionOf(theirs).isEmpty(); }))
        << "the other program still holds " << sessionOf(theirs).constData();
}

// After a held sign-in is written late, the next list (a cookie the server sets) may be refused in
// turn: held, it still carries that sign-in, and dates from it, not from the cookie. Another program's
// sign-in made in between, held too and written before it, is the newer one and stays.
TEST_F(CookieStorageTest, AListRefusedRightAfterALateWriteDatesFromTheSignInItCarries)
{
    const security::KeychainQuery item { QStringLiteral("BetterAuth"),
        QStringLiteral("better-auth.persistent-cookies"), {} };
    const QUrl from(QStringLiteral("https://app.example.com/api/auth/get-session"));
    TwoPrograms programs(keychain);
    CookieStorage& mine = programs.mine;
    CookieStorage& theirs = programs.theirs;

    programs.mineWay->refuseChanges(security::KeychainStatus::Internal);
    programs.theirWay->refuseChanges(security::KeychainStatus::Internal);
    mine.setCookiesFromUrl(sessionCookie("mine"), from);
    ASSERT_TRUE(test::runLoopUntil([&] { return mine.notKept().has_value(); }));
    afterTheClockPasses(QDateTime::currentMSecsSinceEpoch());
    theirs.setCookiesFromUrl(sessionCookie("theirs"), from);
    ASSERT_TRUE(test::runLoopUntil([&] { return theirs.notKept().has_value(); }));
    afterTheClockPasses(QDateTime::currentMSecsSinceEpoch());

    // This program's older sign-in is written first; the cookie set next is refused.
    ASSERT_TRUE(TwoPrograms::takeAgain(*programs.mineWay, mine));
    ASSERT_EQ(sessionOf(keychain->storedValue(item)), QByteArray("mine"));
    programs.mineWay->refuseChanges(security::KeychainStatus::Internal);
    mine.setCookiesFromUrl(QNetworkCookie::parseCookies("theme=dark; Path=/"), from);
    ASSERT_TRUE(test::runLoopUntil([&] { return mine.notKept().has_value(); }));

    // The other program's newer sign-in is written over it, and then this one tries again.
    ASSERT_TRUE(TwoPrograms::takeAgain(*programs.theirWay, theirs));
    ASSERT_EQ(sessionOf(keychain->storedValue(item)), QByteArray("theirs"));
    ASSERT_TRUE(TwoPrograms::takeAgain(*programs.mineWay, mine));
    EXPECT_EQ(sessionOf(keychain->storedValue(item)), QByteArray("theirs"))
        << "the older sign-in was written over the newer one";
    EXPECT_TRUE(test::runLoopUntil([&] { return sessionOf(mine) == "theirs"; }))
        << "this program still holds " << sessionOf(mine).constData();
    EXPECT_EQ(mine.hold().outcome(), (HeldOutcome { HeldChange::SignIn, HeldEnd::Replaced }));
}

// A sign-in held while the keyring did not answer (it hung, or the session bus did) leaves the jar
// unable to tell what the keyring held when the sign-in was made. A list another program stored there,
// with no mark to date it, may be older or newer: the user's own sign-in is kept, and said to be kept
// unsure, never replaced by it.
TEST_F(CookieStorageTest, ASignInHeldWhileTheKeyringDidNotAnswerIsKeptOverAListItCannotDate)
{
    for (const std::int32_t status :
        { security::KeychainStatus::NoAnswer, security::KeychainStatus::SessionBusSilent }) {
        SCOPED_TRACE(status);
        keychain->setStoredValue(kListItem, std::nullopt);
        CookieStorage jar(store());
        jar.setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
        test::awaitTask(jar.whenLoaded());
        keychain->setFailure(status);
        jar.setCookiesFromUrl(sessionCookie("mine"), kFrom);
        ASSERT_TRUE(test::runLoopUntil([&] { return jar.notKept().has_value(); }));
        keychain->setStoredValue(kListItem, kTheirList);

        keychain->setFailure(std::nullopt);
        Q_EMIT security::SecretServiceOwner::shared().changed();
        ASSERT_TRUE(test::runLoopUntil([&] { return !jar.notKept(); }));
        jar.waitForPendingSaves();
        EXPECT_EQ(sessionOf(keychain->storedValue(kListItem)), QByteArray("mine"));
        EXPECT_EQ(sessionOf(jar), QByteArray("mine"));
        EXPECT_EQ(jar.hold().outcome(), (HeldOutcome { HeldChange::SignIn, HeldEnd::KeptUnsure }));
    }
}

// A sign-in held and written late, and then written over by another program's newer one (held too,
// and written later, its mark says): the keyring announces the item's change, and the jar takes the
// newer list at once and says its own was replaced, rather than go on with its own session until the
// server sets its next cookie.
TEST_F(CookieStorageTest, ASignInWrittenLateAndThenWrittenOverGivesWayAtTheKeyringsNews)
{
    TwoPrograms programs(keychain);
    CookieStorage& mine = programs.mine;
    programs.mineWay->refuseChanges(security::KeychainStatus::Internal);
    mine.setCookiesFromUrl(sessionCookie("mine"), kFrom);
    ASSERT_TRUE(test::runLoopUntil([&] { return mine.notKept().has_value(); }));
    afterTheClockPasses(QDateTime::currentMSecsSinceEpoch());
    const qint64 theirsMadeAt = QDateTime::currentMSecsSinceEpoch();
    afterTheClockPasses(theirsMadeAt);
    ASSERT_TRUE(TwoPrograms::takeAgain(*programs.mineWay, mine));
    ASSERT_EQ(sessionOf(keychain->storedValue(kListItem)), QByteArray("mine"));
    ASSERT_EQ(mine.hold().outcome(), std::nullopt);

    // The other program's sign-in, made after this one's and held, is written over it.
    keychain->setStoredValue(kMarkItem, HeldChangeMark::make(kTheirList, theirsMadeAt));
    keychain->setStoredValue(kListItem, kTheirList);
    Q_EMIT security::SecretServiceOwner::shared().itemsChanged();
    EXPECT_TRUE(test::runLoopUntil([&] { return sessionOf(mine) == "theirs"; }))
        << "this program still holds " << sessionOf(mine).constData();
    EXPECT_EQ(mine.hold().outcome(), (HeldOutcome { HeldChange::SignIn, HeldEnd::Replaced }));
    EXPECT_EQ(sessionOf(keychain->storedValue(kListItem)), QByteArray("theirs"));
}

// A mark lives only while it can date a held change: a cookie saved with nothing held costs one
// keychain call, the list's; the program that wrote a list late removes its mark with its next list;
// and a sign-out removes any mark, since every sign-out leaves the same list.
TEST_F(CookieStorageTest, AMarkLivesOnlyWhileAHeldChangeNeedsIt)
{
    TwoPrograms programs(keychain);
    CookieStorage& mine = programs.mine;
    const auto callsOfASave = [&](const char* cookie) {
        const int before = keychain->callCount();
        mine.setCookiesFromUrl(QNetworkCookie::parseCookies(cookie), kFrom);
        mine.waitForPendingSaves();
        return keychain->callCount() - before;
    };
    EXPECT_EQ(callsOfASave("theme=dark; Path=/"), 1);

    // This program's sign-in is held and written late: its mark goes with the next list it saves.
    programs.mineWay->refuseChanges(security::KeychainStatus::Internal);
    mine.setCookiesFromUrl(sessionCookie("mine"), kFrom);
    ASSERT_TRUE(test::runLoopUntil([&] { return mine.notKept().has_value(); }));
    ASSERT_TRUE(TwoPrograms::takeAgain(*programs.mineWay, mine));
    ASSERT_TRUE(keychain->storedValue(kMarkItem));
    mine.setCookiesFromUrl(QNetworkCookie::parseCookies("lang=en; Path=/"), kFrom);
    mine.waitForPendingSaves();
    EXPECT_FALSE(keychain->storedValue(kMarkItem)) << "the mark outlived the late write";
    EXPECT_EQ(callsOfASave("theme=light; Path=/"), 1);

    // The other program's sign-in is written late, over this one's; then this one signs out.
    CookieStorage& theirs = programs.theirs;
    programs.theirWay->refuseChanges(security::KeychainStatus::Internal);
    theirs.setCookiesFromUrl(sessionCookie("theirs"), kFrom);
    ASSERT_TRUE(test::runLoopUntil([&] { return theirs.notKept().has_value(); }));
    ASSERT_TRUE(TwoPrograms::takeAgain(*programs.theirWay, theirs));
    ASSERT_TRUE(keychain->storedValue(kMarkItem));
    mine.removeCookiesSinceDate({});
    mine.waitForPendingSaves();
    EXPECT_EQ(keychain->storedValue(kListItem), QByteArray("[]"));
    EXPECT_FALSE(keychain->storedValue(kMarkItem)) << "the sign-out left a mark standing";
}

// A held list written late leaves its mark for another program that held a list of its own meanwhile,
// which judges its own by it as soon as it hears of the write, at the latest after its longest wait
// between tries. Then the mark has served and goes; the list stays. A mark another program's newer
// held list has put in its place is theirs, and stays.
TEST_F(CookieStorageTest, TheMarkOfAListWrittenLateGoesOnceItHasServed)
{
    TwoPrograms programs(keychain);
    CookieStorage& mine = programs.mine;
    mine.setRetryDelays(std::chrono::milliseconds(10), std::chrono::milliseconds(10));
    programs.mineWay->refuseChanges(security::KeychainStatus::Internal);
    mine.setCookiesFromUrl(sessionCookie("mine"), kFrom);
    ASSERT_TRUE(test::runLoopUntil([&] { return mine.notKept().has_value(); }));
    ASSERT_TRUE(TwoPrograms::takeAgain(*programs.mineWay, mine));
    ASSERT_TRUE(keychain->storedValue(kMarkItem)) << "no mark for other programs to judge by";

    EXPECT_TRUE(
        test::runLoopUntil([&] { return !keychain->storedValue(kMarkItem); }, std::chrono::seconds(60)))
        << "the mark stays in the keyring after its list was saved";
    EXPECT_EQ(sessionOf(keychain->storedValue(kListItem)), QByteArray("mine"));
}
