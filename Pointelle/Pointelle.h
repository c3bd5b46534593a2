#pragma once

#include "Axlet/Axlet.h"
#include "Platform/Desktop/SelectedTextReader.h"

#include <chrono>

namespace velmora::pointelle {

using axlet::ElementPtr;
using desktop::AccessibilityElement;

// The lookups read another application's tree, one round trip per attribute, and may block while it
// answers. They run where the tree may be read: inside a job of `lookUp` below, which hands them the
// system-wide element.

// The application of the frontmost window, or none.
ElementPtr focusedApplication(const AccessibilityElement& systemWide);
// The application's active window, or none.
ElementPtr focusedWindow(const AccessibilityElement& application);
// focusedWindow of focusedApplication.
ElementPtr focusedWindow(const ElementPtr& application);
ElementPtr focusedWindowOfFocusedApplication(const AccessibilityElement& systemWide);

// The Paste item: identifier "paste:", or command character "V" with Ctrl alone.
bool isPasteMenuItem(const AccessibilityElement& element);
// The first Paste item of the application's menu bar (the bar itself first), or none.
ElementPtr pasteMenuItem(const AccessibilityElement& application);

// Runs `job` on the accessibility thread of the shared desktop and hands its answer to `done` on the
// main thread; none after `timeout`, when accessibility is off, or when the tree cannot be read.
void lookUp(std::chrono::milliseconds timeout, QObject* context, desktop::SelectedTextReader::LookupJob job,
    std::function<void(std::optional<QVariant>)> done);

} // namespace velmora::pointelle
