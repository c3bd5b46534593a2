#pragma once

#include "tests/fakes/BrokenSecretService.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/fakes/SessionBus.h"

#include <gtest/gtest.h>

#include <memory>

namespace velmora::test {

// A test fixture `Base` on a desktop whose Secret Service is the broken one `answer` names: a session
// bus of the suite's own, made the program's, with the impostor owning the service's name. The bus is
// made once per suite, since GLib keeps the first session-bus connection it makes. A test may hand
// the name to another owner (`service`, or a KeyringDaemon once it is reset); the next test finds the
// suite's impostor again.
template <typename Base, BrokenSecretService::Answer answer> class OnBrokenSecretService : public Base {
protected:
    static void SetUpTestSuite()
    {
        bus = std::make_unique<SessionBus>(SessionBus::Services::None);
        if (!bus->isRunning())
            return;
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
        service = std::make_unique<BrokenSecretService>(*bus, answer);
    }
    static void TearDownTestSuite()
    {
        service.reset();
        bus.reset();
    }

    void SetUp() override
    {
        if (!bus->isRunning()) {
            if (KeyringSession::mustRun())
                FAIL() << "no session bus: " << bus->failureReason().toStdString();
            GTEST_SKIP() << "no session bus: " << bus->failureReason().toStdString();
        }
        ASSERT_TRUE(service->isRunning());
        Base::SetUp();
    }
    void TearDown() override
    {
        Base::TearDown();
        if (bus->isRunning() && (!service || service->answer() != answer))
            service = std::make_unique<BrokenSecretService>(*bus, answer);
    }

    static inline std::unique_ptr<SessionBus> bus;
    static inline std::unique_ptr<BrokenSecretService> service;
};

} // namespace velmora::test
