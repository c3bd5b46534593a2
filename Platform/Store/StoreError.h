#pragma once

#include <QString>
#include <QVariantMap>

namespace velmora::store {

// Why a store operation failed. Store operations report failures through this and never throw.
struct StoreError {
    QString description;
    QVariantMap userInfo; // e.g. "sqliteCode", "sql"

    bool isNull() const { return description.isEmpty(); }
    // The user info as "{key = value; ...}" for the lines the store prints.
    QString userInfoDescription() const;
};

} // namespace velmora::store
