/*
 * Finds menu items of an application, such as Copy, through its accessibility elements. Each
 * lookup reads the application's menu bar and passes it with a test to one bounded depth-first
 * search, and the tests read attributes through the small accessors. An attribute that cannot be
 * read is an empty optional, which equals no wanted value, so that element fails the comparison
 * and the search goes on.
 */
#include "Axlet/Axlet.h"

namespace velmora::axlet {

using namespace desktop;

QString rawValue(SystemMenuItem item)
{
    switch (item) {
    case SystemMenuItem::copy:
        return QStringLiteral("copy:");
    case SystemMenuItem::paste:
        return QStringLiteral("paste:");
    case SystemMenuItem::cut:
        return QStringLiteral("cut:");
    }
    return {};
}

std::optional<SystemMenuItem> systemMenuItem(const QString& text)
{
    // A new enumerator has to be added here as well as in rawValue, or its text is not recognised.
    for (SystemMenuItem item : { SystemMenuItem::copy, SystemMenuItem::paste, SystemMenuItem::cut }) {
        if (rawValue(item) == text)
            return item;
    }
    return std::nullopt;
}

std::optional<QString> identifier(const AccessibilityElement& element)
{
    return element.attribute<QString>(kAXIdentifierAttribute);
}

std::optional<QString> title(const AccessibilityElement& element)
{
    return element.attribute<QString>(kAXTitleAttribute);
}

std::optional<bool> isEnabled(const AccessibilityElement& element)
{
    return element.attribute<bool>(kAXEnabledAttribute);
}

ElementPtr menuBar(const AccessibilityElement& element)
{
    return element.element(kAXMenuBarAttribute);
}

std::optional<QList<ElementPtr>> children(const AccessibilityElement& element)
{
    return element.elements(kAXChildrenAttribute);
}

std::optional<QString> cmdChar(const AccessibilityElement& element)
{
    return element.attribute<QString>(cmdCharAttribute);
}

std::optional<int> cmdModifiers(const AccessibilityElement& element)
{
    return element.attribute<int>(cmdModifiersAttribute);
}

std::optional<int> cmdVirtualKey(const AccessibilityElement& element)
{
    return element.attribute<int>(cmdVirtualKeyAttribute);
}

ElementPtr find(const ElementPtr& start, const ElementTest& test)
{
    if (!start)
        return nullptr;
    // An explicit stack: a deep tree of another application must not exhaust ours. A tree that leads
    // back into itself (a faulty application) would never end, so the search stops after a bound.
    QList<ElementPtr> stack { start };
    int visited = 0;
    while (!stack.isEmpty() && visited++ < kMaximumVisited) {
        ElementPtr element = stack.takeLast();
        if (test(*element))
            return element;
        const QList<ElementPtr> below = children(*element).value_or(QList<ElementPtr>());
        // Pushed in reverse because the last entry is taken first: children A, B go on as B, A, so
        // A and everything below it come before B.
        for (auto it = below.crbegin(); it != below.crend(); ++it) {
            if (*it)
                stack.append(*it);
        }
    }
    return nullptr;
}

bool isCopyMenuItem(const AccessibilityElement& element)
{
    // The identifier alone decides, so a Copy item with a different shortcut, or none, still
    // passes.
    if (identifier(element) == QStringLiteral("copy:"))
        return true;
    if (cmdChar(element) != QStringLiteral("C"))
        return false;
    // Modifiers that cannot be read give an empty optional, which is not equal to 0, so such an
    // item is rejected.
    return cmdModifiers(element) == 0;
}

ElementPtr copyMenuItem(const AccessibilityElement& application)
{
    return find(menuBar(application), isCopyMenuItem);
}

ElementPtr findMenuItem(
    const AccessibilityElement& application, const QString& character, int modifiers, int virtualKey)
{
    // The lambda refers to the arguments instead of copying them; find has finished with it before
    // this call returns.
    return find(menuBar(application), [&](const AccessibilityElement& element) {
        return cmdChar(element) == character && cmdModifiers(element) == modifiers
            && cmdVirtualKey(element) == virtualKey;
    });
}

ElementPtr findMenuItem(const AccessibilityElement& application, const QString& wanted)
{
    return find(
        menuBar(application), [&](const AccessibilityElement& element) { return title(element) == wanted; });
}

} // namespace velmora::axlet
