/*
 * Builds predicates as flat clause lists, joined by appending; relationship names are stored
 * unchecked.
 */
#include "Platform/Store/FetchRequest.h"

namespace velmora::store {

// A null `object` gives the same clause as isNil().
Predicate Predicate::equals(const QString& relationship, const ManagedObject& object)
{
    Predicate p;
    p.m_clauses.push_back({ relationship, object });
    return p;
}

Predicate Predicate::isNil(const QString& relationship)
{
    Predicate p;
    p.m_clauses.push_back({ relationship, ManagedObject() });
    return p;
}

Predicate Predicate::operator&&(const Predicate& other) const
{
    Predicate p = *this;
    // Duplicates stay; an empty `other` adds nothing, since no clauses match everything.
    p.m_clauses.insert(p.m_clauses.end(), other.m_clauses.begin(), other.m_clauses.end());
    return p;
}

} // namespace velmora::store
