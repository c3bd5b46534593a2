#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

namespace velmora::desktop {

// Attribute names of accessibility elements. They are the names the lookups use whatever sits behind an
// element: the AT-SPI element answers each from the matching AT-SPI call (name, states, the action's
// key binding ...), the in-memory one from its table.
inline const QString kAXIdentifierAttribute = QStringLiteral("AXIdentifier");
inline const QString kAXTitleAttribute = QStringLiteral("AXTitle");
inline const QString kAXEnabledAttribute = QStringLiteral("AXEnabled");
inline const QString kAXMenuBarAttribute = QStringLiteral("AXMenuBar");
inline const QString kAXChildrenAttribute = QStringLiteral("AXChildren");
inline const QString kAXFocusedApplicationAttribute = QStringLiteral("AXFocusedApplication");
inline const QString kAXFocusedWindowAttribute = QStringLiteral("AXFocusedWindow");
inline const QString kAXMenuItemCmdCharAttribute = QStringLiteral("AXMenuItemCmdChar");
inline const QString kAXMenuItemCmdModifiersAttribute = QStringLiteral("AXMenuItemCmdModifiers");
inline const QString kAXMenuItemCmdVirtualKeyAttribute = QStringLiteral("AXMenuItemCmdVirtualKey");

// Bits of a menu item's modifier mask. No bit set means the primary modifier alone (Ctrl here);
// kMenuItemNoPrimary marks a key without it.
constexpr int kMenuItemShift = 1;
constexpr int kMenuItemAlt = 2;
constexpr int kMenuItemSuper = 4;
constexpr int kMenuItemNoPrimary = 8;

// One object of another application's accessibility tree (an application, a window, a menu item), or
// the system-wide object above the applications. Reads never throw: a missing attribute, one of
// another kind and a failed read (the application hung or gone) all read as none. The AT-SPI elements
// may only be read on the accessibility thread (see SelectedTextReader::lookUp).
class AccessibilityElement {
public:
    using Ptr = std::shared_ptr<const AccessibilityElement>;

    virtual ~AccessibilityElement() = default;

    // A text, flag or integer attribute.
    virtual std::optional<QVariant> value(const QString& attribute) const = 0;
    // An attribute whose value is another element.
    virtual Ptr element(const QString& attribute) const = 0;
    // An attribute whose value is a list of elements (the children); none when it cannot be read.
    virtual std::optional<QList<Ptr>> elements(const QString& attribute) const = 0;

    // The typed read: none unless the attribute holds a value of type T (QString, bool or int).
    template <typename T> std::optional<T> attribute(const QString& name) const
    {
        const std::optional<QVariant> raw = value(name);
        if (!raw || raw->metaType() != QMetaType::fromType<T>())
            return std::nullopt;
        return raw->value<T>();
    }
};

// An element whose attributes are a table: the fake desktop's and the tests' trees.
class InMemoryAccessibilityElement final : public AccessibilityElement {
public:
    using MutablePtr = std::shared_ptr<InMemoryAccessibilityElement>;

    static MutablePtr make(QHash<QString, QVariant> values = {})
    {
        return std::make_shared<InMemoryAccessibilityElement>(std::move(values));
    }
    explicit InMemoryAccessibilityElement(QHash<QString, QVariant> values = {})
        : m_values(std::move(values))
    {
    }

    void setValue(const QString& attribute, const QVariant& value) { m_values.insert(attribute, value); }
    void setElement(const QString& attribute, Ptr element)
    {
        m_elements.insert(attribute, std::move(element));
    }
    void append(Ptr child) { m_children.append(std::move(child)); }
    void clearChildren() { m_children.clear(); }
    // Children that cannot be read (an application that stopped answering half-way).
    void setChildrenUnreadable(bool unreadable) { m_childrenUnreadable = unreadable; }
    int childrenReads() const { return m_childrenReads; }

    std::optional<QVariant> value(const QString& attribute) const override
    {
        const auto it = m_values.constFind(attribute);
        if (it == m_values.constEnd())
            return std::nullopt;
        return *it;
    }
    Ptr element(const QString& attribute) const override { return m_elements.value(attribute); }
    std::optional<QList<Ptr>> elements(const QString& attribute) const override
    {
        if (attribute != kAXChildrenAttribute || m_childrenUnreadable)
            return std::nullopt;
        ++m_childrenReads;
        return m_children;
    }

private:
    QHash<QString, QVariant> m_values;
    QHash<QString, Ptr> m_elements;
    QList<Ptr> m_children;
    bool m_childrenUnreadable = false;
    mutable int m_childrenReads = 0;
};

} // namespace velmora::desktop
