#pragma once

#include "Platform/Desktop/AccessibilityElement.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace velmora::axlet {

using desktop::AccessibilityElement;
using ElementPtr = AccessibilityElement::Ptr;

inline const QString cmdCharAttribute = desktop::kAXMenuItemCmdCharAttribute;
inline const QString cmdModifiersAttribute = desktop::kAXMenuItemCmdModifiersAttribute;
inline const QString cmdVirtualKeyAttribute = desktop::kAXMenuItemCmdVirtualKeyAttribute;

// The identifiers of the standard Edit menu items.
enum class SystemMenuItem { copy, paste, cut };
QString rawValue(SystemMenuItem item);
// The item whose raw value is exactly `text` ("copy:", "paste:", "cut:"), else none.
std::optional<SystemMenuItem> systemMenuItem(const QString& text);

// Attribute accessors: none when the attribute is missing, of another type, or cannot be read.
std::optional<QString> identifier(const AccessibilityElement& element);
std::optional<QString> title(const AccessibilityElement& element);
std::optional<bool> isEnabled(const AccessibilityElement& element);
ElementPtr menuBar(const AccessibilityElement& element);
std::optional<QList<ElementPtr>> children(const AccessibilityElement& element);
std::optional<QString> cmdChar(const AccessibilityElement& element);
std::optional<int> cmdModifiers(const AccessibilityElement& element);
std::optional<int> cmdVirtualKey(const AccessibilityElement& element);

using ElementTest = std::function<bool(const AccessibilityElement&)>;

// The first element of the tree below and including `start` that passes `test`, depth first in
// pre-order, children in the order the element lists them (read afresh for each element; children that
// cannot be read count as none). None after kMaximumVisited elements.
constexpr int kMaximumVisited = 20000;
ElementPtr find(const ElementPtr& start, const ElementTest& test);

// The Copy item: identifier "copy:", or command character "C" with Ctrl alone.
bool isCopyMenuItem(const AccessibilityElement& element);

// Lookups on an application element, searching its menu bar (the bar itself first). None when the
// application has no readable menu bar or no item passes.
ElementPtr copyMenuItem(const AccessibilityElement& application);
ElementPtr findMenuItem(
    const AccessibilityElement& application, const QString& cmdChar, int modifiers, int virtualKey);
ElementPtr findMenuItem(const AccessibilityElement& application, const QString& title);

} // namespace velmora::axlet
