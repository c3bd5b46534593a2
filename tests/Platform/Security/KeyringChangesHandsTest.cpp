#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/fakes/BrokenSecretService.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/fakes/SessionBus.h"
#include "tests/support/OffMainThread.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace velmora;
using namespace velmora::security;

namespace {

// The user's keyring daemon ends while the program runs, and the Secret Service's name passes from
// one program to the next on a session bus of the test's own. GLib keeps the first session-bus
// connection a process makes, so this program holds only this test.
TEST(KeyringChangesHandsTest, EachCallReachesWhoeverHoldsTheNameNow)
{
    test::SessionBus bus(test::SessionBus::Services::None);
    if (!bus.isRunning()) {
        if (test::KeyringSession::mustRun())
            FAIL() << bus.failureReason().toStdString();
        GTEST_SKIP() << bus.failureReason().toStdString();
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    auto daemon = std::make_unique<test::KeyringDaemon>(bus);
    if (!daemon->isRunning()) {
        if (test::KeyringSession::mustRun())
            FAIL() << daemon->failureReason().toStdString();
        GTEST_SKIP() << daemon->failureReason().toStdString();
    }
    const KeychainQuery query { QStringLiteral("velmora.test"), QStringLiteral("acc"), {} };
    SecretServiceKeychain keychain({ 5000, std::chrono::minutes(10) });
    ASSERT_TRUE(test::offMainThread([&] { return keychain.write(query, "first"); }).ok());
    ASSERT_EQ(test::offMainThread([&] { return keychain.read(query); }).data, QByteArray("first"));

    std::unique_ptr<test::BrokenSecretService> broken;
    struct Step {
        const char* what;
        std::function<void()> change;
        std::int32_t status;
        // Words the status comes with, from whoever holds the name.
        const char* words;
    };
    const Step steps[] = {
        { "the daemon ends, and nothing takes the name", [&] { daemon->end(); }, KeychainStatus::NotAvailable,
            "" },
        { "a broken stand-in takes the name",
            [&] {
                broken = std::make_unique<test::BrokenSecretService>(
                    bus, test::BrokenSecretService::Answer::WithAnError);
            },
            KeychainStatus::Internal, "doesn't exist" },
        { "a fresh keyring daemon takes its place",
            [&] {
                broken.reset();
                daemon = std::make_unique<test::KeyringDaemon>(bus);
            },
            KeychainStatus::ItemNotFound, "" },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const KeychainReadResult read = test::offMainThread([&] { return keychain.read(query); });
        EXPECT_EQ(read.status, step.status) << read.describe().toStdString();
        EXPECT_TRUE(read.message.contains(QLatin1String(step.words))) << read.describe().toStdString();
        EXPECT_FALSE(read.message.contains(QLatin1String(":1."))) << "the bus name of a program that is gone";
        if (broken)
            EXPECT_GT(broken->calls(), 0) << "the stand-in was never asked";
    }
    ASSERT_TRUE(daemon->isRunning());
    const KeychainResult written = test::offMainThread([&] { return keychain.write(query, "second"); });
    EXPECT_TRUE(written.ok()) << written.describe().toStdString();
    EXPECT_EQ(daemon
                  ->secretTool({ QStringLiteral("lookup"), QStringLiteral("service"), query.service,
                      QStringLiteral("account"), query.account })
                  .output,
        QByteArray("second"));

    // The bus starts the daemon again, on its keyrings, which it finds locked: the keyring is asked to
    // unlock (its prompt cannot show here), and once the user unlocks it the item is read.
    test::KeyringSession::PromptWatch prompts(bus.address());
    ASSERT_TRUE(prompts.isWatching());
    ASSERT_TRUE(daemon->startAgainLocked()) << daemon->failureReason().toStdString();
    const KeychainReadResult locked = test::offMainThread([&] { return keychain.read(query); });
    EXPECT_EQ(locked.status, KeychainStatus::InteractionNotAllowed) << locked.describe().toStdString();
    EXPECT_GT(prompts.prompts(), 0) << "no unlock prompt was asked for";
    ASSERT_TRUE(daemon->unlock());
    const KeychainReadResult unlocked = test::offMainThread([&] { return keychain.read(query); });
    EXPECT_EQ(unlocked.data, QByteArray("second")) << unlocked.describe().toStdString();
}

} // namespace
