#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace velmora::store {

enum class AttributeType {
    Uuid, // TEXT, 36 characters, upper case
    Text, // TEXT
    Date, // INTEGER, microseconds since 1970-01-01 UTC
    Boolean, // INTEGER NOT NULL DEFAULT 0
};

struct AttributeDescription {
    QString name;
    AttributeType type;
};

// A to-one relationship, stored as a column named as the relationship that holds the destination's
// Z_PK. With `orderedInverse` set, the destination sees the objects that point at it as an ordered
// to-many of that name; their order lives in the column "Z_FOK_<name>" of this entity.
// Deleting the destination clears the column (there are no cascades).
struct RelationshipDescription {
    QString name;
    QString destination;
    QString orderedInverse = {};
};

// One entity = one table named as the entity, with the columns "Z_PK INTEGER PRIMARY KEY
// AUTOINCREMENT", one per attribute and relationship, and the order columns above.
struct EntityDescription {
    QString name;
    std::vector<AttributeDescription> attributes;
    std::vector<RelationshipDescription> relationships;

    int attributeIndex(const QString& attribute) const;
    int relationshipIndex(const QString& relationship) const;
};

struct Model {
    QString name;
    std::vector<EntityDescription> entities;
    // Schema steps: step i runs in one transaction when the store's PRAGMA user_version is i, and
    // leaves it at i + 1. Steps are only ever appended.
    std::vector<QStringList> schemaSteps;

    const EntityDescription* entity(const QString& name) const;
};

} // namespace velmora::store
