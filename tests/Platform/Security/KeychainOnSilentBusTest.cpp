#include "Platform/Foundation/SessionBusWatch.h"
#include "Platform/Security/SecretServiceKeychain.h"

#include "tests/fakes/SessionBus.h"

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace velmora;
using namespace velmora::security;

namespace {

const KeychainQuery query { QStringLiteral("velmora.test"), QStringLiteral("acc"), {} };

// Runs a keychain call off the main thread, as the program does; none when it has not returned within
// a limit that only a call waiting for ever exceeds (its thread is then left to it).
template <typename F> std::optional<KeychainResult> within(F call)
{
    auto done = std::make_shared<std::promise<KeychainResult>>();
    auto result = done->get_future();
    std::thread([done, call]() mutable { done->set_value(call()); }).detach();
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

} // namespace

// A session bus whose daemon is stopped: GLib's connection to it would wait for its first word for
// ever, and every keyring call after it. While the bus is silent each call fails at once with that
// reason; once the bus answers again the calls reach it (a bare bus, with no Secret Service on it).
TEST(KeychainOnSilentBusTest, CallsFailAtOnceWhileTheSessionBusIsSilentAndReachItOnceItAnswers)
{
    test::SessionBus bus(test::SessionBus::Services::None);
    ASSERT_TRUE(bus.isRunning()) << bus.failureReason().toStdString();
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    bus.freeze();
    auto& watch = foundation::SessionBusWatch::shared();
    ASSERT_EQ(watch.check(std::chrono::milliseconds(100)), foundation::SessionBusState::Silent);

    SecretServiceKeychain keychain;
    const struct {
        const char* name;
        std::function<KeychainResult()> call;
    } calls[] = {
        { "read", [&] { return KeychainResult(keychain.read(query)); } },
        { "write", [&] { return keychain.write(query, "secret"); } },
        { "remove", [&] { return keychain.remove(query); } },
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        const auto result = within(c.call);
        ASSERT_TRUE(result) << "the call waits on the silent bus";
        EXPECT_EQ(result->status, KeychainStatus::SessionBusSilent) << result->describe().toStdString();
        EXPECT_EQ(result->message, QStringLiteral("the session bus does not answer"));
    }

    bus.thaw();
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return foundation::sessionBusState() == foundation::SessionBusState::Answers; }, 60000));
    const auto reached = within([&] { return KeychainResult(keychain.read(query)); });
    ASSERT_TRUE(reached);
    EXPECT_EQ(reached->status, KeychainStatus::NotAvailable) << reached->describe().toStdString();
}
