#pragma once

#include "BetterAuth/BetterAuthClient.h"
#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "tests/fakes/FakeAccountServer.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/TempHome.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace velmora::test {

// The real chain: a client over its own HTTP client and cookie jar, the fake account server, a
// temporary HOME and the in-memory keychain.
class AccountFixture : public ::testing::Test {
protected:
    AccountFixture()
    {
        security::Keychain::setSharedForTesting(keychain);
        betterauth::TokenAuth::resetSharedForTesting();
    }
    ~AccountFixture() override
    {
        client.reset();
        betterauth::TokenAuth::resetSharedForTesting();
        security::Keychain::setSharedForTesting(nullptr);
    }

    std::unique_ptr<betterauth::BetterAuthClient> makeClient(
        std::vector<betterauth::PluginFactory> plugins = {})
    {
        return std::make_unique<betterauth::BetterAuthClient>(server.baseURL(), std::move(plugins));
    }
    betterauth::BetterAuthClient& start(std::vector<betterauth::PluginFactory> plugins = {})
    {
        client = makeClient(std::move(plugins));
        return *client;
    }
    betterauth::CookieStorage& jar() const
    {
        return *static_cast<betterauth::HTTPClient&>(*client->httpClient()).cookieJar();
    }

    void signUp(const QString& email = QStringLiteral("ann@example.com"),
        const QString& password = QStringLiteral("pass-word-1"))
    {
        awaitTask(client->signUp()->email(
            betterauth::SignUpEmailRequest { email, password, QStringLiteral("Ann"), {}, {}, {} }));
    }

    // Runs the event loop until the condition holds (false after the time-out). Generous: a sanitized
    // build on a busy machine can stall for seconds.
    template <typename F> static bool waitFor(F condition, int ms = 20000)
    {
        return QTest::qWaitFor(condition, ms);
    }

    QByteArray settingsFile() const
    {
        QFile file(foundation::UserDefaults::standard().filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    std::optional<QByteArray> storedCookies() const
    {
        return keychain->storedValue(
            { QStringLiteral("BetterAuth"), QStringLiteral("better-auth.persistent-cookies"), {} });
    }

    TempHome home;
    std::shared_ptr<security::InMemoryKeychain> keychain = std::make_shared<security::InMemoryKeychain>();
    FakeAccountServer server;
    std::unique_ptr<betterauth::BetterAuthClient> client;
};

} // namespace velmora::test
