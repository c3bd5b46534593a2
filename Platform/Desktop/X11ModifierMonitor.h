#pragma once

#include "Platform/Desktop/ModifierMonitor.h"

#include <QByteArray>

#include <atomic>
#include <memory>
#include <thread>

namespace velmora::desktop {

// Modifier changes from XInput2 raw key events on the root window, read on a connection and thread of
// their own: raw events arrive whichever window has the focus, but never to the client that holds the
// grab of the key, so the hot-key connection cannot be the one that listens. Changes are timed by the
// server's time stamps; Caps Lock comes from the keyboard's lock state, since raw events carry no
// modifier state; events of the XTEST device (our own synthesized keys) are ignored.
class X11ModifierMonitor final : public ModifierMonitor {
    Q_OBJECT
public:
    struct Options {
        QByteArray displayName; // empty: $DISPLAY
        // Off only in tests, whose key presses can only come from XTEST.
        bool ignoreSyntheticKeys = true;
    };

    X11ModifierMonitor();
    explicit X11ModifierMonitor(Options options);
    ~X11ModifierMonitor() override;

    bool start() override;
    void stop() override;
    bool isRunning() const override { return m_running; }

private:
    struct Impl;
    void run(Impl* impl);
    void deliver(const ModifierChange& change);

    Options m_options;
    bool m_running = false;
    std::atomic<bool> m_stopping { false };
    int m_wakeFd = -1;
    std::unique_ptr<Impl> d;
    std::thread m_thread;
};

} // namespace velmora::desktop
