#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/fakes/OnBrokenSecretService.h"
#include "tests/support/OffMainThread.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace velmora;
using namespace velmora::security;

namespace {

// A session bus on which the Secret Service's name is held by something that never answers.
class SilentKeyringTest
    : public test::OnBrokenSecretService<::testing::Test, test::BrokenSecretService::Answer::Never> {
protected:
    // One call of each kind, made where the program makes them: off the main thread.
    static std::vector<KeychainResult> everyCall(SecretServiceKeychain& keychain)
    {
        return test::offMainThread([&] {
            return std::vector<KeychainResult> { keychain.read(query), keychain.write(query, "secret"),
                keychain.remove(query) };
        });
    }

    static inline const KeychainQuery query { QStringLiteral("velmora.test"), QStringLiteral("acc"), {} };
};

// The first call waits out one time-out, not one for each step libsecret takes, and says the keyring
// did not answer; every call after it, of any kind, fails at once with the same reason without
// asking the service again, while the same service holds the name.
TEST_F(SilentKeyringTest, ACallLeftUnansweredFailsTheNextOnesAtOnce)
{
    SecretServiceKeychain keychain({ 1000, std::chrono::minutes(1) });
    const int before = service->calls();
    const KeychainReadResult first = test::offMainThread([&] { return keychain.read(query); });
    EXPECT_EQ(first.status, KeychainStatus::NoAnswer) << first.describe().toStdString();
    EXPECT_FALSE(first.message.isEmpty()) << "the bus's own words for the time-out";
    EXPECT_EQ(service->calls(), before + 1) << "one question went unanswered";

    for (const KeychainResult& later : everyCall(keychain)) {
        SCOPED_TRACE(later.describe().toStdString());
        EXPECT_EQ(later.status, first.status);
        EXPECT_EQ(later.message, first.message);
    }
    EXPECT_EQ(service->calls(), before + 1) << "the service was not asked again";

    // Another keychain (another program) knows nothing of it and asks.
    SecretServiceKeychain other({ 1000, std::chrono::minutes(1) });
    EXPECT_EQ(test::offMainThread([&] { return other.read(query); }).status, KeychainStatus::NoAnswer);
    EXPECT_EQ(service->calls(), before + 2);
}

// After the pause the service is asked again; still silent, it starts another pause.
TEST_F(SilentKeyringTest, ThePauseEndsAndTheServiceIsAskedAgain)
{
    const auto pause = std::chrono::milliseconds(300);
    SecretServiceKeychain keychain({ 500, pause });
    const int before = service->calls();
    ASSERT_EQ(test::offMainThread([&] { return keychain.read(query); }).status, KeychainStatus::NoAnswer);
    ASSERT_EQ(service->calls(), before + 1);
    // The pause is the keychain's own timer: wait it out.
    std::this_thread::sleep_for(pause * 2);
    EXPECT_EQ(test::offMainThread([&] { return keychain.write(query, "secret"); }).status,
        KeychainStatus::NoAnswer);
    EXPECT_EQ(service->calls(), before + 2);
    EXPECT_EQ(test::offMainThread([&] { return keychain.remove(query); }).status, KeychainStatus::NoAnswer);
    EXPECT_EQ(service->calls(), before + 2) << "a new pause";
}

// A user who restarts the keyring daemon, or starts another, is answered at once by the one that now
// holds the name, not told for a minute that the keyring does not answer: the bus says the name
// changed hands, and the pause ends. The new owner here answers with an error, or there is none.
TEST_F(SilentKeyringTest, ThePauseEndsWhenTheNameChangesHands)
{
    struct Case {
        const char* what;
        bool newOwner;
        std::int32_t status;
    };
    const Case cases[] = {
        { "another service takes the name", true, KeychainStatus::Internal },
        { "the service ends and none takes its place", false, KeychainStatus::NotAvailable },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!service || service->answer() != test::BrokenSecretService::Answer::Never)
            service
                = std::make_unique<test::BrokenSecretService>(*bus, test::BrokenSecretService::Answer::Never);
        ASSERT_TRUE(service->isRunning());
        // A pause far longer than the test waits.
        SecretServiceKeychain keychain({ 1000, std::chrono::minutes(10) });
        ASSERT_EQ(test::offMainThread([&] { return keychain.read(query); }).status, KeychainStatus::NoAnswer);

        if (c.newOwner) {
            service = std::make_unique<test::BrokenSecretService>(
                *bus, test::BrokenSecretService::Answer::WithAnError);
            ASSERT_TRUE(service->isRunning());
        } else {
            service.reset();
        }
        // The bus's word comes on a thread of GLib's own, a moment after the change.
        const auto readAgain = [&] { return test::offMainThread([&] { return keychain.read(query); }); };
        KeychainReadResult after = readAgain();
        QElapsedTimer waited;
        waited.start();
        while (after.status == KeychainStatus::NoAnswer && waited.elapsed() < 30000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            after = readAgain();
        }
        EXPECT_EQ(after.status, c.status) << after.describe().toStdString();
        if (c.newOwner)
            EXPECT_GT(service->calls(), 0) << "the new owner was asked";
    }
}

} // namespace
