/*
 * Joins a store error's details into printable text, sorted by key.
 */
#include "Platform/Store/StoreError.h"

#include <QStringList>

namespace velmora::store {

QString StoreError::userInfoDescription() const
{
    QStringList parts;
    // A value that QVariant cannot convert leaves its key with nothing after the equals sign.
    for (auto it = userInfo.cbegin(); it != userInfo.cend(); ++it)
        parts << it.key() + QStringLiteral(" = ") + it.value().toString();
    return QLatin1Char('{') + parts.join(QStringLiteral("; ")) + QLatin1Char('}');
}

} // namespace velmora::store
