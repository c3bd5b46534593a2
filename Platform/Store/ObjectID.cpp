/*
 * Builds, prints, parses and hashes object identifiers. Both factories answer input they refuse
 * with a null identifier, and fromString() builds through them, so parsed text meets the same
 * checks.
 */
#include "Platform/Store/ObjectID.h"

#include <QHashFunctions>
#include <QRegularExpression>

namespace velmora::store {

namespace {
const QString kScheme = QStringLiteral("velmora-store://");
}

ObjectID ObjectID::permanent(const QString& entity, qint64 primaryKey)
{
    ObjectID id;
    if (primaryKey <= 0 || entity.isEmpty())
        return id;
    id.m_entity = entity;
    id.m_primaryKey = primaryKey;
    return id;
}

ObjectID ObjectID::temporary(const QString& entity, quint64 contextSerial, quint64 objectSerial)
{
    ObjectID id;
    if (entity.isEmpty())
        return id;
    // The primary key stays 0, which marks the identifier as temporary: serials 3 and 7 print as
    // "/t3.7".
    id.m_entity = entity;
    id.m_contextSerial = contextSerial;
    id.m_objectSerial = objectSerial;
    return id;
}

ObjectID ObjectID::fromString(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^velmora-store://([A-Za-z_][A-Za-z0-9_]*)/(?:p([0-9]{1,18})|t([0-9]{1,19})\\.([0-9]{1,19}))$"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return {};
    // Eighteen digits always fit a qint64, so this conversion needs no check. "p0" matches the
    // pattern, but permanent() turns it into a null identifier.
    if (match.capturedLength(2) > 0)
        return permanent(match.captured(1), match.captured(2).toLongLong());
    bool okContext = false;
    bool okObject = false;
    const quint64 context = match.captured(3).toULongLong(&okContext);
    const quint64 object = match.captured(4).toULongLong(&okObject);
    if (!okContext || !okObject)
        return {};
    return temporary(match.captured(1), context, object);
}

QString ObjectID::toString() const
{
    // "nil" fails the pattern in fromString(), so it parses back to a null identifier.
    if (isNull())
        return QStringLiteral("nil");
    if (m_primaryKey > 0)
        return kScheme + m_entity + QStringLiteral("/p") + QString::number(m_primaryKey);
    return kScheme + m_entity + QStringLiteral("/t") + QString::number(m_contextSerial) + QLatin1Char('.')
        + QString::number(m_objectSerial);
}

size_t qHash(const ObjectID& id, size_t seed)
{
    // Covers the same four fields as operator==, so equal identifiers hash alike.
    return qHashMulti(seed, id.entityName(), id.primaryKey(), id.contextSerial(), id.objectSerial());
}

} // namespace velmora::store
