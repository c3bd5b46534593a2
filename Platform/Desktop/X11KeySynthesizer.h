#pragma once

#include "Platform/Desktop/KeySynthesizer.h"

#include <QByteArray>

#include <memory>
#include <mutex>

namespace velmora::desktop {

// Synthesized keys through the XTEST extension, on a connection of its own (so it never waits behind
// the hot-key connection and works from any thread). The events come from the XTEST device, which the
// modifier monitor ignores, so our own Ctrl+C is never taken for a user's tap.
class X11KeySynthesizer final : public KeySynthesizer {
public:
    // Null when the display cannot be opened or has no XTEST.
    static std::unique_ptr<X11KeySynthesizer> create(const QByteArray& displayName = {});
    ~X11KeySynthesizer() override;

    bool send(const KeyChord& chord, std::chrono::milliseconds hold = kDefaultHold) override;

private:
    struct Impl;
    explicit X11KeySynthesizer(std::unique_ptr<Impl> impl);

    std::mutex m_mutex;
    std::unique_ptr<Impl> d;
};

} // namespace velmora::desktop
