#include "Platform/Store/Context.h"

#include "Platform/Store/PersistentContainer.h"
#include "Platform/Store/Store_p.h"

#include "Platform/Foundation/Worker.h"

#include <QMetaObject>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>

namespace velmora::store {

using namespace detail;

namespace detail {

std::atomic<quint64> ContextPrivate::nextContextSerial { 1 };

foundation::Worker workerFor(BackgroundUse use)
{
    return use == BackgroundUse::Reading ? foundation::Worker::General : foundation::Worker::StoreWriter;
}

ObjectID objectIdOf(const ObjectData& object)
{
    if (object.pk > 0)
        return ObjectID::permanent(object.entity->desc->name, object.pk);
    return ObjectID::temporary(object.entity->desc->name, object.contextSerial, object.serial);
}

namespace {

Value readValue(sqlite3_stmt* statement, int column, AttributeType type)
{
    const int columnType = sqlite3_column_type(statement, column);
    if (columnType == SQLITE_NULL)
        return type == AttributeType::Boolean ? Value(false) : Value();
    switch (type) {
    case AttributeType::Boolean:
        return Value(sqlite3_column_int64(statement, column) != 0);
    case AttributeType::Date:
        return Value(qint64(sqlite3_column_int64(statement, column)));
    case AttributeType::Text: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return Value(QString::fromUtf8(text, sqlite3_column_bytes(statement, column)));
    }
    case AttributeType::Uuid: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        const QUuid uuid
            = QUuid::fromString(QLatin1StringView(text, sqlite3_column_bytes(statement, column)));
        // Text that is not a UUID reads as absent, so that repairs can tell it apart.
        if (uuid.isNull())
            return Value();
        return Value(uuid);
    }
    }
    return Value();
}

void bindValue(sqlite3_stmt* statement, int index, const Value& value)
{
    if (std::holds_alternative<std::monostate>(value)) {
        sqlite3_bind_null(statement, index);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
        sqlite3_bind_int(statement, index, *flag ? 1 : 0);
    } else if (const auto* number = std::get_if<qint64>(&value)) {
        sqlite3_bind_int64(statement, index, *number);
    } else if (const auto* uuid = std::get_if<QUuid>(&value)) {
        const QByteArray text = uuidText(*uuid).toLatin1();
        sqlite3_bind_text(statement, index, text.constData(), int(text.size()), SQLITE_TRANSIENT);
    } else if (const auto* text = std::get_if<QString>(&value)) {
        const QByteArray utf8 = text->toUtf8();
        sqlite3_bind_text(statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
}

// Absent values are the smallest.
int compareValues(const Value& a, const Value& b)
{
    const bool aAbsent = std::holds_alternative<std::monostate>(a);
    const bool bAbsent = std::holds_alternative<std::monostate>(b);
    if (aAbsent || bAbsent)
        return aAbsent == bAbsent ? 0 : (aAbsent ? -1 : 1);
    if (a.index() != b.index())
        return a.index() < b.index() ? -1 : 1;
    if (const auto* x = std::get_if<bool>(&a)) {
        const bool y = std::get<bool>(b);
        return *x == y ? 0 : (!*x ? -1 : 1);
    }
    if (const auto* x = std::get_if<qint64>(&a)) {
        const qint64 y = std::get<qint64>(b);
        return *x == y ? 0 : (*x < y ? -1 : 1);
    }
    if (const auto* x = std::get_if<QUuid>(&a))
        return uuidText(*x).compare(uuidText(std::get<QUuid>(b)));
    return std::get<QString>(a).compare(std::get<QString>(b));
}

// Saved rows in the order of their keys, then unsaved inserts in the order they were made.
bool insertedBefore(const ObjectData& a, const ObjectData& b)
{
    if ((a.pk > 0) != (b.pk > 0))
        return a.pk > 0;
    if (a.pk > 0)
        return a.pk < b.pk;
    return a.serial < b.serial;
}

bool sameObject(const ObjectData* a, const ObjectData* b)
{
    if (a == b)
        return true;
    return a && b && a->pk > 0 && a->pk == b->pk && a->entity->desc->name == b->entity->desc->name;
}

} // namespace

std::shared_ptr<ObjectData> ContextPrivate::newObject(const EntityInfo& entity)
{
    auto object = std::make_shared<ObjectData>();
    object->schema = schema;
    object->entity = &entity;
    object->context = q;
    object->contextSerial = serial;
    object->values.resize(size_t(entity.attributeCount));
    for (int i = 0; i < entity.attributeCount; ++i) {
        if (entity.desc->attributes[size_t(i)].type == AttributeType::Boolean)
            object->values[size_t(i)] = false;
    }
    object->toOne.resize(size_t(entity.relationshipCount));
    object->positions.resize(size_t(entity.relationshipCount));
    return object;
}

std::shared_ptr<ObjectData> ContextPrivate::registered(int entity, qint64 pk) const
{
    const auto& table = registry[size_t(entity)];
    const auto it = table.constFind(pk);
    if (it == table.cend())
        return nullptr;
    return it->lock();
}

void ContextPrivate::registerObject(const std::shared_ptr<ObjectData>& object)
{
    const int entity = object->entity->index;
    auto& table = registry[size_t(entity)];
    table.insert(object->pk, object);
    if (table.size() >= purgeAt[size_t(entity)]) {
        // Objects that nobody holds any more leave only an expired entry behind.
        for (auto it = table.begin(); it != table.end();) {
            if (it->expired())
                it = table.erase(it);
            else
                ++it;
        }
        purgeAt[size_t(entity)] = std::max<qsizetype>(1024, table.size() * 2);
    }
}

std::shared_ptr<ObjectData> ContextPrivate::objectFor(int entity, qint64 pk)
{
    if (auto existing = registered(entity, pk))
        return existing;
    auto object = newObject(schema->entities[size_t(entity)]);
    object->pk = pk;
    object->fault = true;
    registerObject(object);
    return object;
}

void ContextPrivate::loadRow(ObjectData& object, sqlite3_stmt* statement)
{
    const EntityInfo& entity = *object.entity;
    int column = 1;
    for (int i = 0; i < entity.attributeCount; ++i, ++column)
        object.values[size_t(i)] = readValue(statement, column, entity.desc->attributes[size_t(i)].type);
    for (int r = 0; r < entity.relationshipCount; ++r, ++column) {
        const qint64 pk = sqlite3_column_int64(statement, column);
        auto& slot = object.toOne[size_t(r)];
        if (pk <= 0)
            slot.reset();
        else if (!slot || slot->pk != pk)
            slot = objectFor(entity.destination[size_t(r)], pk);
    }
    for (int r = 0; r < entity.relationshipCount; ++r) {
        if (!entity.orderColumn[size_t(r)].isEmpty())
            object.positions[size_t(r)] = sqlite3_column_int64(statement, column++);
    }
    object.fault = false;
}

bool ContextPrivate::fireFault(ObjectData& object)
{
    if (!object.fault)
        return true;
    if (!connection || object.pk <= 0) {
        object.fault = false; // nothing to load it from, ever
        return false;
    }
    // A failed read leaves the object unloaded (loadRow clears the flag), so that nothing is
    // written over the stored row from empty values and the next access tries again.
    const EntityInfo& entity = *object.entity;
    const QString sql
        = QStringLiteral("SELECT %1 FROM %2 WHERE Z_PK = ?").arg(entity.selectList, entity.table);
    sqlite3_stmt* statement = connection->prepare(sql, nullptr);
    if (!statement)
        return false;
    StatementScope scope { statement };
    sqlite3_bind_int64(statement, 1, object.pk);
    if (sqlite3_step(statement) != SQLITE_ROW)
        return false;
    loadRow(object, statement);
    return true;
}

void ContextPrivate::markChanged(const std::shared_ptr<ObjectData>& object)
{
    if (!object->inChanges) {
        object->inChanges = true;
        changes.push_back(object);
    }
}

void ContextPrivate::nullifyInboundInMemory(const ObjectData& target)
{
    for (const auto& [entity, relationship] : target.entity->inbound) {
        auto clear = [&, relationship = relationship](ObjectData& object) {
            auto& slot = object.toOne[size_t(relationship)];
            if (slot.get() == &target)
                slot.reset();
        };
        for (const auto& weak : std::as_const(registry[size_t(entity)])) {
            if (auto object = weak.lock())
                clear(*object);
        }
        for (const auto& object : changes) {
            if (object->entity->index == entity)
                clear(*object);
        }
    }
}

qint64 ContextPrivate::tail(ObjectData& destination, int slot)
{
    if (destination.tailGeneration == tailGeneration)
        return destination.tails[size_t(slot)];
    const auto& toMany = destination.entity->orderedToMany;
    destination.tails.assign(toMany.size(), 0);
    for (size_t i = 0; i < toMany.size(); ++i) {
        const EntityInfo& member = schema->entities[size_t(toMany[i].memberEntity)];
        const int relationship = toMany[i].relationship;
        qint64 largest = 0;
        if (connection && destination.pk > 0) {
            const QString sql = QStringLiteral("SELECT MAX(%1) FROM %2 WHERE %3 = ?")
                                    .arg(member.orderColumn[size_t(relationship)], member.table,
                                        member.relColumn[size_t(relationship)]);
            if (sqlite3_stmt* statement = connection->prepare(sql, nullptr)) {
                StatementScope scope { statement };
                sqlite3_bind_int64(statement, 1, destination.pk);
                if (sqlite3_step(statement) == SQLITE_ROW)
                    largest = sqlite3_column_int64(statement, 0);
            }
        }
        for (const auto& object : changes) {
            if (object->entity == &member && object->toOne[size_t(relationship)].get() == &destination)
                largest = std::max(largest, object->positions[size_t(relationship)]);
        }
        destination.tails[i] = largest;
    }
    destination.tailGeneration = tailGeneration;
    return destination.tails[size_t(slot)];
}

bool ContextPrivate::fetchObjects(const EntityInfo& entity, const Predicate& predicate,
    const std::vector<SortKey>& sort, int limit, std::vector<std::shared_ptr<ObjectData>>& out,
    StoreError* error)
{
    struct Condition {
        int relationship;
        std::shared_ptr<ObjectData> target;
    };
    std::vector<Condition> conditions;
    bool storeCanMatch = true;
    for (const auto& clause : predicate.clauses()) {
        const int relationship = entity.desc->relationshipIndex(clause.relationship);
        if (relationship < 0) {
            if (error)
                *error = StoreError {
                    QStringLiteral("%1 has no relationship %2").arg(entity.desc->name, clause.relationship),
                    {}
                };
            return false;
        }
        Condition condition { relationship, clause.object.m_d };
        // No stored row can point at an object that was never saved.
        if (condition.target && condition.target->pk <= 0)
            storeCanMatch = false;
        conditions.push_back(std::move(condition));
    }
    auto matches = [&](const ObjectData& object) {
        for (const auto& condition : conditions) {
            const ObjectData* actual = object.toOne[size_t(condition.relationship)].get();
            if (!condition.target ? actual != nullptr : !sameObject(actual, condition.target.get()))
                return false;
        }
        return true;
    };

    int pendingOfEntity = 0;
    for (const auto& object : changes) {
        if (object->entity == &entity)
            ++pendingOfEntity;
    }

    if (connection && storeCanMatch) {
        QString sql = QStringLiteral("SELECT %1 FROM %2").arg(entity.selectList, entity.table);
        QStringList where;
        for (const auto& condition : conditions) {
            where << entity.relColumn[size_t(condition.relationship)]
                    + (condition.target ? QStringLiteral(" = ?") : QStringLiteral(" IS NULL"));
        }
        if (!where.isEmpty())
            sql += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
        QStringList order;
        for (const auto& key : sort) {
            const QString column = key.attribute >= 0
                ? quoted(entity.desc->attributes[size_t(key.attribute)].name)
                : entity.orderColumn[size_t(key.relationship)];
            order << column + (key.ascending ? QStringLiteral(" ASC") : QStringLiteral(" DESC"));
        }
        const bool lastAscending = sort.empty() || sort.back().ascending;
        order << (lastAscending ? QStringLiteral("Z_PK ASC") : QStringLiteral("Z_PK DESC"));
        sql += QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", "));
        // Rows changed in memory may drop out of the result, so ask for that many more.
        if (limit > 0)
            sql += QStringLiteral(" LIMIT ") + QString::number(limit + pendingOfEntity);

        sqlite3_stmt* statement = connection->prepare(sql, error);
        if (!statement)
            return false;
        StatementScope scope { statement };
        int bindIndex = 1;
        for (const auto& condition : conditions) {
            if (condition.target)
                sqlite3_bind_int64(statement, bindIndex++, condition.target->pk);
        }
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            const qint64 pk = sqlite3_column_int64(statement, 0);
            std::shared_ptr<ObjectData> object = registered(entity.index, pk);
            if (object) {
                // Objects with unsaved changes are judged on their values in memory below.
                if (object->inChanges)
                    continue;
                loadRow(*object, statement);
            } else {
                object = newObject(entity);
                object->pk = pk;
                loadRow(*object, statement);
                registerObject(object);
            }
            out.push_back(std::move(object));
        }
        if (rc != SQLITE_DONE) {
            if (error)
                *error = connection->lastError(sql);
            out.clear();
            return false;
        }
    } else if (!connection && kind != Context::Kind::Scratch) {
        if (error)
            *error = connectionError;
        return false;
    }

    if (pendingOfEntity == 0)
        return true;
    for (const auto& object : changes) {
        if (object->entity == &entity && !object->deleted && matches(*object))
            out.push_back(object);
    }
    const bool lastAscending = sort.empty() || sort.back().ascending;
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
        for (const auto& key : sort) {
            int c;
            if (key.attribute >= 0) {
                c = compareValues(a->values[size_t(key.attribute)], b->values[size_t(key.attribute)]);
            } else {
                const qint64 x = a->positions[size_t(key.relationship)];
                const qint64 y = b->positions[size_t(key.relationship)];
                c = x == y ? 0 : (x < y ? -1 : 1);
            }
            if (c != 0)
                return key.ascending ? c < 0 : c > 0;
        }
        return lastAscending ? insertedBefore(*a, *b) : insertedBefore(*b, *a);
    });
    if (limit > 0 && out.size() > size_t(limit))
        out.resize(size_t(limit));
    return true;
}

bool ContextPrivate::writeChanges(StoreError* error, QHash<const ObjectData*, qint64>& assigned)
{
    // Keys for the new rows, taken up front so that new objects can point at each other. The
    // AUTOINCREMENT sequence keeps keys of deleted rows from coming back, so an identifier never
    // names a second object.
    std::vector<qint64> nextKey(schema->entities.size(), -1);
    for (const auto& object : changes) {
        if (!object->inserted)
            continue;
        const EntityInfo& entity = *object->entity;
        qint64& next = nextKey[size_t(entity.index)];
        if (next < 0) {
            const QString sql
                = QStringLiteral("SELECT MAX(IFNULL((SELECT seq FROM sqlite_sequence WHERE name = ?), 0), "
                                 "IFNULL((SELECT MAX(Z_PK) FROM %1), 0))")
                      .arg(entity.table);
            sqlite3_stmt* statement = connection->prepare(sql, error);
            if (!statement)
                return false;
            StatementScope scope { statement };
            const QByteArray name = entity.desc->name.toUtf8();
            sqlite3_bind_text(statement, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(statement) != SQLITE_ROW) {
                if (error)
                    *error = connection->lastError(sql);
                return false;
            }
            next = sqlite3_column_int64(statement, 0) + 1;
        }
        assigned.insert(object.get(), next++);
    }
    auto keyOf = [&](const ObjectData* target) -> qint64 {
        if (!target || target->deleted)
            return 0;
        if (target->pk > 0)
            return target->pk;
        return assigned.value(target, 0);
    };
    auto bindRelationship = [&](sqlite3_stmt* statement, int index, const ObjectData& object, int r) {
        const qint64 key = keyOf(object.toOne[size_t(r)].get());
        if (key > 0)
            sqlite3_bind_int64(statement, index, key);
        else
            sqlite3_bind_null(statement, index);
    };
    auto step = [&](sqlite3_stmt* statement, const QString& sql) {
        if (sqlite3_step(statement) != SQLITE_DONE) {
            if (error)
                *error = connection->lastError(sql);
            return false;
        }
        return true;
    };
    // One statement whose only parameter is a row's primary key.
    auto runForRow = [&](const QString& sql, qint64 pk) {
        sqlite3_stmt* statement = connection->prepare(sql, error);
        if (!statement)
            return false;
        StatementScope scope { statement };
        sqlite3_bind_int64(statement, 1, pk);
        return step(statement, sql);
    };

    for (const auto& object : changes) {
        const EntityInfo& entity = *object->entity;
        if (object->inserted) {
            QStringList columns { QStringLiteral("Z_PK") };
            for (const auto& attribute : entity.desc->attributes)
                columns << quoted(attribute.name);
            for (int r = 0; r < entity.relationshipCount; ++r) {
                columns << entity.relColumn[size_t(r)];
                if (!entity.orderColumn[size_t(r)].isEmpty())
                    columns << entity.orderColumn[size_t(r)];
            }
            QStringList marks;
            for (qsizetype i = 0; i < columns.size(); ++i)
                marks << QStringLiteral("?");
            const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                    .arg(entity.table, columns.join(QStringLiteral(", ")),
                                        marks.join(QStringLiteral(", ")));
            sqlite3_stmt* statement = connection->prepare(sql, error);
            if (!statement)
                return false;
            StatementScope scope { statement };
            int index = 1;
            sqlite3_bind_int64(statement, index++, assigned.value(object.get()));
            for (const auto& value : object->values)
                bindValue(statement, index++, value);
            for (int r = 0; r < entity.relationshipCount; ++r) {
                bindRelationship(statement, index++, *object, r);
                if (!entity.orderColumn[size_t(r)].isEmpty())
                    sqlite3_bind_int64(statement, index++, object->positions[size_t(r)]);
            }
            if (!step(statement, sql))
                return false;
        } else if (!object->deleted && object->dirty != 0 && object->pk > 0) {
            QStringList sets;
            for (int i = 0; i < entity.attributeCount; ++i) {
                if (object->dirty & (std::uint64_t(1) << i))
                    sets << quoted(entity.desc->attributes[size_t(i)].name) + QStringLiteral(" = ?");
            }
            for (int r = 0; r < entity.relationshipCount; ++r) {
                if (object->dirty & (std::uint64_t(1) << (entity.attributeCount + r))) {
                    sets << entity.relColumn[size_t(r)] + QStringLiteral(" = ?");
                    if (!entity.orderColumn[size_t(r)].isEmpty())
                        sets << entity.orderColumn[size_t(r)] + QStringLiteral(" = ?");
                }
            }
            const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE Z_PK = ?")
                                    .arg(entity.table, sets.join(QStringLiteral(", ")));
            sqlite3_stmt* statement = connection->prepare(sql, error);
            if (!statement)
                return false;
            StatementScope scope { statement };
            int index = 1;
            for (int i = 0; i < entity.attributeCount; ++i) {
                if (object->dirty & (std::uint64_t(1) << i))
                    bindValue(statement, index++, object->values[size_t(i)]);
            }
            for (int r = 0; r < entity.relationshipCount; ++r) {
                if (object->dirty & (std::uint64_t(1) << (entity.attributeCount + r))) {
                    bindRelationship(statement, index++, *object, r);
                    if (!entity.orderColumn[size_t(r)].isEmpty())
                        sqlite3_bind_int64(statement, index++, object->positions[size_t(r)]);
                }
            }
            sqlite3_bind_int64(statement, index, object->pk);
            if (!step(statement, sql))
                return false;
        }
    }

    // Deletions last: rows that still point at a deleted object lose that link (rows moved
    // elsewhere above are no longer affected), then the object's row goes.
    for (const auto& object : changes) {
        if (!object->deleted || object->pk <= 0)
            continue;
        const EntityInfo& entity = *object->entity;
        for (const auto& [inboundEntity, relationship] : entity.inbound) {
            const EntityInfo& source = schema->entities[size_t(inboundEntity)];
            if (!runForRow(QStringLiteral("UPDATE %1 SET %2 = NULL WHERE %2 = ?")
                               .arg(source.table, source.relColumn[size_t(relationship)]),
                    object->pk))
                return false;
        }
        if (!runForRow(QStringLiteral("DELETE FROM %1 WHERE Z_PK = ?").arg(entity.table), object->pk))
            return false;
    }
    return true;
}

std::vector<std::shared_ptr<ObjectData>> ContextPrivate::applyMerge(const MergeBatch& batch)
{
    std::vector<std::shared_ptr<ObjectData>> insertedHere;
    for (const auto& [entity, pk] : batch.deleted) {
        auto object = registered(entity, pk);
        if (!object)
            continue;
        registry[size_t(entity)].remove(pk);
        changes.erase(std::remove(changes.begin(), changes.end(), object), changes.end());
        object->inChanges = false;
        object->deleted = true;
        object->dirty = 0;
        object->context = nullptr;
        nullifyInboundInMemory(*object);
    }
    for (const auto& row : batch.rows) {
        auto object = registered(row.entity, row.pk);
        if (!object && row.inserted) {
            object = newObject(schema->entities[size_t(row.entity)]);
            object->pk = row.pk;
            object->fault = true;
            registerObject(object);
        }
        if (!object)
            continue;
        if (object->fault) {
            if (!row.inserted)
                continue;
            // A row the other context inserted carries every value: loaded from them (a long text is
            // shared, not copied), so nobody reads it back from the store.
            object->fault = false;
            insertedHere.push_back(object);
        }
        const EntityInfo& entity = *object->entity;
        // The view context's own unsaved edits win over what the other context stored.
        const std::uint64_t take = row.mask & ~object->dirty;
        for (int i = 0; i < entity.attributeCount; ++i) {
            if (take & (std::uint64_t(1) << i))
                object->values[size_t(i)] = row.values[size_t(i)];
        }
        for (int r = 0; r < entity.relationshipCount; ++r) {
            if (!(take & (std::uint64_t(1) << (entity.attributeCount + r))))
                continue;
            const qint64 target = row.toOne[size_t(r)];
            object->toOne[size_t(r)]
                = target > 0 ? objectFor(entity.destination[size_t(r)], target) : nullptr;
            object->positions[size_t(r)] = row.positions[size_t(r)];
        }
    }
    ++tailGeneration;
    return insertedHere;
}

void ContextPrivate::detachAll()
{
    for (auto& table : registry) {
        for (const auto& weak : std::as_const(table)) {
            if (auto object = weak.lock())
                object->context = nullptr;
        }
        table.clear();
    }
    for (const auto& object : changes) {
        object->context = nullptr;
        object->inChanges = false;
    }
    changes.clear();
}

void ContextPrivate::runBlock(std::function<void()> block)
{
    std::lock_guard lock(performMutex);
    performingThread = std::this_thread::get_id();
    const auto performed = qScopeGuard([this] { performingThread = std::thread::id(); });
    if (auto hook = link->hook())
        hook(*q);
    block();
}

void ContextPrivate::queueRead(std::function<void()> job)
{
    {
        std::lock_guard lock(readMutex);
        reads.push_back(std::move(job));
        if (readsQueued)
            return;
        readsQueued = true;
    }
    foundation::runOnWorker(
        foundation::Worker::General, nullptr, [self = q->shared_from_this()] { self->d->runReads(); },
        [](const foundation::Outcome<void>&) {});
}

void ContextPrivate::runReads()
{
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(readMutex);
            if (reads.empty()) {
                readsQueued = false;
                return;
            }
            job = std::move(reads.front());
            reads.pop_front();
        }
        job();
    }
}

PersistentContainer* ContainerLink::enter()
{
    std::lock_guard lock(mutex);
    ++blocks;
    return container;
}

void ContainerLink::leave()
{
    std::lock_guard lock(mutex);
    if (--blocks == 0)
        idle.notify_all();
}

PersistentContainer* ContainerLink::current()
{
    std::lock_guard lock(mutex);
    return container;
}

std::function<void(Context&)> ContainerLink::hook()
{
    std::lock_guard lock(mutex);
    return blockHook;
}

} // namespace detail

Context::Context(Kind kind, std::shared_ptr<const Schema> schema, PersistentContainer* container)
    : d(std::make_unique<ContextPrivate>())
{
    d->q = this;
    d->kind = kind;
    d->schema = std::move(schema);
    d->container = container;
    d->serial = ContextPrivate::nextContextSerial.fetch_add(1);
    d->registry.resize(d->schema->entities.size());
    d->purgeAt.assign(d->schema->entities.size(), 1024);
}

Context::~Context()
{
    d->detachAll();
}

std::unique_ptr<Context> Context::createScratch(std::shared_ptr<const Model> model)
{
    auto schema = Schema::build(std::move(model), nullptr);
    if (!schema)
        return nullptr;
    return std::unique_ptr<Context>(new Context(Kind::Scratch, std::move(schema), nullptr));
}

Context::Kind Context::kind() const
{
    return d->kind;
}

PersistentContainer* Context::container() const
{
    if (d->link)
        return d->link->current();
    return d->container;
}

const Model& Context::model() const
{
    return *d->schema->model;
}

ManagedObject Context::insertNewObject(const QString& entityName)
{
    const EntityInfo* entity = d->schema->entity(entityName);
    if (!entity)
        return {};
    auto object = d->newObject(*entity);
    object->inserted = true;
    object->serial = d->nextObjectSerial++;
    d->markChanged(object);
    return ManagedObject(object);
}

void Context::deleteObject(const ManagedObject& handle)
{
    const auto& object = handle.m_d;
    if (!object || object->context != this || object->deleted)
        return;
    object->deleted = true;
    if (object->inserted) {
        d->changes.erase(std::remove(d->changes.begin(), d->changes.end(), object), d->changes.end());
        object->inChanges = false;
        object->inserted = false;
        object->context = nullptr;
    } else {
        d->markChanged(object);
    }
    d->nullifyInboundInMemory(*object);
}

std::vector<ManagedObject> Context::fetch(const FetchRequest& request, StoreError* error)
{
    std::vector<ManagedObject> result;
    const EntityInfo* entity = d->schema->entity(request.entityName);
    if (!entity) {
        if (error)
            *error = StoreError { QStringLiteral("unknown entity %1").arg(request.entityName), {} };
        return result;
    }
    std::vector<SortKey> sort;
    for (const auto& descriptor : request.sortDescriptors) {
        const int attribute = entity->desc->attributeIndex(descriptor.attribute);
        const int relationship = attribute < 0 ? entity->desc->relationshipIndex(descriptor.attribute) : -1;
        if (relationship >= 0 && !entity->orderColumn[size_t(relationship)].isEmpty()) {
            sort.push_back({ -1, relationship, descriptor.ascending });
            continue;
        }
        if (attribute < 0) {
            if (error)
                *error = StoreError {
                    QStringLiteral("%1 has no attribute %2").arg(entity->desc->name, descriptor.attribute), {}
                };
            return result;
        }
        sort.push_back({ attribute, -1, descriptor.ascending });
    }
    std::vector<std::shared_ptr<ObjectData>> objects;
    if (!d->fetchObjects(*entity, request.predicate, sort, std::max(0, request.fetchLimit), objects, error))
        return result;
    result.reserve(objects.size());
    for (auto& object : objects)
        result.push_back(ManagedObject(std::move(object)));
    return result;
}

ManagedObject Context::existingObject(const ObjectID& id, StoreError* error)
{
    auto notFound = [&]() {
        if (error)
            *error = StoreError { QStringLiteral("no object %1 in this context").arg(id.toString()), {} };
        return ManagedObject();
    };
    const EntityInfo* entity = d->schema->entity(id.entityName());
    if (!entity)
        return notFound();
    if (id.isTemporary()) {
        if (id.contextSerial() != d->serial)
            return notFound();
        for (const auto& object : d->changes) {
            if (object->inserted && object->entity == entity && object->serial == id.objectSerial())
                return ManagedObject(object);
        }
        return notFound();
    }
    auto object = d->registered(entity->index, id.primaryKey());
    if (object && !object->deleted && !object->fault)
        return ManagedObject(object);
    if (!d->connection)
        return notFound();
    const QString sql
        = QStringLiteral("SELECT %1 FROM %2 WHERE Z_PK = ?").arg(entity->selectList, entity->table);
    sqlite3_stmt* statement = d->connection->prepare(sql, error);
    if (!statement)
        return {};
    StatementScope scope { statement };
    sqlite3_bind_int64(statement, 1, id.primaryKey());
    if (sqlite3_step(statement) != SQLITE_ROW)
        return notFound();
    if (!object) {
        object = d->newObject(*entity);
        object->pk = id.primaryKey();
        d->registerObject(object);
    }
    d->loadRow(*object, statement);
    if (object->deleted)
        return notFound();
    return ManagedObject(object);
}

bool Context::hasChanges() const
{
    return std::any_of(d->changes.begin(), d->changes.end(),
        [](const auto& object) { return object->inserted || object->deleted || object->dirty != 0; });
}

bool Context::save(StoreError* error)
{
    if (d->kind == Kind::Scratch || !hasChanges())
        return true;
    if (d->kind == Kind::Background && d->use == BackgroundUse::Reading) {
        // Writes go through the one writer, or they would wait on its lock.
        if (error)
            *error = StoreError { QStringLiteral("A reading context does not save."), {} };
        return false;
    }
    if (!d->connection) {
        if (error)
            *error = d->connectionError;
        return false;
    }
    StoreError failure;
    if (!d->connection->exec(QStringLiteral("BEGIN IMMEDIATE"), &failure)) {
        if (error)
            *error = failure;
        return false;
    }
    QHash<const ObjectData*, qint64> assigned;
    bool ok = d->writeChanges(&failure, assigned);
    if (ok && !d->failNextCommit.isEmpty()) {
        failure = StoreError { d->failNextCommit, { { QStringLiteral("injected"), true } } };
        d->failNextCommit.clear();
        ok = false;
    }
    if (ok)
        ok = d->connection->exec(QStringLiteral("COMMIT"), &failure);
    if (!ok) {
        if (!sqlite3_get_autocommit(d->connection->handle()))
            d->connection->exec(QStringLiteral("ROLLBACK"), nullptr);
        if (error)
            *error = failure;
        return false;
    }

    // Committed: the objects take their keys and forget their changes.
    auto batch = std::make_shared<MergeBatch>();
    const bool forMerge = d->kind == Kind::Background;
    for (const auto& object : d->changes) {
        const EntityInfo& entity = *object->entity;
        object->inChanges = false;
        if (object->deleted) {
            if (object->pk > 0) {
                batch->changes.deleted.push_back(objectIdOf(*object));
                if (forMerge)
                    batch->deleted.emplace_back(entity.index, object->pk);
                d->registry[size_t(entity.index)].remove(object->pk);
            }
            object->context = nullptr;
            object->dirty = 0;
            continue;
        }
        const bool wasInserted = object->inserted;
        if (wasInserted) {
            object->pk = assigned.value(object.get());
            object->inserted = false;
            d->registerObject(object);
            batch->changes.inserted.push_back(objectIdOf(*object));
        } else if (object->dirty != 0) {
            batch->changes.updated.push_back(objectIdOf(*object));
        } else {
            continue;
        }
        if (forMerge) {
            MergeRow row { entity.index, object->pk, wasInserted,
                wasInserted ? ~std::uint64_t(0) : object->dirty, object->values, {}, object->positions };
            for (const auto& target : object->toOne)
                row.toOne.push_back(target && !target->deleted ? target->pk : 0);
            batch->rows.push_back(std::move(row));
        }
        object->dirty = 0;
    }
    d->changes.clear();
    if (forMerge && d->link) {
        // Under the link's lock, so the container cannot go between the check and the merge.
        std::lock_guard lock(d->link->mutex);
        if (d->link->container)
            d->link->container->enqueueMerge(batch);
    }
    // A background context's saves reach listeners as the view context's merges, on the main thread.
    if (d->kind != Kind::Background)
        Q_EMIT didSave(batch->changes);
    return true;
}

BackgroundUse Context::use() const
{
    return d->use;
}

void Context::performAndWait(const std::function<void()>& block)
{
    if (d->kind != Kind::Background || d->performingThread.load() == std::this_thread::get_id()) {
        block();
        return;
    }
    // Counted until the merge below is done, so the container stays while this waits.
    PersistentContainer* container = d->link->enter();
    const auto left = qScopeGuard([this] { d->link->leave(); });
    const auto worker = workerFor(d->use);
    if (foundation::isOnWorker(worker)) {
        // A job of that worker would wait for itself (or for the pool it fills).
        d->runBlock(block);
    } else {
        std::mutex mutex;
        std::condition_variable ran;
        bool done = false;
        std::exception_ptr error;
        foundation::runOnWorker(
            worker, nullptr,
            [&] {
                const auto finished = qScopeGuard([&] {
                    std::lock_guard lock(mutex);
                    done = true;
                    ran.notify_all();
                });
                try {
                    d->runBlock(block);
                } catch (...) {
                    error = std::current_exception();
                }
            },
            [](const foundation::Outcome<void>&) {});
        std::unique_lock lock(mutex);
        ran.wait(lock, [&] { return done; });
        if (error)
            std::rethrow_exception(error);
    }
    if (container && QThread::currentThread() == container->viewContext().thread())
        container->mergePendingIntoViewContext();
}

void Context::perform(std::function<void()> block)
{
    if (d->kind != Kind::Background) {
        QMetaObject::invokeMethod(this, std::move(block), Qt::QueuedConnection);
        return;
    }
    // Counted from now: a container that closes waits for queued blocks as well as running ones.
    d->link->enter();
    auto job = [self = shared_from_this(), block = std::move(block)]() mutable {
        // The block and what it holds go before the count does; the context itself goes back to the
        // main thread.
        const auto left = qScopeGuard([&self] { self->d->link->leave(); });
        self->d->runBlock(std::move(block));
    };
    const auto reportFailure = [](const foundation::Outcome<void>& ran) {
        if (!ran)
            qWarning("A block of a background context failed: %s", qUtf8Printable(ran.reason()));
    };
    if (d->use == BackgroundUse::Reading)
        d->queueRead([job = std::move(job), reportFailure]() mutable {
            // A block that throws must not stop the blocks queued behind it.
            try {
                job();
            } catch (const std::exception& error) {
                reportFailure(foundation::Outcome<void>::failure(QString::fromUtf8(error.what())));
            } catch (...) {
                reportFailure(foundation::Outcome<void>::failure(QStringLiteral("unknown exception")));
            }
        });
    else
        foundation::runOnWorker(foundation::Worker::StoreWriter, nullptr, std::move(job), reportFailure);
}

void Context::failNextCommitForTesting(const QString& reason)
{
    d->failNextCommit = reason.isEmpty() ? QStringLiteral("commit refused for testing") : reason;
}

} // namespace velmora::store
