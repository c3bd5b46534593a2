#include "Velmora/ModelAccess/BackendEnvironment.h"
#include "Velmora/ModelAccess/BackendClientFactory.h"
#include "Velmora/ModelAccess/GithubProxy.h"

#include "Platform/Foundation/UserDefaults.h"
#include "tests/fakes/FakeHttpServer.h"
#include "tests/fakes/FakeServiceServer.h"
#include "tests/fakes/TestCertificate.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/TempHome.h"
#include "velmora/BuildSettings.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::modelaccess;
using velmora::foundation::UserDefaults;

namespace {
void setOverride(const QString& text)
{
    UserDefaults::standard().set(QString::fromLatin1(BackendEnvironment::kBaseURLOverrideKey), text);
}
} // namespace

TEST(BackendEnvironment, OverrideIsTakenOnlyWhereItMayCarryTheAccountsCredentials)
{
    test::TempHome home;
    const QString website = QString::fromUtf8(build::kWebsiteURL);
    struct Case {
        const char* stored; // nullptr: nothing stored
        const char* expected; // nullptr: the web site
        bool warns;
    };
    const Case cases[] = {
        { nullptr, nullptr, false },
        { "", nullptr, false },
        { "not a url with spaces", nullptr, true },
        { "https://user:hunter2@[bad", nullptr, true },
        { "https://staging.example.com", "https://staging.example.com", false },
        { "https://localhost:8443", "https://localhost:8443", false },
        { "http://localhost:3000", "http://localhost:3000", false },
        { "http://LocalHost:3000", "http://localhost:3000", false },
        { "http://127.0.0.1:8080", "http://127.0.0.1:8080", false },
        { "http://127.8.9.10", "http://127.8.9.10", false },
        { "http://[::1]:8080", "http://[::1]:8080", false },
        { "http://staging.example.com", nullptr, true },
        { "http://127.0.0.1.example.com", nullptr, true },
        { "http://localhost.example.com", nullptr, true },
        { "ftp://files.example.com", nullptr, true },
        { "velmora.app", nullptr, true },
        { "https://", nullptr, true },
    };
    for (const Case& c : cases) {
        if (c.stored)
            setOverride(QString::fromUtf8(c.stored));
        else
            UserDefaults::standard().remove(QString::fromLatin1(BackendEnvironment::kBaseURLOverrideKey));
        ::testing::internal::CaptureStderr();
        const QUrl url = BackendEnvironment::baseURL();
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(url.toString(), c.expected ? QString::fromUtf8(c.expected) : website)
            << (c.stored ? c.stored : "<none>");
        EXPECT_EQ(!printed.empty(), c.warns) << (c.stored ? c.stored : "<none>") << ": " << printed;
        EXPECT_LE(std::count(printed.begin(), printed.end(), '\n'), 1);
        EXPECT_EQ(printed.find("hunter2"), std::string::npos) << printed;
    }
}

TEST(BackendEnvironment, WarningNeverShowsCredentialsOfTheIgnoredURL)
{
    test::TempHome home;
    setOverride(QStringLiteral("http://user:hunter2@example.com/path?token=abc123"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(BackendEnvironment::baseURL(), BackendEnvironment::defaultBaseURL());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("example.com"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("hunter2"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("abc123"), std::string::npos) << printed;
}

TEST(BackendEnvironment, DefaultIsTheWebSiteWithoutPath)
{
    const QUrl url = BackendEnvironment::defaultBaseURL();
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_TRUE(url.path().isEmpty());
}

TEST(BackendClientFactory, ClientsGetTheirCacheAndRevalidationSettings)
{
    test::TempHome home;
    const auto models = BackendClientFactory::makeModelsAPI();
    EXPECT_EQ(models->config().baseURL(), BackendEnvironment::defaultBaseURL());
    EXPECT_EQ(models->config().cacheTTL(), 43200);
    EXPECT_TRUE(models->config().enableETag());
    EXPECT_TRUE(models->config().allowStaleOnError());
    EXPECT_EQ(
        models->config().cacheDirectory(), home.cacheHome() + QStringLiteral("/velmora/VelmoraServiceKit"));
    ASSERT_TRUE(models->config().httpClientSession());
    EXPECT_EQ(models->config().httpClientSession()->configuration().serverTrust, nullptr);

    const auto titles = BackendClientFactory::makeTitlesAPI();
    EXPECT_EQ(titles->config().cacheTTL(), 0);
    EXPECT_FALSE(titles->config().enableETag());
    EXPECT_FALSE(titles->config().allowStaleOnError());
    EXPECT_EQ(titles->config().cacheDirectory(), models->config().cacheDirectory());
}

TEST(BackendClientFactory, SelfSignedCertificateIsAcceptedForLocalhostOnly)
{
    test::TempHome home;
    test::FakeHttpServer server(
        test::TestCertificate::selfSigned({ QStringLiteral("localhost") }).serverConfiguration());
    server.route(
        "GET", "/api/public/models/available", [](const test::FakeHttpServer::Request&, auto responder) {
            test::FakeHttpServer::reply(responder, 200, test::FakeServiceServer::sampleCatalogue());
        });
    struct Case {
        const char* host;
        bool accepted;
    };
    for (const Case c : { Case { "localhost", true }, Case { "127.0.0.1", false } }) {
        setOverride(server.url(QString(), QString::fromLatin1(c.host)).toString());
        const auto api = BackendClientFactory::makeModelsAPI();
        bool fetched = false;
        try {
            fetched = !test::awaitTask(api->fetchAvailableModels()).models.isEmpty();
        } catch (const servicekit::APIError& error) {
            EXPECT_FALSE(c.accepted) << c.host << ": " << error.what();
        }
        EXPECT_EQ(fetched, c.accepted) << c.host;
    }
    EXPECT_EQ(server.requests().size(), 1) << "the refused handshake sends no request";
}

TEST(GithubProxy, TargetTravelsPercentEncodedInTheUrlItem)
{
    const GithubProxy proxy;
    const QString prefix
        = QStringLiteral("https://") + QString::fromUtf8(build::kRequestProxyHost) + QStringLiteral("?url=");
    EXPECT_EQ(proxy.proxyUrl(), prefix);

    const QStringList targets = {
        QStringLiteral("https://api.github.com/repos/quenrith/velmora/releases"),
        QStringLiteral(
            "https://github.com/o/r/releases/download/v1.2/Velmora+beta%20build.tar.gz?a=1&b=2#frag"),
    };
    for (const QString& target : targets) {
        const QString mapped = proxy.mapString(target);
        EXPECT_TRUE(mapped.startsWith(prefix)) << mapped.toStdString();
        for (const QChar reserved :
            { QLatin1Char('&'), QLatin1Char('#'), QLatin1Char('+'), QLatin1Char('?') })
            EXPECT_FALSE(mapped.mid(prefix.size()).contains(reserved)) << mapped.toStdString();
        // What the proxy reads back from its query item is the target itself.
        const QUrl url = proxy.mapUrl(QUrl(target));
        EXPECT_EQ(url.host(), QString::fromUtf8(build::kRequestProxyHost));
        EXPECT_EQ(QUrlQuery(url).queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded), target);
        EXPECT_EQ(proxy.apply(QNetworkRequest(QUrl(target))).url(), url);
    }
}
