#pragma once

#include "Platform/Desktop/DesktopTypes.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace velmora::desktop {
class Desktop;
}

// The building blocks for acting on other applications' text: who is frontmost, what is selected there,
// copy and paste typed into it, and a one-text clipboard write. Main thread.
namespace velmora::quickcommand {

struct FrontmostAppInfo {
    std::optional<QString> bundleId;
    std::optional<QString> name;
    std::optional<qint64> pid;
    desktop::WindowId window = 0;
};

// Both names absent when no application is frontmost.
FrontmostAppInfo frontmostAppInfo(desktop::Desktop& desktop);

// The selection of the focused element, read through accessibility off the main thread; `done` gets
// none when there is no non-empty selection, accessibility is off, or the application does not answer
// within `timeout`.
void axSelectedText(desktop::Desktop& desktop, std::chrono::milliseconds timeout, QObject* context,
    std::function<void(std::optional<QString>)> done);

// Types the key with the copy/paste modifier (Ctrl here) into the focused window, key-up 8 ms after
// key-down. False when nothing could be typed.
bool sendCommandKey(desktop::Desktop& desktop, int qtKey);
bool sendCopyShortcut(desktop::Desktop& desktop);
bool sendPasteShortcut(desktop::Desktop& desktop);

// Makes `text` the clipboard's only content.
void writePasteboardString(desktop::Desktop& desktop, const QString& text);

} // namespace velmora::quickcommand
