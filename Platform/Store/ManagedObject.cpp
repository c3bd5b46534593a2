/*
 * Implements the handle's accessors over a shared ObjectData record. A read checks index and type,
 * fills a fault or a left-out attribute through the context's private part, then looks at the
 * slot. A write follows the same checks, replaces the slot, sets a bit in the dirty mask and
 * reports the object through markChanged. In that mask attributes take the low bits and to-one
 * relationships the bits after them. An ordered to-many is fetched as the objects whose to-one
 * points at the owner, ordered by a position kept on each member, while the owner's tails entry
 * records where the next append goes.
 */
#include "Platform/Store/ManagedObject.h"

#include "Platform/Store/Context.h"
#include "Platform/Store/Store_p.h"

#include <QSet>

namespace velmora::store {

using namespace detail;

// Qt prints the hex digits in lower case, hence the explicit toUpper.
QString uuidText(const QUuid& uuid)
{
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

namespace {

ContextPrivate* privateOf(const ObjectData& object);

// The range test must come first, as it guards the lookup in the description. A type mismatch
// counts as invalid too, so setText on a Uuid attribute is dropped.
bool validAttribute(const ObjectData& object, int attribute, AttributeType type)
{
    return attribute >= 0 && attribute < object.entity->attributeCount
        && object.entity->desc->attributes[size_t(attribute)].type == type;
}

// Loads a fault's row before its values are used.
void load(ObjectData& object)
{
    // The flag can still be set after fireFault, so writers test it again after calling this.
    // Without a context there is nothing to fire, and the values in memory stand as they are.
    if (object.fault) {
        if (auto* d = privateOf(object))
            d->fireFault(object);
        else
            object.fault = false;
    }
}

// Reads an attribute that the fetch of the object left out.
void loadAttribute(ObjectData& object, int attribute)
{
    // Bit n stands for attribute n: attribute 3 tests mask 8. The shift is only defined for
    // indexes below 64.
    if (!(object.unloaded & (std::uint64_t(1) << attribute)))
        return;
    if (auto* d = privateOf(object))
        d->loadAttribute(object, attribute);
    else
        object.unloaded &= ~(std::uint64_t(1) << attribute); // nothing to read it from, ever
}

// Returns a pointer into the object's own slot, so callers copy the value out at once. Null means
// a null handle or a wrong index or type; an absent value gives a slot that the getters' get_if
// does not match.
const Value* read(const std::shared_ptr<ObjectData>& object, int attribute, AttributeType type)
{
    if (!object || !validAttribute(*object, attribute, type))
        return nullptr;
    load(*object);
    loadAttribute(*object, attribute);
    return &object->values[size_t(attribute)];
}

void write(const std::shared_ptr<ObjectData>& object, int attribute, AttributeType type, Value value)
{
    if (!object || !object->context || object->deleted || !validAttribute(*object, attribute, type))
        return;
    load(*object);
    if (object->fault)
        return; // its row could not be read: writing now would store empty values over it
    // A value that was never read is replaced without reading it (it may be a long text).
    const std::uint64_t bit = std::uint64_t(1) << attribute;
    auto& slot = object->values[size_t(attribute)];
    // Setting an equal value leaves the object clean. An unloaded slot skips the comparison,
    // because its content is not the stored value and a chance match would lose the write.
    if (!(object->unloaded & bit) && slot == value)
        return;
    slot = std::move(value);
    // Without this, a later read would go to loadAttribute although a new value has been set.
    object->unloaded &= ~bit;
    object->dirty |= bit;
    privateOf(*object)->markChanged(object);
}

} // namespace

} // namespace velmora::store

namespace velmora::store {

// Context keeps its private part hidden; objects reach it through this friend.
struct ContextAccess {
    static ContextPrivate* of(Context* context) { return context ? context->d.get() : nullptr; }
};

namespace {
ContextPrivate* privateOf(const ObjectData& object)
{
    return ContextAccess::of(object.context);
}
} // namespace

Context* ManagedObject::context() const
{
    return m_d ? m_d->context : nullptr;
}

const EntityDescription* ManagedObject::entity() const
{
    return m_d ? m_d->entity->desc : nullptr;
}

ObjectID ManagedObject::objectID() const
{
    return m_d ? objectIdOf(*m_d) : ObjectID();
}

bool ManagedObject::isInserted() const
{
    return m_d && m_d->inserted;
}

bool ManagedObject::isDeleted() const
{
    return m_d && m_d->deleted;
}

bool ManagedObject::hasChanges() const
{
    return m_d && hasPendingChanges(*m_d);
}

bool ManagedObject::hasChangedToOne(int relationship) const
{
    if (!m_d || relationship < 0 || relationship >= m_d->entity->relationshipCount)
        return false;
    // Both masks count, so a change that has moved from dirty to writing is still reported. With 5
    // attributes, relationship 2 is bit 7.
    return ((m_d->dirty | m_d->writing) >> (m_d->entity->attributeCount + relationship)) & 1;
}

bool ManagedObject::holds(int attribute) const
{
    // An object of no context reads what it has, and nothing else.
    if (!m_d || attribute < 0 || attribute >= m_d->entity->attributeCount || !privateOf(*m_d))
        return true;
    // A fault holds nothing yet, whatever its unloaded bits say.
    return !m_d->fault && !(m_d->unloaded & (std::uint64_t(1) << attribute));
}

std::optional<QString> ManagedObject::text(int attribute) const
{
    const Value* value = read(m_d, attribute, AttributeType::Text);
    if (const auto* text = value ? std::get_if<QString>(value) : nullptr)
        return *text;
    return std::nullopt;
}

void ManagedObject::setText(int attribute, const std::optional<QString>& value) const
{
    write(m_d, attribute, AttributeType::Text, value ? Value(*value) : Value());
}

std::optional<QUuid> ManagedObject::uuid(int attribute) const
{
    const Value* value = read(m_d, attribute, AttributeType::Uuid);
    if (const auto* uuid = value ? std::get_if<QUuid>(value) : nullptr)
        return *uuid;
    return std::nullopt;
}

void ManagedObject::setUuid(int attribute, const std::optional<QUuid>& value) const
{
    // A null UUID is stored as absent, so it reads back as nullopt.
    write(m_d, attribute, AttributeType::Uuid, value && !value->isNull() ? Value(*value) : Value());
}

std::optional<Timestamp> ManagedObject::date(int attribute) const
{
    const Value* value = read(m_d, attribute, AttributeType::Date);
    if (const auto* usec = value ? std::get_if<qint64>(value) : nullptr)
        return Timestamp(*usec);
    return std::nullopt;
}

void ManagedObject::setDate(int attribute, const std::optional<Timestamp>& value) const
{
    write(m_d, attribute, AttributeType::Date, value ? Value(value->microsecondsSinceEpoch()) : Value());
}

// Absent and false give the same result here.
bool ManagedObject::flag(int attribute) const
{
    const Value* value = read(m_d, attribute, AttributeType::Boolean);
    const auto* flag = value ? std::get_if<bool>(value) : nullptr;
    return flag && *flag;
}

void ManagedObject::setFlag(int attribute, bool value) const
{
    write(m_d, attribute, AttributeType::Boolean, Value(value));
}

ManagedObject ManagedObject::toOne(int relationship) const
{
    if (!m_d || relationship < 0 || relationship >= m_d->entity->relationshipCount)
        return {};
    // Only the fault matters for a link, since the unloaded bits cover attributes alone.
    load(*m_d);
    return ManagedObject(m_d->toOne[size_t(relationship)]);
}

void ManagedObject::setToOne(int relationship, const ManagedObject& destination) const
{
    if (!m_d || !m_d->context || m_d->deleted || relationship < 0
        || relationship >= m_d->entity->relationshipCount)
        return;
    const auto& target = destination.m_d;
    const EntityInfo& entity = *m_d->entity;
    // A null target skips these checks and clears the relationship.
    if (target
        && (target->context != m_d->context || target->deleted
            || target->entity->index != entity.destination[size_t(relationship)]))
        return;
    load(*m_d);
    if (m_d->fault)
        return;
    auto& slot = m_d->toOne[size_t(relationship)];
    // Setting the same destination again ends here, so the object keeps its place instead of
    // moving to the end.
    if (slot == target)
        return;
    slot = target;
    ContextPrivate* d = privateOf(*m_d);
    const int inverse = entity.inverseSlot[size_t(relationship)];
    // A negative slot means the relationship has no ordered inverse and needs no position.
    // Otherwise a tail of 7 gives this object position 8, and 8 is recorded on the target so that
    // the next append follows it.
    if (inverse >= 0) {
        if (target) {
            const qint64 position = d->tail(*target, inverse) + 1;
            target->tails[size_t(inverse)] = position;
            m_d->positions[size_t(relationship)] = position;
        } else {
            m_d->positions[size_t(relationship)] = 0;
        }
    }
    m_d->dirty |= std::uint64_t(1) << (entity.attributeCount + relationship);
    d->markChanged(m_d);
}

std::vector<ManagedObject> ManagedObject::orderedToMany(
    const QString& name, const QStringList& propertiesToFetch) const
{
    std::vector<ManagedObject> result;
    if (!m_d)
        return result;
    ContextPrivate* d = privateOf(*m_d);
    if (!d)
        return result;
    for (const auto& toMany : m_d->entity->orderedToMany) {
        if (toMany.name != name)
            continue;
        const EntityInfo& member = d->schema->entities[size_t(toMany.memberEntity)];
        const Predicate predicate
            = Predicate::equals(member.desc->relationships[size_t(toMany.relationship)].name, *this);
        // Names that are not attributes are ignored, so a list holding only a relationship name
        // leaves the mask at 0. Attributes 0 and 2 give mask 5.
        std::uint64_t attributes = propertiesToFetch.isEmpty() ? member.allAttributes : 0;
        for (const auto& property : propertiesToFetch) {
            if (const int attribute = member.desc->attributeIndex(property); attribute >= 0)
                attributes |= std::uint64_t(1) << attribute;
        }
        std::vector<std::shared_ptr<ObjectData>> objects;
        d->fetchObjects(member, predicate, { SortKey { -1, toMany.relationship, true } }, 0, objects, nullptr,
            attributes);
        result.reserve(objects.size());
        for (auto& object : objects)
            result.push_back(ManagedObject(std::move(object)));
        break;
    }
    return result;
}

void ManagedObject::setOrderedToMany(const QString& name, const std::vector<ManagedObject>& members) const
{
    if (!m_d || !m_d->context || m_d->deleted)
        return;
    ContextPrivate* d = privateOf(*m_d);
    int slot = -1;
    for (size_t i = 0; i < m_d->entity->orderedToMany.size(); ++i) {
        if (m_d->entity->orderedToMany[i].name == name)
            slot = int(i);
    }
    if (slot < 0)
        return;
    const auto& toMany = m_d->entity->orderedToMany[size_t(slot)];
    const int relationship = toMany.relationship;
    const EntityInfo& memberEntity = d->schema->entities[size_t(toMany.memberEntity)];
    const int dirtyBit = memberEntity.attributeCount + relationship;

    QSet<const ObjectData*> wanted;
    std::vector<std::shared_ptr<ObjectData>> list;
    for (const auto& member : members) {
        const auto& object = member.m_d;
        // Unusable members are skipped, and of duplicates the first one sets the place.
        if (!object || object->context != m_d->context || object->deleted || object->entity != &memberEntity
            || wanted.contains(object.get()))
            continue;
        wanted.insert(object.get());
        list.push_back(object);
    }
    // Only their links change: none of their attributes is read.
    for (const auto& current :
        orderedToMany(name, { memberEntity.desc->relationships[size_t(relationship)].name })) {
        if (!wanted.contains(current.m_d.get()))
            current.setToOne(relationship, ManagedObject());
    }
    // Positions must rise strictly along the list, starting above 0. For members stored at 3, 1
    // and 5, the first keeps 3, the second is renumbered to 4 and the third keeps 5, so one object
    // is rewritten.
    qint64 previous = 0;
    for (const auto& object : list) {
        // The link and position compared below come from the row, so a fault must be loaded first.
        load(*object);
        if (object->fault)
            continue;
        if (object->toOne[size_t(relationship)] == m_d
            && object->positions[size_t(relationship)] > previous) {
            previous = object->positions[size_t(relationship)];
            continue;
        }
        // Set directly because setToOne would append at the tail, and would return early for a
        // member that already points here but needs a new position.
        object->toOne[size_t(relationship)] = m_d;
        object->positions[size_t(relationship)] = ++previous;
        object->dirty |= std::uint64_t(1) << dirtyBit;
        d->markChanged(object);
    }
    // The tail is not lowered when the list shrinks: with a known tail of 9 and a last position of
    // 5 it stays 9.
    const qint64 known = d->tail(*m_d, slot);
    m_d->tails[size_t(slot)] = std::max(known, previous);
}

} // namespace velmora::store
