#pragma once

#include "Platform/Store/ManagedObject.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace velmora::store {

// A conjunction of conditions on to-one relationships: "rel == object", "rel == nil".
class Predicate {
public:
    Predicate() = default; // matches everything

    static Predicate equals(const QString& relationship, const ManagedObject& object);
    static Predicate isNil(const QString& relationship);

    Predicate operator&&(const Predicate& other) const;

    struct Clause {
        QString relationship;
        ManagedObject object; // null: "== nil"
    };
    const std::vector<Clause>& clauses() const { return m_clauses; }

private:
    std::vector<Clause> m_clauses;
};

// Sorts by an attribute (absent values sort as the smallest), or by a to-one relationship with an
// ordered inverse: by the object's place in the destination's ordered to-many (the order column, so
// "the newest of a bot's exchanges" is one index step, however long the list is).
struct SortDescriptor {
    QString attribute;
    bool ascending = true;
};

// Results include the context's unsaved inserts and changes and leave out its unsaved deletes.
// Rows that tie on every sort key keep the order in which they were inserted, in the direction of
// the last sort descriptor (ascending when there is none).
//
// propertiesToFetch names the attributes the caller reads (empty: all of them). The others are not
// read from the rows: each is read, from its own column alone, when it is first asked for. So a fetch
// for an exchange's id does not read its answer, however long that is. Relationships and the
// attributes sorted by are read in any case. An object the context already holds keeps what it has.
struct FetchRequest {
    QString entityName;
    Predicate predicate = {};
    std::vector<SortDescriptor> sortDescriptors = {};
    int fetchLimit = 0; // 0: no limit
    QStringList propertiesToFetch = {};
};

} // namespace velmora::store
