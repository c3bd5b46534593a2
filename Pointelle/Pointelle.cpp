/*
 * Walks from the system-wide accessibility element to the focused application, its window or its
 * Paste menu item, and passes lookup jobs on to the shared desktop's selected-text reader.
 */
#include "Pointelle/Pointelle.h"

#include "Platform/Desktop/Desktop.h"

namespace velmora::pointelle {

using namespace desktop;

ElementPtr focusedApplication(const AccessibilityElement& systemWide)
{
    return systemWide.element(kAXFocusedApplicationAttribute);
}

ElementPtr focusedWindow(const AccessibilityElement& application)
{
    return application.element(kAXFocusedWindowAttribute);
}

// Passes a missing application on as a missing window, so the chained lookup below needs no check
// of its own.
ElementPtr focusedWindow(const ElementPtr& application)
{
    return application ? focusedWindow(*application) : nullptr;
}

ElementPtr focusedWindowOfFocusedApplication(const AccessibilityElement& systemWide)
{
    return focusedWindow(focusedApplication(systemWide));
}

// The identifier alone is enough, whatever the item's shortcut. Otherwise both the character and a
// modifier value of 0 must match, so a "V" item with a non-zero value is not taken for Paste.
bool isPasteMenuItem(const AccessibilityElement& element)
{
    if (axlet::identifier(element) == QStringLiteral("paste:"))
        return true;
    if (axlet::cmdChar(element) != QStringLiteral("V"))
        return false;
    return axlet::cmdModifiers(element) == 0;
}

ElementPtr pasteMenuItem(const AccessibilityElement& application)
{
    return axlet::find(axlet::menuBar(application), isPasteMenuItem);
}

void lookUp(std::chrono::milliseconds timeout, QObject* context, SelectedTextReader::LookupJob job,
    std::function<void(std::optional<QVariant>)> done)
{
    Desktop::shared().selectedText().lookUp(timeout, context, std::move(job), std::move(done));
}

} // namespace velmora::pointelle
