#pragma once

#include "Platform/Desktop/AccessibilityElement.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace velmora::desktop {

// The text selected in the focused element of the frontmost application, read through the
// accessibility interfaces (AT-SPI) without touching the clipboard.
class SelectedTextReader {
public:
    virtual ~SelectedTextReader() = default;

    // Whether applications expose their text to us (the accessibility bus is on). With `prompt` set and
    // accessibility off, asks for it to be switched on: toolkits that listen turn their support on at
    // once, others when they next start. Main thread.
    virtual bool isTrusted(bool prompt) = 0;

    // Reads the selection off the main thread. `done` runs later on the main thread (never inside this
    // call), at the latest after `timeout`, with the non-empty selected text or none (nothing selected,
    // accessibility off, a slow or hung application). Dropped when `context` is gone.
    virtual void readSelectedText(
        std::chrono::milliseconds timeout, QObject* context, std::function<void(std::optional<QString>)> done)
        = 0;

    // A read of the accessibility tree, run where the tree may be read (the accessibility thread: every
    // read is a round trip into another application). It gets the system-wide element, whose focused
    // application is the frontmost window's, and returns plain values: elements stay on that thread.
    using LookupJob = std::function<QVariant(const AccessibilityElement& systemWide)>;

    // Runs `job` off the main thread; `done` runs later on the main thread (never inside this call) with
    // its answer, or with none after `timeout` or when the tree cannot be read. Dropped when `context`
    // is gone. This default answers none.
    virtual void lookUp(std::chrono::milliseconds timeout, QObject* context, LookupJob job,
        std::function<void(std::optional<QVariant>)> done);
};

} // namespace velmora::desktop
