#pragma once

#include "Platform/Desktop/DesktopTypes.h"

#include <chrono>

namespace velmora::desktop {

// Key presses typed into whatever window has the keyboard focus. Safe from any thread; one chord at a
// time. Copy and paste chords into other applications use Ctrl (the platform's Command).
class KeySynthesizer {
public:
    static constexpr std::chrono::milliseconds kDefaultHold { 8 };

    virtual ~KeySynthesizer() = default;

    // Presses the chord's modifiers and key, holds the key for `hold` (the calling thread waits), and
    // releases them in reverse order. Modifiers the user still holds (from the hot key that started us)
    // are released first, so the target sees exactly this chord. False when nothing was typed (no
    // keyboard access, or no key types this chord).
    virtual bool send(const KeyChord& chord, std::chrono::milliseconds hold = kDefaultHold) = 0;

    bool sendCopy(); // Ctrl+C
    bool sendPaste(); // Ctrl+V
};

} // namespace velmora::desktop
