/*
 * Runs real TLS requests against a local server with a self-signed certificate and checks which
 * trust rules let them through. The fixture's fetch builds a session with the given rules,
 * requests one route under a chosen host name and hands back either the response or the error.
 * Refusals must also leave the server's request list empty, which shows that nothing was sent
 * before trust was settled. A last test asks the rules for their decisions directly, without a
 * connection.
 */
#include "Platform/Network/ServerTrust.h"
#include "Platform/Network/RequestProvider.h"

#include "tests/fakes/FakeHttpServer.h"
#include "tests/fakes/TestCertificate.h"
#include "tests/support/AwaitTask.h"

#include <gtest/gtest.h>

using namespace velmora::network;
using velmora::test::FakeHttpServer;
using velmora::test::TestCertificate;

namespace {

class ServerTrustTest : public ::testing::Test {
protected:
    // The certificate names localhost. GoogleTest builds a new fixture for each test, so every
    // test starts with its own server and an empty request list.
    ServerTrustTest()
        : server(TestCertificate::selfSigned({ QStringLiteral("localhost") }).serverConfiguration())
    {
        server.route("GET", "/ok", [](const FakeHttpServer::Request&, auto responder) {
            FakeHttpServer::reply(responder, 200, "trusted");
        });
    }

    // The outcome of GET <scheme>://<host>:<port>/ok through a session with these rules.
    std::variant<Response, RequestError> fetch(
        std::shared_ptr<const ServerTrustManager> trust, const QString& host)
    {
        HttpSession::Configuration configuration;
        configuration.serverTrust = std::move(trust);
        configuration.timeout = std::chrono::seconds(5);
        const RequestProvider provider(std::make_shared<HttpSession>(configuration));
        Target target;
        target.baseURL = server.url(QString(), host);
        target.path = QStringLiteral("/ok");
        // A failed request arrives as an exception; turning it into a value lets a test inspect
        // success and failure in the same way.
        try {
            return velmora::test::awaitTask(provider.send(target));
        } catch (const RequestError& error) {
            return error;
        }
    }

    FakeHttpServer server;
};

} // namespace

TEST_F(ServerTrustTest, LocalhostRulesAcceptItsSelfSignedCertificate)
{
    const auto outcome
        = fetch(ServerTrustManager::localhostAcceptingAnyCertificate(), QStringLiteral("localhost"));
    const auto* response = std::get_if<Response>(&outcome);
    // The message is evaluated only when the check fails, and then the variant does hold the
    // error, so std::get does not throw.
    ASSERT_NE(response, nullptr) << std::get<RequestError>(outcome).what();
    EXPECT_EQ(response->data, QByteArray("trusted"));
}

// The rules list localhost alone, and a host they do not list is refused outright instead of
// getting the normal checks, even if it is the same machine.
TEST_F(ServerTrustTest, LocalhostRulesRefuseEveryOtherHostBeforeSending)
{
    const auto outcome
        = fetch(ServerTrustManager::localhostAcceptingAnyCertificate(), QStringLiteral("127.0.0.1"));
    const auto* error = std::get_if<RequestError>(&outcome);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), RequestError::Kind::ServerTrust);
    EXPECT_TRUE(server.requests().isEmpty());
}

// A null rule set means the normal evaluation, which a self-signed certificate fails because no
// trusted authority vouches for it.
TEST_F(ServerTrustTest, SelfSignedCertificateIsRefusedWithoutAnException)
{
    struct Case {
        const char* name;
        std::shared_ptr<const ServerTrustManager> trust;
        const char* host;
    };
    const Case cases[] = {
        { "no rules", nullptr, "localhost" },
        { "no rules, numeric", nullptr, "127.0.0.1" },
        // Skipping the checks is only ever allowed for "localhost"; asked for another host it
        // falls back to the normal evaluation.
        { "accept-any for 127.0.0.1",
            std::make_shared<const ServerTrustManager>(false,
                std::map<QString, TrustEvaluation> {
                    { QStringLiteral("127.0.0.1"), TrustEvaluation::AcceptAnyCertificate } }),
            "127.0.0.1" },
    };
    for (const Case& c : cases) {
        const auto outcome = fetch(c.trust, QString::fromLatin1(c.host));
        const auto* error = std::get_if<RequestError>(&outcome);
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_EQ(error->kind(), RequestError::Kind::ServerTrust) << c.name << ": " << error->what();
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(ServerTrustManager, Decisions)
{
    const auto localhost = ServerTrustManager::localhostAcceptingAnyCertificate();
    EXPECT_EQ(
        localhost->decide(QStringLiteral("localhost")), ServerTrustManager::Decision::AcceptAnyCertificate);
    EXPECT_EQ(localhost->decide(QStringLiteral("velmora.app")), ServerTrustManager::Decision::Refuse);
    // With false as first argument an unlisted host such as velmora.app gets the normal
    // evaluation, where the localhost rules above refuse it. The accept-any entry for example.org
    // changes nothing, as that exemption works for localhost only.
    const ServerTrustManager open(
        false, { { QStringLiteral("example.org"), TrustEvaluation::AcceptAnyCertificate } });
    EXPECT_EQ(open.decide(QStringLiteral("example.org")), ServerTrustManager::Decision::DefaultEvaluation);
    EXPECT_EQ(open.decide(QStringLiteral("velmora.app")), ServerTrustManager::Decision::DefaultEvaluation);
}
