/*
 * Keeps chat messages in a vector and serves them as a flat Qt list model that tests can change
 * step by step. Messages are added at the end and later found by their id, not by row. Each change
 * is wrapped in or followed by the matching model signal, so an attached view or proxy can follow
 * it.
 */
#pragma once

#include <QAbstractListModel>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

namespace velmora::test {

// The chat's live messages as the message list reads them: a list model whose roles are named "id",
// "role", "text", "isStreaming", "viaAgent", "isViaAgent", "stored" and "storedAnswerId".
class FakeLiveMessages : public QAbstractListModel {
public:
    // The field order matters: user() and answer() fill this struct by position.
    struct Message {
        QUuid id = QUuid::createUuid();
        bool user = false;
        QString text;
        bool streaming = false;
        // Absent and empty differ: both read as an empty string through ViaRole, but IsViaRole is
        // false for absent and true for empty.
        std::optional<QString> via;
        bool stored = false;
        QString storedAnswerId; // empty: the model does not say which exchange stored it
    };
    // Custom roles start above Qt::UserRole, as lower numbers belong to Qt.
    enum {
        IdRole = Qt::UserRole + 1,
        RoleRole,
        TextRole,
        StreamingRole,
        ViaRole,
        IsViaRole,
        StoredRole,
        StoredAnswerIdRole
    };

    int rowCount(const QModelIndex& parent = {}) const override
    {
        // A valid parent has no children, which keeps the model a flat list.
        return parent.isValid() ? 0 : int(m_rows.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // The index must be valid: at() throws for a row outside the vector, including the -1 of
        // an invalid index.
        const Message& m = m_rows.at(std::size_t(index.row()));
        switch (role) {
        case IdRole:
            return m.id;
        case RoleRole:
            return m.user ? QStringLiteral("user") : QStringLiteral("assistant");
        case Qt::DisplayRole:
        case TextRole:
            return m.text;
        case StreamingRole:
            return m.streaming;
        case ViaRole:
            return m.via.value_or(QString());
        case IsViaRole:
            return m.via.has_value();
        case StoredRole:
            return m.stored;
        case StoredAnswerIdRole:
            return m.storedAnswerId;
        }
        return {};
    }
    QHash<int, QByteArray> roleNames() const override
    {
        // This replaces Qt's default names, so DisplayRole has none here and name-based readers
        // use "text".
        return { { IdRole, "id" }, { RoleRole, "role" }, { TextRole, "text" },
            { StreamingRole, "isStreaming" }, { ViaRole, "viaAgent" }, { IsViaRole, "isViaAgent" },
            { StoredRole, "stored" }, { StoredAnswerIdRole, "storedAnswerId" } };
    }

    QUuid append(Message m)
    {
        // With two rows present, the new one is announced as row 2, before the vector grows.
        beginInsertRows({}, rowCount(), rowCount());
        m_rows.push_back(std::move(m));
        endInsertRows();
        // The id is read from the stored row, since m has been moved from.
        return m_rows.back().id;
    }
    QUuid user(const QString& text, bool stored = false)
    {
        return append({ QUuid::createUuid(), true, text, false, {}, stored });
    }
    QUuid answer(
        const QString& text, bool streaming = false, std::optional<QString> via = {}, bool stored = false)
    {
        return append({ QUuid::createUuid(), false, text, streaming, std::move(via), stored });
    }
    void update(const QUuid& id, const std::function<void(Message&)>& change)
    {
        // The search runs through all rows, so an unknown id changes nothing and emits nothing.
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            if (m_rows[i].id != id)
                continue;
            change(m_rows[i]);
            // No roles are listed, which tells views that any of them may have changed.
            emit dataChanged(index(int(i)), index(int(i)));
        }
    }
    void appendText(const QUuid& id, const QString& delta)
    {
        update(id, [&](Message& m) { m.text += delta; });
    }
    void remove(const QUuid& id)
    {
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            if (m_rows[i].id != id)
                continue;
            beginRemoveRows({}, int(i), int(i));
            m_rows.erase(m_rows.begin() + std::ptrdiff_t(i));
            endRemoveRows();
            // Stops at the first match, because erasing has shifted the rows after it.
            return;
        }
    }
    void clear()
    {
        beginResetModel();
        m_rows.clear();
        endResetModel();
    }

private:
    std::vector<Message> m_rows;
};

} // namespace velmora::test
