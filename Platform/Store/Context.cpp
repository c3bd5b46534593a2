#include "Platform/Store/Context.h"

#include "Platform/Store/PersistentContainer.h"
#include "Platform/Store/Store_p.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Worker.h"

#include <QMetaObject>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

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

using PreparedTexts = QHash<const QString*, QByteArray>;

void prepareText(PreparedTexts& prepared, const Value& value)
{
    if (const auto* text = std::get_if<QString>(&value))
        prepared.insert(text, text->toUtf8());
}

void bindValue(sqlite3_stmt* statement, int index, const Value& value, const PreparedTexts& prepared)
{
    if (const auto* text = std::get_if<QString>(&value)) {
        if (const auto found = prepared.constFind(text); found != prepared.cend()) {
            // Lives until the statement has run: the whole write.
            sqlite3_bind_text(statement, index, found->constData(), int(found->size()), SQLITE_STATIC);
            return;
        }
    }
    bindValue(statement, index, value);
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

// SQLite's busy error: another program holds the lock the statement needed (our own writers take
// turns and never meet each other's).
bool heldByAnotherProgram(const StoreError& error)
{
    return (error.userInfo.value(QStringLiteral("sqliteCode")).toInt() & 0xff) == SQLITE_BUSY;
}

// While another program holds the file, its save is tried again soon (a short transaction of theirs is
// over in moments), then once a second: each try is one attempt at the lock, nothing more.
constexpr std::chrono::milliseconds kFirstLockRetry { 50 };
constexpr std::chrono::milliseconds kLastLockRetry { 1000 };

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

void ContextPrivate::loadRow(ObjectData& object, sqlite3_stmt* statement, std::uint64_t attributes)
{
    const EntityInfo& entity = *object.entity;
    int column = 1;
    for (int i = 0; i < entity.attributeCount; ++i) {
        const std::uint64_t bit = std::uint64_t(1) << i;
        if (attributes & bit) {
            object.values[size_t(i)]
                = readValue(statement, column++, entity.desc->attributes[size_t(i)].type);
            object.unloaded &= ~bit;
        } else if (object.fault) {
            object.unloaded |= bit;
        }
    }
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
    loadRow(object, statement, entity.allAttributes);
    return true;
}

bool ContextPrivate::loadAttribute(ObjectData& object, int attribute)
{
    const std::uint64_t bit = std::uint64_t(1) << attribute;
    if (!(object.unloaded & bit))
        return true;
    if (!connection || object.pk <= 0) {
        object.unloaded &= ~bit; // nothing to load it from, ever
        return false;
    }
    // A failed read leaves it to be read, as a fault stays one.
    const EntityInfo& entity = *object.entity;
    const AttributeDescription& description = entity.desc->attributes[size_t(attribute)];
    const QString sql
        = QStringLiteral("SELECT %1 FROM %2 WHERE Z_PK = ?").arg(quoted(description.name), entity.table);
    sqlite3_stmt* statement = connection->prepare(sql, nullptr);
    if (!statement)
        return false;
    StatementScope scope { statement };
    sqlite3_bind_int64(statement, 1, object.pk);
    if (sqlite3_step(statement) != SQLITE_ROW)
        return false;
    object.values[size_t(attribute)] = readValue(statement, 0, description.type);
    object.unloaded &= ~bit;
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
    StoreError* error, std::uint64_t attributes)
{
    if (!failNextFetch.isEmpty()) {
        if (error)
            *error
                = StoreError { std::exchange(failNextFetch, {}), { { QStringLiteral("injected"), true } } };
        return false;
    }
    // What is sorted by is compared in memory below.
    for (const auto& key : sort) {
        if (key.attribute >= 0)
            attributes |= std::uint64_t(1) << key.attribute;
    }
    attributes &= entity.allAttributes;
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
        QString sql = QStringLiteral("SELECT %1 FROM %2").arg(entity.selectListOf(attributes), entity.table);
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
                loadRow(*object, statement, attributes);
            } else {
                object = newObject(entity);
                object->pk = pk;
                object->fault = true;
                loadRow(*object, statement, attributes);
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
    // A changed object may have come from a fetch that left out what is sorted by.
    for (const auto& object : out) {
        for (const auto& key : sort) {
            if (key.attribute >= 0)
                loadAttribute(*object, key.attribute);
        }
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

ContainerLink* ContextPrivate::sharedLink() const
{
    if (link)
        return link.get();
    return container ? container->m_link.get() : nullptr;
}

namespace {

// The store's next free key of the entity, as far as `connection` sees it.
bool storeNextKey(Connection& connection, const EntityInfo& entity, qint64& next, StoreError* error)
{
    // The AUTOINCREMENT sequence keeps keys of deleted rows from coming back, so an identifier never
    // names a second object.
    const QString sql
        = QStringLiteral("SELECT MAX(IFNULL((SELECT seq FROM sqlite_sequence WHERE name = ?), 0), "
                         "IFNULL((SELECT MAX(Z_PK) FROM %1), 0))")
              .arg(entity.table);
    sqlite3_stmt* statement = connection.prepare(sql, error);
    if (!statement)
        return false;
    StatementScope scope { statement };
    const QByteArray name = entity.desc->name.toUtf8();
    sqlite3_bind_text(statement, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(statement) != SQLITE_ROW) {
        if (error)
            *error = connection.lastError(sql);
        return false;
    }
    next = sqlite3_column_int64(statement, 0) + 1;
    return true;
}

// Keys for new rows of the entities `entities` names (one entry a row), in that order: at or after the
// store's next free key and after every key this process has handed out. `give(i, key)` takes the key of
// entry i.
bool takeKeys(Connection& connection, const Schema& schema, ContainerLink* link,
    const std::vector<const EntityInfo*>& entities, const std::function<void(size_t, qint64)>& give,
    StoreError* error)
{
    std::vector<qint64> count(schema.entities.size(), 0);
    for (const EntityInfo* entity : entities)
        ++count[size_t(entity->index)];
    std::vector<qint64> next(count.size(), 0);
    for (size_t entity = 0; entity < count.size(); ++entity) {
        if (count[entity] == 0)
            continue;
        if (!storeNextKey(connection, schema.entities[entity], next[entity], error))
            return false;
        if (link)
            next[entity] = link->takeKeys(int(entity), next[entity], count[entity]);
    }
    for (size_t i = 0; i < entities.size(); ++i)
        give(i, next[size_t(entities[i]->index)]++);
    return true;
}

// The key a link names as the write goes: a row of the write by what it is now, else the stored row.
qint64 keyOf(const WriteSet& set, const WriteLink& link)
{
    if (link.row < 0)
        return link.key;
    const WriteRow& target = set.rows[size_t(link.row)];
    if (target.deleted)
        return 0;
    return target.inserted ? target.written : target.pk;
}

// The statements of one write, inside its transaction.
bool writeRows(Connection& connection, const Schema& schema, ContainerLink* link, WriteSet& set,
    const PreparedTexts& texts, StoreError* error)
{
    std::vector<WriteRow>& rows = set.rows;
    // Keys for the new rows, taken up front so that new rows can point at each other. Rows whose
    // objects took theirs before the write (the view context gives them at once) took them from what
    // this process knew: another writer of the file (a second instance, the user's own sqlite3) may have
    // taken such a key since, and then the row takes a new one here, inside the write lock, rather than
    // fail on it forever.
    std::vector<size_t> keyless;
    std::vector<const EntityInfo*> keylessEntities;
    for (size_t i = 0; i < rows.size(); ++i) {
        WriteRow& row = rows[i];
        if (!row.inserted)
            continue;
        if (row.pk > 0) {
            const QString sql = QStringLiteral("SELECT 1 FROM %1 WHERE Z_PK = ?").arg(row.entity->table);
            sqlite3_stmt* statement = connection.prepare(sql, error);
            if (!statement)
                return false;
            StatementScope scope { statement };
            sqlite3_bind_int64(statement, 1, row.pk);
            const int rc = sqlite3_step(statement);
            if (rc == SQLITE_DONE) {
                row.written = row.pk;
                continue;
            }
            if (rc != SQLITE_ROW) {
                if (error)
                    *error = connection.lastError(sql);
                return false;
            }
        }
        keyless.push_back(i);
        keylessEntities.push_back(row.entity);
    }
    if (!takeKeys(
            connection, schema, link, keylessEntities,
            [&](size_t i, qint64 key) { rows[keyless[i]].written = key; }, error))
        return false;
    auto bindRelationship = [&](sqlite3_stmt* statement, int index, const WriteRow& row, int r) {
        const qint64 key = keyOf(set, row.toOne[size_t(r)]);
        if (key > 0)
            sqlite3_bind_int64(statement, index, key);
        else
            sqlite3_bind_null(statement, index);
    };
    auto step = [&](sqlite3_stmt* statement, const QString& sql) {
        if (sqlite3_step(statement) != SQLITE_DONE) {
            if (error)
                *error = connection.lastError(sql);
            return false;
        }
        return true;
    };
    // One statement whose only parameter is a row's primary key.
    auto runForRow = [&](const QString& sql, qint64 pk) {
        sqlite3_stmt* statement = connection.prepare(sql, error);
        if (!statement)
            return false;
        StatementScope scope { statement };
        sqlite3_bind_int64(statement, 1, pk);
        return step(statement, sql);
    };

    // A worker reads what it links to before its write: a row deleted meanwhile (a session the user
    // deleted a moment before) must not be linked to, or what the worker wrote would be lost from
    // sight. The save fails instead and its caller decides anew.
    if (set.checksLinks) {
        for (const WriteRow& row : rows) {
            if (row.deleted)
                continue;
            const EntityInfo& entity = *row.entity;
            for (int r = 0; r < entity.relationshipCount; ++r) {
                const WriteLink& target = row.toOne[size_t(r)];
                const bool linked
                    = row.inserted || (row.dirty & (std::uint64_t(1) << (entity.attributeCount + r)));
                if (!linked || target.key <= 0)
                    continue;
                if (target.row >= 0
                    && (rows[size_t(target.row)].inserted || rows[size_t(target.row)].deleted))
                    continue;
                const EntityInfo& destination = schema.entities[size_t(entity.destination[size_t(r)])];
                const QString sql = QStringLiteral("SELECT 1 FROM %1 WHERE Z_PK = ?").arg(destination.table);
                sqlite3_stmt* statement = connection.prepare(sql, error);
                if (!statement)
                    return false;
                StatementScope scope { statement };
                sqlite3_bind_int64(statement, 1, target.key);
                const int rc = sqlite3_step(statement);
                if (rc == SQLITE_ROW)
                    continue;
                if (error) {
                    *error = rc == SQLITE_DONE
                        ? StoreError { QStringLiteral("The %1 it belongs to was deleted meanwhile.")
                                           .arg(destination.desc->name),
                              { { QStringLiteral("object"),
                                  ObjectID::permanent(destination.desc->name, target.key).toString() } } }
                        : connection.lastError(sql);
                }
                return false;
            }
        }
    }

    // New members of an ordered list took their places when they were added, from what the store
    // held then; another writer may have appended to the same list since. Here, inside the write
    // lock, they follow whatever the list holds now, in the order they were added.
    struct Appended {
        WriteLink destination;
        int relationship;
        const EntityInfo* member;
        std::vector<size_t> members;
    };
    std::vector<Appended> appended;
    for (size_t i = 0; i < rows.size(); ++i) {
        const WriteRow& row = rows[i];
        if (!row.inserted)
            continue;
        const EntityInfo& entity = *row.entity;
        for (int r = 0; r < entity.relationshipCount; ++r) {
            const WriteLink& destination = row.toOne[size_t(r)];
            // A destination without a key yet is new in this write: nobody else appended to it.
            if (entity.orderColumn[size_t(r)].isEmpty() || destination.key <= 0)
                continue;
            auto group = std::find_if(appended.begin(), appended.end(), [&](const Appended& a) {
                return a.destination == destination && a.relationship == r && a.member == &entity;
            });
            if (group == appended.end())
                appended.push_back({ destination, r, &entity, { i } });
            else
                group->members.push_back(i);
        }
    }
    for (Appended& group : appended) {
        const EntityInfo& member = *group.member;
        const int r = group.relationship;
        // A save that also places stored members of the list (a reordering) says where each one goes.
        const std::uint64_t placed = std::uint64_t(1) << (member.attributeCount + r);
        const bool reordered = std::any_of(rows.begin(), rows.end(), [&](const WriteRow& row) {
            return !row.inserted && row.entity == &member && (row.dirty & placed)
                && row.toOne[size_t(r)] == group.destination;
        });
        if (reordered)
            continue;
        const QString sql
            = QStringLiteral("SELECT MAX(%1) FROM %2 WHERE %3 = ?")
                  .arg(member.orderColumn[size_t(r)], member.table, member.relColumn[size_t(r)]);
        sqlite3_stmt* statement = connection.prepare(sql, error);
        if (!statement)
            return false;
        StatementScope scope { statement };
        sqlite3_bind_int64(statement, 1, keyOf(set, group.destination));
        if (sqlite3_step(statement) != SQLITE_ROW) {
            if (error)
                *error = connection.lastError(sql);
            return false;
        }
        const qint64 stored = sqlite3_column_int64(statement, 0);
        std::stable_sort(group.members.begin(), group.members.end(),
            [&](size_t a, size_t b) { return rows[a].positions[size_t(r)] < rows[b].positions[size_t(r)]; });
        if (rows[group.members.front()].positions[size_t(r)] > stored)
            continue;
        qint64 next = stored;
        for (size_t i : group.members)
            rows[i].positions[size_t(r)] = ++next;
        set.positionsMoved = true;
    }

    for (const WriteRow& row : rows) {
        const EntityInfo& entity = *row.entity;
        if (row.inserted) {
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
            sqlite3_stmt* statement = connection.prepare(sql, error);
            if (!statement)
                return false;
            StatementScope scope { statement };
            int index = 1;
            sqlite3_bind_int64(statement, index++, row.written);
            for (const auto& value : row.values)
                bindValue(statement, index++, value, texts);
            for (int r = 0; r < entity.relationshipCount; ++r) {
                bindRelationship(statement, index++, row, r);
                if (!entity.orderColumn[size_t(r)].isEmpty())
                    sqlite3_bind_int64(statement, index++, row.positions[size_t(r)]);
            }
            if (!step(statement, sql))
                return false;
        } else if (!row.deleted && row.dirty != 0 && row.pk > 0) {
            QStringList sets;
            for (int i = 0; i < entity.attributeCount; ++i) {
                if (row.dirty & (std::uint64_t(1) << i))
                    sets << quoted(entity.desc->attributes[size_t(i)].name) + QStringLiteral(" = ?");
            }
            for (int r = 0; r < entity.relationshipCount; ++r) {
                if (row.dirty & (std::uint64_t(1) << (entity.attributeCount + r))) {
                    sets << entity.relColumn[size_t(r)] + QStringLiteral(" = ?");
                    if (!entity.orderColumn[size_t(r)].isEmpty())
                        sets << entity.orderColumn[size_t(r)] + QStringLiteral(" = ?");
                }
            }
            const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE Z_PK = ?")
                                    .arg(entity.table, sets.join(QStringLiteral(", ")));
            sqlite3_stmt* statement = connection.prepare(sql, error);
            if (!statement)
                return false;
            StatementScope scope { statement };
            int index = 1;
            for (int i = 0; i < entity.attributeCount; ++i) {
                if (row.dirty & (std::uint64_t(1) << i))
                    bindValue(statement, index++, row.values[size_t(i)], texts);
            }
            for (int r = 0; r < entity.relationshipCount; ++r) {
                if (row.dirty & (std::uint64_t(1) << (entity.attributeCount + r))) {
                    bindRelationship(statement, index++, row, r);
                    if (!entity.orderColumn[size_t(r)].isEmpty())
                        sqlite3_bind_int64(statement, index++, row.positions[size_t(r)]);
                }
            }
            sqlite3_bind_int64(statement, index, row.pk);
            if (!step(statement, sql))
                return false;
        }
    }

    // Deletions last: rows that still point at a deleted object (rows moved elsewhere above are no
    // longer affected) go to its heir, or lose that link; then the object's row goes. The rows that go
    // to the heir are read first, so that whoever holds them hears of the move.
    for (const WriteRow& row : rows) {
        if (!row.deleted || row.pk <= 0)
            continue;
        const EntityInfo& entity = *row.entity;
        const qint64 heirKey = keyOf(set, row.heir);
        for (const auto& [inboundEntity, relationship] : entity.inbound) {
            const EntityInfo& source = schema.entities[size_t(inboundEntity)];
            const QString& column = source.relColumn[size_t(relationship)];
            if (heirKey <= 0 || !source.orderColumn[size_t(relationship)].isEmpty()) {
                if (!runForRow(
                        QStringLiteral("UPDATE %1 SET %2 = NULL WHERE %2 = ?").arg(source.table, column),
                        row.pk))
                    return false;
                continue;
            }
            const QString select
                = QStringLiteral("SELECT Z_PK FROM %1 WHERE %2 = ?").arg(source.table, column);
            sqlite3_stmt* statement = connection.prepare(select, error);
            if (!statement)
                return false;
            {
                StatementScope scope { statement };
                sqlite3_bind_int64(statement, 1, row.pk);
                int rc;
                while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
                    set.redirected.push_back(
                        { inboundEntity, relationship, sqlite3_column_int64(statement, 0), row.heir });
                if (rc != SQLITE_DONE) {
                    if (error)
                        *error = connection.lastError(select);
                    return false;
                }
            }
            const QString update
                = QStringLiteral("UPDATE %1 SET %2 = ? WHERE %2 = ?").arg(source.table, column);
            statement = connection.prepare(update, error);
            if (!statement)
                return false;
            StatementScope scope { statement };
            sqlite3_bind_int64(statement, 1, heirKey);
            sqlite3_bind_int64(statement, 2, row.pk);
            if (!step(statement, update))
                return false;
        }
        if (!runForRow(QStringLiteral("DELETE FROM %1 WHERE Z_PK = ?").arg(entity.table), row.pk))
            return false;
    }
    return true;
}

} // namespace

bool commitWrite(Connection& connection, const Schema& schema, ContainerLink* link, WriteSet& set,
    const std::function<void()>& inWrite, CommitRefusal& refusal, StoreError* error)
{
    // The texts in UTF-8, made before the lock is taken, so that it is held for less time; but while
    // another program holds it, a try that meets it again must cost nothing (the save may hold a long
    // answer).
    PreparedTexts texts;
    const auto prepareTexts = [&] {
        for (const WriteRow& row : set.rows) {
            if (row.deleted)
                continue;
            for (int i = 0; i < row.entity->attributeCount; ++i) {
                if (row.inserted || (row.dirty & (std::uint64_t(1) << i)))
                    prepareText(texts, row.values[size_t(i)]);
            }
        }
    };
    if (!set.textsInsideLock)
        prepareTexts();
    StoreError failure;
    bool ok = connection.exec(QStringLiteral("BEGIN IMMEDIATE"), &failure);
    if (ok && set.textsInsideLock)
        prepareTexts();
    if (ok)
        ok = writeRows(connection, schema, link, set, texts, &failure);
    if (ok && inWrite)
        inWrite();
    if (ok) {
        if (const QString refused = refusal.take(); !refused.isEmpty()) {
            failure = StoreError { refused, { { QStringLiteral("injected"), true } } };
            ok = false;
        }
    }
    if (ok)
        ok = connection.exec(QStringLiteral("COMMIT"), &failure);
    if (ok && link)
        set.committedAt = ++link->writesCommitted;
    if (!ok) {
        if (!sqlite3_get_autocommit(connection.handle()))
            connection.exec(QStringLiteral("ROLLBACK"), nullptr);
        if (error)
            *error = failure;
    }
    return ok;
}

bool ContextPrivate::reserveKeys(StoreError* error)
{
    std::vector<std::shared_ptr<ObjectData>> keyless;
    std::vector<const EntityInfo*> entities;
    for (const auto& object : changes) {
        if (object->inserted && object->pk <= 0) {
            keyless.push_back(object);
            entities.push_back(object->entity);
        }
    }
    if (keyless.empty())
        return true;
    std::vector<size_t> given;
    const bool ok = takeKeys(
        *connection, *schema, sharedLink(), entities,
        [&](size_t i, qint64 key) {
            keyless[i]->pk = key;
            given.push_back(i);
        },
        error);
    for (size_t i : given)
        registerObject(keyless[i]);
    return ok;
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
        object->writing = 0;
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
        // The view context's own edits that are not written yet win over what the other context stored:
        // theirs were written first.
        const std::uint64_t take = row.mask & ~(object->dirty | object->writing);
        for (int i = 0; i < entity.attributeCount; ++i) {
            if (take & (std::uint64_t(1) << i))
                object->values[size_t(i)] = row.values[size_t(i)];
        }
        object->unloaded &= ~take;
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
        object->heir.reset();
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
    // A read asked for before a save of the view context, which reads after it, finds what was saved.
    if (use == BackgroundUse::Reading)
        link->waitForTheViewsWrite();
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

WriteSet ContextPrivate::takeWrite(std::vector<std::shared_ptr<ObjectData>>& objects)
{
    WriteSet set;
    QHash<const ObjectData*, int> rowOf;
    for (const auto& object : changes) {
        // Nothing to write, or in a write that is not back yet (which leaves what changed meanwhile
        // pending, for the write after it).
        if (!(object->inserted || object->deleted || object->dirty != 0) || object->inWrite)
            continue;
        rowOf.insert(object.get(), int(objects.size()));
        objects.push_back(object);
    }
    const auto linkTo = [&](const ObjectData* target) -> WriteLink {
        if (!target || target->deleted)
            return {};
        return { rowOf.value(target, -1), target->pk };
    };
    set.rows.reserve(objects.size());
    for (const auto& object : objects) {
        WriteRow row;
        row.entity = object->entity;
        row.pk = object->pk;
        row.inserted = object->inserted;
        row.deleted = object->deleted;
        row.dirty = object->dirty;
        if (object->deleted) {
            // The heir may go too (sessions deleted one after the other while a worker writes, each
            // handing its exchanges to the next): the rows go on to the first heir that stays. Each heir
            // was alive when it was named, so the chain ends.
            const ObjectData* heir = object->heir.get();
            while (heir && heir->deleted)
                heir = heir->heir.get();
            if (heir && heir->context == q)
                row.heir = linkTo(heir);
        } else {
            // Shared, not copied: a long text costs nothing here.
            row.values = object->values;
            row.toOne.reserve(object->toOne.size());
            for (const auto& target : object->toOne)
                row.toOne.push_back(linkTo(target.get()));
            row.positions = object->positions;
        }
        set.rows.push_back(std::move(row));
        object->writing = object->dirty;
        object->dirty = 0;
        object->inWrite = true;
    }
    set.checksLinks = kind == Context::Kind::Background;
    set.textsInsideLock = lockedSince.has_value();
    return set;
}

std::shared_ptr<MergeBatch> ContextPrivate::takeWritten(
    const std::vector<std::shared_ptr<ObjectData>>& objects, const WriteSet& set)
{
    auto batch = std::make_shared<MergeBatch>();
    batch->committedAt = set.committedAt;
    const bool forMerge = kind == Context::Kind::Background;
    const auto keyAfter = [&](const WriteLink& link) { return keyOf(set, link); };
    for (size_t i = 0; i < objects.size(); ++i) {
        const auto& object = objects[i];
        const WriteRow& row = set.rows[i];
        const EntityInfo& entity = *object->entity;
        object->inWrite = false;
        object->writing = 0;
        // Gone meanwhile: deleted by another context's save that came first.
        if (object->context != q)
            continue;
        if (row.deleted) {
            if (row.pk > 0) {
                batch->changes.deleted.push_back(objectIdOf(*object));
                if (forMerge)
                    batch->deleted.emplace_back(entity.index, row.pk);
                registry[size_t(entity.index)].remove(row.pk);
            }
            object->inChanges = false;
            object->context = nullptr;
            object->dirty = 0;
            object->heir.reset();
            continue;
        }
        if (row.inserted) {
            // The list showed an unsaved object by its temporary id, whether or not it was given a key
            // before the write.
            batch->changes.insertedBefore.push_back(
                ObjectID::temporary(entity.desc->name, object->contextSerial, object->serial));
            const qint64 given = object->pk;
            if (given > 0 && given != row.written) {
                batch->changes.renamed.emplace_back(ObjectID::permanent(entity.desc->name, given),
                    ObjectID::permanent(entity.desc->name, row.written));
                // The given key names the other writer's row from now on.
                if (registered(entity.index, given) == object)
                    registry[size_t(entity.index)].remove(given);
            }
            object->pk = row.written;
            object->inserted = false;
            registerObject(object);
            batch->changes.inserted.push_back(objectIdOf(*object));
            // Places the write moved behind other writers' members, unless placed anew meanwhile.
            for (int r = 0; r < entity.relationshipCount; ++r) {
                if (!(object->dirty & (std::uint64_t(1) << (entity.attributeCount + r))))
                    object->positions[size_t(r)] = row.positions[size_t(r)];
            }
        } else if (row.dirty != 0) {
            batch->changes.updated.push_back(objectIdOf(*object));
        } else {
            continue;
        }
        if (forMerge) {
            MergeRow merged { entity.index, object->pk, row.inserted,
                row.inserted ? ~std::uint64_t(0) : row.dirty, row.values, {}, row.positions };
            for (const WriteLink& link : row.toOne)
                merged.toOne.push_back(keyAfter(link));
            batch->rows.push_back(std::move(merged));
        }
    }
    if (set.positionsMoved)
        ++tailGeneration;
    // What is left to save stays; the rest leaves the pending changes, the deleted rows with it.
    changes.erase(std::remove_if(changes.begin(), changes.end(),
                      [this](const std::shared_ptr<ObjectData>& object) {
                          if (object->context == q && (hasPendingChanges(*object) || object->inWrite))
                              return false;
                          object->inChanges = false;
                          return true;
                      }),
        changes.end());
    // Rows that went to a deleted object's heir: those this context holds follow them.
    for (const auto& moved : set.redirected) {
        const EntityInfo& entity = schema->entities[size_t(moved.entity)];
        const ObjectID id = ObjectID::permanent(entity.desc->name, moved.pk);
        if (std::find(batch->changes.deleted.begin(), batch->changes.deleted.end(), id)
            != batch->changes.deleted.end())
            continue; // went with this save too
        const std::uint64_t bit = std::uint64_t(1) << (entity.attributeCount + moved.relationship);
        const qint64 heirKey = keyAfter(moved.heir);
        if (auto object = registered(moved.entity, moved.pk);
            object && !object->deleted && !((object->dirty | object->writing) & bit)) {
            object->toOne[size_t(moved.relationship)] = moved.heir.row >= 0
                ? objects[size_t(moved.heir.row)]
                : objectFor(entity.destination[size_t(moved.relationship)], heirKey);
        }
        batch->changes.updated.push_back(id);
        if (forMerge) {
            MergeRow row { moved.entity, moved.pk, false, bit,
                std::vector<Value>(size_t(entity.attributeCount)),
                std::vector<qint64>(size_t(entity.relationshipCount), 0),
                std::vector<qint64>(size_t(entity.relationshipCount), 0) };
            row.toOne[size_t(moved.relationship)] = heirKey;
            batch->rows.push_back(std::move(row));
        }
    }
    if (forMerge && link) {
        // Under the link's lock, so the container cannot go between the check and the merge.
        std::lock_guard lock(link->mutex);
        if (link->container)
            link->container->enqueueMerge(batch);
    }
    return batch;
}

void ContextPrivate::takeNotWritten(const std::vector<std::shared_ptr<ObjectData>>& objects)
{
    for (const auto& object : objects) {
        object->inWrite = false;
        object->dirty |= std::exchange(object->writing, 0);
        if (object->context != q || !(object->inserted && object->deleted))
            continue;
        // An insert dropped while it was being written: never written, it goes as any unsaved insert
        // does.
        changes.erase(std::remove(changes.begin(), changes.end(), object), changes.end());
        if (object->pk > 0 && registered(object->entity->index, object->pk) == object)
            registry[size_t(object->entity->index)].remove(object->pk);
        object->inChanges = false;
        object->inserted = false;
        object->context = nullptr;
    }
}

SaveResult ContextPrivate::saveHere()
{
    std::vector<std::shared_ptr<ObjectData>> objects;
    WriteSet set = takeWrite(objects);
    ContainerLink* shared = sharedLink();
    std::unique_lock<std::timed_mutex> turn;
    if (shared)
        turn = std::unique_lock(shared->writeTurn);
    std::function<void()> inWrite;
    if (kind == Context::Kind::Background) {
        if (auto hook = link->hookInWrite())
            inWrite = [hook, this] { hook(*q); };
    }
    StoreError failure;
    const bool committed = commitWrite(*connection, *schema, shared, set, inWrite, *refusal, &failure);
    if (turn.owns_lock())
        turn.unlock();
    if (!committed) {
        takeNotWritten(objects);
        if (kind == Context::Kind::View)
            noteLock(heldByAnotherProgram(failure), failure);
        return SaveResult::failed(failure);
    }
    const auto batch = takeWritten(objects, set);
    if (kind == Context::Kind::View)
        noteLock(false, {});
    // A background context's saves reach listeners as the view context's merges, on the main thread.
    if (kind != Context::Kind::Background)
        Q_EMIT q->didSave(batch->changes);
    return SaveResult::written();
}

SaveResult ContextPrivate::saveOnWriter(Later later)
{
    // The objects take their lasting identifiers now, before their rows are written. Where another
    // program keeps even readers out, that fails, and so does the save; its changes are tried again all
    // the same once that program lets go.
    StoreError keys;
    if (!reserveKeys(&keys)) {
        if (heldByAnotherProgram(keys)) {
            noteLock(true, keys);
            scheduleLockRetry();
        }
        return SaveResult::failed(keys);
    }
    if (later)
        this->later.push_back(std::move(later));
    // Written once the write on its way is back, with whatever changed meanwhile.
    if (inFlight)
        saveAgain = true;
    else
        startWrite();
    return SaveResult::following();
}

void ContextPrivate::startWrite()
{
    auto write = std::make_shared<ViewWrite>();
    std::vector<std::shared_ptr<ObjectData>> objects;
    write->set = takeWrite(objects);
    inFlight = write;
    {
        std::lock_guard lock(writer->link->viewWriteMutex);
        writer->link->viewWriteOnItsWay = write;
    }
    inFlightObjects = std::move(objects);
    inFlightLater = std::exchange(later, {});
    saveAgain = false;
    // Counted as a block of the container: one that closes waits for the write.
    writer->link->enter();
    foundation::runOnWorker(
        foundation::Worker::StoreWriter, q,
        [write, writer = writer, schema = schema, refusal = refusal] {
            const auto told = qScopeGuard([&write, &writer] {
                writer->link->leave();
                std::lock_guard lock(write->mutex);
                write->finished = true;
                write->done.notify_all();
            });
            std::lock_guard lock(writer->mutex);
            if (!writer->connection) {
                auto opened = Connection::open(writer->uri, kViewWriteBusyWait, &write->failure);
                if (!opened || !configureConnection(*opened, writer->inMemory, &write->failure))
                    return;
                opened->commitsAskForFolds(writer->link);
                writer->connection = std::move(opened);
            }
            std::unique_lock turn(writer->link->writeTurn);
            write->committed = commitWrite(
                *writer->connection, *schema, writer->link.get(), write->set, {}, *refusal, &write->failure);
        },
        [this, write](const foundation::Outcome<void>& ran) {
            if (!ran && !write->committed && write->failure.description.isEmpty())
                write->failure = StoreError { ran.reason(), {} };
            finishWrite(write, true);
        });
}

void ContextPrivate::finishWrite(const std::shared_ptr<ViewWrite>& write, bool goOn)
{
    if (inFlight != write)
        return; // taken already, by the program's end
    inFlight.reset();
    {
        std::lock_guard lock(writer->link->viewWriteMutex);
        if (writer->link->viewWriteOnItsWay == write)
            writer->link->viewWriteOnItsWay.reset();
    }
    const auto objects = std::exchange(inFlightObjects, {});
    auto tell = std::exchange(inFlightLater, {});
    if (write->committed) {
        const auto batch = takeWritten(objects, write->set);
        noteLock(false, {});
        Q_EMIT q->didSave(batch->changes);
        for (const auto& each : tell)
            each(SaveResult::written());
        for (const auto& each : std::exchange(toldNotYet, {}))
            each(SaveResult::written());
    } else {
        takeNotWritten(objects);
        const bool locked = heldByAnotherProgram(write->failure);
        noteLock(locked, write->failure);
        if (locked) {
            // Tried again until that program lets go; whoever saved hears that it is not written yet
            // once the lock has lasted, and again once it is written.
            tell.insert(
                tell.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
            later = std::move(tell);
            scheduleLockRetry();
            tellNotYetOnceTheLockLasted();
            saveAgain = false;
            letReadsBegin(false);
            return;
        }
        const SaveResult failed = SaveResult::failed(write->failure);
        // Whoever saved is told; a failure nobody hears of is printed at least.
        if (tell.empty() && toldNotYet.empty())
            foundation::diag(QStringLiteral("Unresolved error ") + write->failure.description);
        for (const auto& each : tell)
            each(failed);
        // Not the lock any more: nothing tries those changes again by itself.
        for (const auto& each : std::exchange(toldNotYet, {}))
            each(failed);
    }
    if (goOn && (saveAgain || !later.empty())) {
        const bool pending = std::any_of(
            changes.begin(), changes.end(), [](const auto& object) { return hasPendingChanges(*object); });
        saveAgain = false;
        if (!pending) {
            for (const auto& each : std::exchange(later, {}))
                each(SaveResult::written());
        } else if (const SaveResult next = saveOnWriter({}); next.isFailed() && !lockedSince) {
            for (const auto& each : std::exchange(later, {}))
                each(next);
        }
    }
    letReadsBegin(false);
}

void ContextPrivate::finishWriteCommittedBefore(quint64 committedAt)
{
    const auto write = inFlight;
    if (!write)
        return;
    {
        std::lock_guard lock(write->mutex);
        if (!write->finished || !write->committed || write->set.committedAt >= committedAt)
            return;
    }
    finishWrite(write, true);
}

void ContextPrivate::takeWriteOnItsWay()
{
    const auto write = inFlight;
    if (!write)
        return;
    {
        std::unique_lock lock(write->mutex);
        write->done.wait(lock, [&write] { return write->finished; });
    }
    finishWrite(write, false);
}

void ContextPrivate::saveWhatWasAsked()
{
    takeWriteOnItsWay();
    // A save that failed is not tried again by itself; one asked for since, or one that met another
    // program's lock, is.
    if ((saveAgain || !later.empty()) && connection)
        (void)q->saveWaitingForWriters();
}

void ContextPrivate::letReadsBegin(bool atOnce)
{
    if (inFlight && !atOnce)
        return;
    for (const auto handle : std::exchange(readsAfterWrites, {})) {
        if (atOnce)
            handle.resume();
        else
            foundation::detail::postToMain([handle] { handle.resume(); });
    }
}

void ContextPrivate::noteLock(bool locked, const StoreError& failure)
{
    if (!locked) {
        lockedSince.reset();
        lockRetryDelay = {};
        return;
    }
    if (!lockedSince) {
        lockedSince = std::chrono::steady_clock::now();
        foundation::diag(
            QStringLiteral("[STORE] another program holds the data file's lock; saves follow it"));
    }
    lockFailure = failure;
}

void ContextPrivate::scheduleLockRetry()
{
    if (lockRetryScheduled)
        return;
    lockRetryScheduled = true;
    lockRetryDelay = std::clamp(lockRetryDelay * 2, kFirstLockRetry, kLastLockRetry);
    QTimer::singleShot(lockRetryDelay, q, [this] { retryAfterLock(); });
}

void ContextPrivate::retryAfterLock()
{
    lockRetryScheduled = false;
    // Written meanwhile, or failed for another reason that was said then; or a write is on its way,
    // whose coming back tries again while the lock lasts.
    if (!lockedSince || inFlight)
        return;
    if (!std::any_of(
            changes.begin(), changes.end(), [](const auto& object) { return hasPendingChanges(*object); })) {
        noteLock(false, {});
        for (const auto& each : std::exchange(later, {}))
            each(SaveResult::written());
        for (const auto& each : std::exchange(toldNotYet, {}))
            each(SaveResult::written());
        return;
    }
    const SaveResult again = saveOnWriter({});
    if (!again.isFailed())
        return;
    // Still kept out (that program keeps even readers out): tried again, as after a write that met it.
    if (lockedSince) {
        tellNotYetOnceTheLockLasted();
        return;
    }
    if (later.empty() && toldNotYet.empty())
        foundation::diag(QStringLiteral("Unresolved error ") + again.error().description);
    for (const auto& each : std::exchange(later, {}))
        each(again);
    for (const auto& each : std::exchange(toldNotYet, {}))
        each(again);
}

void ContextPrivate::tellNotYetOnceTheLockLasted()
{
    if (!lockedSince || std::chrono::steady_clock::now() - *lockedSince < kPatienceWithAnotherProgram)
        return;
    const SaveResult notYet = SaveResult::failed(lockFailure);
    for (auto& each : std::exchange(later, {})) {
        each(notYet);
        toldNotYet.push_back(std::move(each));
    }
}

SaveResult ContextPrivate::save(Later later)
{
    if (kind == Context::Kind::Scratch)
        return SaveResult::written();
    if (!q->hasChanges()) {
        // Nothing is left for the savers that wait for the next write: none of it waits to be written.
        noteLock(false, {});
        for (const auto& tell : std::exchange(this->later, {}))
            tell(SaveResult::written());
        for (const auto& tell : std::exchange(toldNotYet, {}))
            tell(SaveResult::written());
        return SaveResult::written();
    }
    if (kind == Context::Kind::Background && use == BackgroundUse::Reading) {
        // Writes go through the one writer, or they would wait on its lock.
        return SaveResult::failed(StoreError { QStringLiteral("A reading context does not save."), {} });
    }
    if (!connection)
        return SaveResult::failed(connectionError);
    if (kind == Context::Kind::View)
        return saveOnWriter(std::move(later));
    return saveHere();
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

void ContainerLink::waitForTheViewsWrite()
{
    std::shared_ptr<ViewWrite> write;
    {
        std::lock_guard lock(viewWriteMutex);
        write = viewWriteOnItsWay;
    }
    if (!write)
        return;
    std::unique_lock lock(write->mutex);
    write->done.wait(lock, [&write] { return write->finished; });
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

std::function<void(Context&)> ContainerLink::hookInWrite()
{
    std::lock_guard lock(mutex);
    return writeHook;
}

qint64 ContainerLink::takeKeys(int entity, qint64 storeNext, qint64 count)
{
    std::lock_guard lock(keysMutex);
    if (nextFreeKey.size() <= size_t(entity))
        nextFreeKey.resize(size_t(entity) + 1, 0);
    const qint64 first = std::max(storeNext, nextFreeKey[size_t(entity)]);
    nextFreeKey[size_t(entity)] = first + count;
    return first;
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
    // Reads that waited for a write of this context begin now: nothing will come back to tell them.
    d->letReadsBegin(true);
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

void Context::deleteObject(const ManagedObject& handle, const ManagedObject& heir)
{
    const auto& object = handle.m_d;
    if (!object || object->context != this || object->deleted)
        return;
    object->deleted = true;
    if (heir.m_d && heir.m_d != object && heir.m_d->context == this && !heir.m_d->deleted
        && heir.m_d->entity == object->entity)
        object->heir = heir.m_d;
    // Being written, an insert is a stored row in a moment: its deletion is saved as any other's.
    if (object->inserted && !object->inWrite) {
        d->changes.erase(std::remove(d->changes.begin(), d->changes.end(), object), d->changes.end());
        // A key a save gave it before its write names nothing now.
        if (object->pk > 0 && d->registered(object->entity->index, object->pk) == object)
            d->registry[size_t(object->entity->index)].remove(object->pk);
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
    std::uint64_t attributes = request.propertiesToFetch.isEmpty() ? entity->allAttributes : 0;
    for (const auto& name : request.propertiesToFetch) {
        const int attribute = entity->desc->attributeIndex(name);
        if (attribute >= 0) {
            attributes |= std::uint64_t(1) << attribute;
            continue;
        }
        // Relationships are read in any case.
        if (entity->desc->relationshipIndex(name) < 0) {
            if (error)
                *error = StoreError { QStringLiteral("%1 has no property %2").arg(entity->desc->name, name),
                    {} };
            return result;
        }
    }
    std::vector<std::shared_ptr<ObjectData>> objects;
    if (!d->fetchObjects(
            *entity, request.predicate, sort, std::max(0, request.fetchLimit), objects, error, attributes))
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
    const qint64 key = id.primaryKey();
    auto object = d->registered(entity->index, key);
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
    sqlite3_bind_int64(statement, 1, key);
    if (sqlite3_step(statement) != SQLITE_ROW)
        return notFound();
    if (!object) {
        object = d->newObject(*entity);
        object->pk = key;
        object->fault = true;
        d->registerObject(object);
    }
    d->loadRow(*object, statement, entity->allAttributes);
    if (object->deleted)
        return notFound();
    return ManagedObject(object);
}

bool Context::hasChanges() const
{
    return std::any_of(
        d->changes.begin(), d->changes.end(), [](const auto& object) { return hasPendingChanges(*object); });
}

bool Context::hasChanges(const ObjectID& id) const
{
    return std::any_of(d->changes.begin(), d->changes.end(), [&id](const auto& object) {
        if (!hasPendingChanges(*object))
            return false;
        if (id.isTemporary())
            return object->inserted && id.contextSerial() == object->contextSerial
                && id.objectSerial() == object->serial && id.entityName() == object->entity->desc->name;
        return objectIdOf(*object) == id;
    });
}

SaveResult Context::save(std::function<void(const SaveResult&)> later)
{
    return d->save(std::move(later));
}

SaveResult Context::saveWaitingForWriters(std::chrono::steady_clock::time_point until)
{
    if (d->kind != Kind::View)
        return d->save({});
    // The write on its way is waited for and taken here: the event loop that would take it may not run
    // again.
    d->takeWriteOnItsWay();
    if (!hasChanges() || !d->connection)
        return d->save({});
    const auto patience
        = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // SQLite's own busy handler waits for that program here: nothing else is left for this thread to do.
    const bool waits = patience.count() > 0;
    if (waits)
        d->connection->setBusyWait(patience);
    const SaveResult saved = d->saveHere();
    if (waits)
        d->connection->setBusyWait(kMainThreadBusyWait);
    // This write took along what the savers waiting for the next one had left.
    auto waiting = std::exchange(d->later, {});
    if (saved) {
        for (const auto& tell : waiting)
            tell(saved);
        for (const auto& tell : std::exchange(d->toldNotYet, {}))
            tell(saved);
    } else if (heldByAnotherProgram(saved.error())) {
        // Tried again while that program holds the file; they hear again once written.
        for (auto& tell : waiting) {
            tell(saved);
            d->toldNotYet.push_back(std::move(tell));
        }
    } else {
        for (const auto& tell : waiting)
            tell(saved);
        for (const auto& tell : std::exchange(d->toldNotYet, {}))
            tell(saved);
    }
    return saved;
}

quint64 Context::busyHandlerCallsForTesting() const
{
    return d->connection ? d->connection->busyHandlerCalls() : 0;
}

bool Context::isWaitingForAnotherProgram() const
{
    return d->lockedSince.has_value();
}

std::vector<ManagedObject> Context::changedObjects() const
{
    std::vector<ManagedObject> changed;
    for (const auto& object : d->changes) {
        if (hasPendingChanges(*object))
            changed.push_back(ManagedObject(object));
    }
    return changed;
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

void Context::traceStatementsForTesting(std::function<void(const QString& sql)> trace)
{
    if (d->connection)
        d->connection->setTrace(std::move(trace));
}

void Context::failNextCommitForTesting(const QString& reason)
{
    std::lock_guard lock(d->refusal->mutex);
    d->refusal->reason = reason.isEmpty() ? QStringLiteral("commit refused for testing") : reason;
}

void Context::failNextFetchForTesting(const QString& reason)
{
    d->failNextFetch = reason.isEmpty() ? QStringLiteral("fetch refused for testing") : reason;
}

} // namespace velmora::store
