/*
 * Looks up entities, attributes and relationships of a model by exact, case-sensitive name in
 * linear scans: the first match wins, and a miss gives -1 or a null pointer.
 */
#include "Platform/Store/Model.h"

namespace velmora::store {

int EntityDescription::attributeIndex(const QString& attribute) const
{
    for (size_t i = 0; i < attributes.size(); ++i) {
        if (attributes[i].name == attribute)
            return int(i);
    }
    return -1;
}

int EntityDescription::relationshipIndex(const QString& relationship) const
{
    for (size_t i = 0; i < relationships.size(); ++i) {
        if (relationships[i].name == relationship)
            return int(i);
    }
    return -1;
}

const EntityDescription* Model::entity(const QString& name) const
{
    for (const auto& e : entities) {
        // Points into `entities` itself, so changing that vector can invalidate it.
        if (e.name == name)
            return &e;
    }
    return nullptr;
}

} // namespace velmora::store
