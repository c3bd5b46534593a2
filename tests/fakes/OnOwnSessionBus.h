#pragma once

#include "tests/fakes/KeyringSession.h"
#include "tests/fakes/SessionBus.h"

#include <gtest/gtest.h>

#include <memory>

namespace velmora::test {

// A test fixture `Base` on a session bus of the suite's own that starts no service, made the
// program's: GLib keeps the first session-bus connection a process makes, so the bus lives as long as
// the suite. A test skips, saying why, when no bus can start (it fails where every tool must be
// present, as in CI).
template <typename Base> class OnOwnSessionBus : public Base {
protected:
    static void SetUpTestSuite()
    {
        bus = std::make_unique<SessionBus>(SessionBus::Services::None);
        if (bus->isRunning())
            qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
    }
    static void TearDownTestSuite() { bus.reset(); }

    void SetUp() override
    {
        if (!bus->isRunning()) {
            if (KeyringSession::mustRun())
                FAIL() << "no session bus: " << bus->failureReason().toStdString();
            GTEST_SKIP() << "no session bus: " << bus->failureReason().toStdString();
        }
        Base::SetUp();
    }

    static inline std::unique_ptr<SessionBus> bus;
};

} // namespace velmora::test
