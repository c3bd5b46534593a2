#pragma once

#include <QMetaType>
#include <QString>

namespace velmora::store {

// Names one object of the store independently of any context. A saved object has a permanent
// identifier built from its row; an object that was inserted and not yet saved has a temporary one
// that only its own context can resolve. Saving replaces the temporary identifier by a permanent one.
//
// The printed form ("velmora-store://GPTAnswer/p42", "velmora-store://GPTSession/t3.7") is stable
// and parses back with fromString().
class ObjectID {
public:
    ObjectID() = default;
    static ObjectID permanent(const QString& entity, qint64 primaryKey);
    static ObjectID temporary(const QString& entity, quint64 contextSerial, quint64 objectSerial);
    static ObjectID fromString(const QString& text);

    bool isNull() const { return m_entity.isEmpty(); }
    bool isTemporary() const { return m_primaryKey == 0 && !isNull(); }
    QString entityName() const { return m_entity; }
    // 0 for a temporary identifier.
    qint64 primaryKey() const { return m_primaryKey; }
    quint64 contextSerial() const { return m_contextSerial; }
    quint64 objectSerial() const { return m_objectSerial; }

    QString toString() const;

    friend bool operator==(const ObjectID&, const ObjectID&) = default;

private:
    QString m_entity;
    qint64 m_primaryKey = 0;
    quint64 m_contextSerial = 0;
    quint64 m_objectSerial = 0;
};

size_t qHash(const ObjectID& id, size_t seed = 0);

} // namespace velmora::store

Q_DECLARE_METATYPE(velmora::store::ObjectID)
