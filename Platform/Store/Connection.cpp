#include "Platform/Store/Store_p.h"

namespace velmora::store::detail {

QString quoted(const QString& identifier)
{
    QString escaped = identifier;
    escaped.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

std::unique_ptr<Connection> Connection::open(const QString& uri, StoreError* error)
{
    auto connection = std::unique_ptr<Connection>(new Connection);
    // Each connection is used by one thread at a time, so SQLite's own mutexes are not needed.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(uri.toUtf8().constData(), &connection->m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        if (error) {
            *error = connection->m_db ? connection->lastError({})
                                      : StoreError { QString::fromUtf8(sqlite3_errstr(rc)), {} };
            error->userInfo.insert(QStringLiteral("sqliteCode"), rc);
        }
        return nullptr;
    }
    sqlite3_extended_result_codes(connection->m_db, 1);
    sqlite3_busy_timeout(connection->m_db, 5000);
    return connection;
}

Connection::~Connection()
{
    for (auto* statement : std::as_const(m_statements))
        sqlite3_finalize(statement);
    if (m_db)
        sqlite3_close_v2(m_db);
}

sqlite3_stmt* Connection::prepare(const QString& sql, StoreError* error)
{
    if (auto* cached = m_statements.value(sql)) {
        return cached;
    }
    sqlite3_stmt* statement = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_prepare_v3(
            m_db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr)
        != SQLITE_OK) {
        if (error)
            *error = lastError(sql);
        return nullptr;
    }
    m_statements.insert(sql, statement);
    return statement;
}

bool Connection::exec(const QString& sql, StoreError* error)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        if (error)
            *error = lastError(sql);
        sqlite3_free(message);
        return false;
    }
    return true;
}

StoreError Connection::lastError(const QString& sql) const
{
    StoreError error;
    error.description = QString::fromUtf8(sqlite3_errmsg(m_db));
    error.userInfo.insert(QStringLiteral("sqliteCode"), sqlite3_extended_errcode(m_db));
    if (!sql.isEmpty())
        error.userInfo.insert(QStringLiteral("sql"), sql);
    return error;
}

std::shared_ptr<const Schema> Schema::build(std::shared_ptr<const Model> model, StoreError* error)
{
    auto fail = [error](const QString& why) -> std::shared_ptr<const Schema> {
        if (error)
            *error = StoreError { why, {} };
        return nullptr;
    };
    auto schema = std::make_shared<Schema>();
    schema->model = model;
    const auto& entities = model->entities;
    schema->entities.resize(entities.size());
    for (size_t i = 0; i < entities.size(); ++i) {
        auto& info = schema->entities[i];
        info.index = int(i);
        info.desc = &entities[i];
        info.attributeCount = int(entities[i].attributes.size());
        info.relationshipCount = int(entities[i].relationships.size());
        if (info.attributeCount + info.relationshipCount > 64)
            return fail(QStringLiteral("entity %1 has more than 64 attributes and relationships")
                            .arg(info.desc->name));
        info.table = quoted(entities[i].name);
    }
    for (auto& info : schema->entities) {
        QStringList columns { QStringLiteral("Z_PK") };
        for (const auto& attribute : info.desc->attributes)
            columns << quoted(attribute.name);
        for (const auto& relationship : info.desc->relationships) {
            const auto* destination = model->entity(relationship.destination);
            if (!destination)
                return fail(QStringLiteral("relationship %1.%2 names an unknown entity %3")
                                .arg(info.desc->name, relationship.name, relationship.destination));
            const int destinationIndex = int(destination - entities.data());
            info.destination.push_back(destinationIndex);
            info.relColumn.push_back(quoted(relationship.name));
            columns << quoted(relationship.name);
            auto& target = schema->entities[size_t(destinationIndex)];
            target.inbound.emplace_back(info.index, int(info.destination.size() - 1));
            if (relationship.orderedInverse.isEmpty()) {
                info.inverseSlot.push_back(-1);
                info.orderColumn.push_back({});
            } else {
                info.inverseSlot.push_back(int(target.orderedToMany.size()));
                target.orderedToMany.push_back(
                    { relationship.orderedInverse, info.index, int(info.destination.size() - 1) });
                info.orderColumn.push_back(quoted(QStringLiteral("Z_FOK_") + relationship.name));
            }
        }
        for (const auto& column : info.orderColumn) {
            if (!column.isEmpty())
                columns << column;
        }
        info.selectList = columns.join(QStringLiteral(", "));
    }
    return schema;
}

const EntityInfo* Schema::entity(const QString& name) const
{
    for (const auto& info : entities) {
        if (info.desc->name == name)
            return &info;
    }
    return nullptr;
}

} // namespace velmora::store::detail
