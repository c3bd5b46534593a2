#pragma once

#include "Platform/Store/ObjectID.h"
#include "Platform/Store/Timestamp.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>
#include <vector>

namespace velmora::store {

class Context;
struct EntityDescription;

namespace detail {
struct ObjectData;
struct ContextPrivate;
} // namespace detail

// A handle on one object of a context. Copies of a handle name the same object, and a context
// hands out one object per row, so == compares identity (also across fetches).
//
// Handles outlive everything: after the object is deleted and saved, or its context is gone, the
// object belongs to no context; reads then give the last known values (absent for an attribute its
// fetch left out and nobody read since) and writes do nothing.
// A default-constructed handle is null and every operation on it does nothing.
//
// Attributes and relationships are addressed by their index in the entity description; the typed
// entity classes built on this wrap that away. An access with the wrong index or type does nothing
// and reads as absent.
//
// Confined to the thread of its context, like the context itself.
class ManagedObject {
public:
    ManagedObject() = default;

    bool isNull() const { return !m_d; }
    explicit operator bool() const { return m_d != nullptr; }

    // The owning context, or nullptr when the object belongs to none.
    Context* context() const;
    const EntityDescription* entity() const;
    ObjectID objectID() const;

    bool isInserted() const; // inserted and not yet saved
    bool isDeleted() const; // deleted, saved or not
    bool hasChanges() const;
    // Whether the to-one was set since the object was last written (an inserted object's, once set).
    bool hasChangedToOne(int relationship) const;

    // Whether the attribute's value is in memory (read, set, or an unsaved object's): reading it then
    // reads nothing of the store.
    bool holds(int attribute) const;

    std::optional<QString> text(int attribute) const;
    void setText(int attribute, const std::optional<QString>& value) const;
    std::optional<QUuid> uuid(int attribute) const;
    void setUuid(int attribute, const std::optional<QUuid>& value) const;
    std::optional<Timestamp> date(int attribute) const;
    void setDate(int attribute, const std::optional<Timestamp>& value) const;
    bool flag(int attribute) const;
    void setFlag(int attribute, bool value) const;

    // A to-one relationship. Setting one to an object of another context does nothing. Setting a
    // relationship that has an ordered inverse appends this object at the end of the destination's
    // ordered to-many.
    ManagedObject toOne(int relationship) const;
    void setToOne(int relationship, const ManagedObject& destination) const;

    // The ordered to-many of this entity named `name` (an `orderedInverse` of another entity's
    // relationship): the live objects that point here, in their order. `propertiesToFetch` as in a
    // FetchRequest: the attributes the caller reads (empty: all of them).
    std::vector<ManagedObject> orderedToMany(
        const QString& name, const QStringList& propertiesToFetch = {}) const;
    // Makes `members` the ordered to-many, in this order: objects that leave it lose their to-one,
    // objects that join it get it. Members keep their stored position when the order allows, so
    // appending to a long list rewrites only the new element.
    void setOrderedToMany(const QString& name, const std::vector<ManagedObject>& members) const;

    friend bool operator==(const ManagedObject& a, const ManagedObject& b) { return a.m_d == b.m_d; }

private:
    friend class Context;
    friend struct detail::ContextPrivate;
    explicit ManagedObject(std::shared_ptr<detail::ObjectData> d)
        : m_d(std::move(d))
    {
    }
    std::shared_ptr<detail::ObjectData> m_d;
};

// The text form of a UUID that the store keeps and the program prints: 36 characters, upper case.
QString uuidText(const QUuid& uuid);

} // namespace velmora::store
