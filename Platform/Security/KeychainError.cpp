/*
 * Builds one sentence from the kind and the status and gives it out both as what() and as
 * localizedDescription(). The store's own text is in neither: a caller who wants it asks detail().
 */
#include "Platform/Security/KeychainError.h"

namespace velmora::security {

namespace {
QString describe(KeychainError::Kind kind, std::int32_t status)
{
    QString prefix;
    switch (kind) {
    case KeychainError::Kind::SaveError:
        prefix = QStringLiteral("Failed to save to keychain: ");
        break;
    case KeychainError::Kind::DeleteError:
        prefix = QStringLiteral("Failed to delete from keychain: ");
        break;
    case KeychainError::Kind::UnexpectedError:
        prefix = QStringLiteral("Unexpected keychain error: ");
        break;
    }
    // A SaveError with -25308 reads "Failed to save to keychain: -25308 (The keychain is locked
    // and could not be unlocked.)".
    return prefix + QString::number(status) + QStringLiteral(" (") + keychainStatusMessage(status)
        + QLatin1Char(')');
}
} // namespace

// The base is built before the members, so the text is made from the parameters.
KeychainError::KeychainError(Kind kind, std::int32_t status, QString detail)
    : std::runtime_error(describe(kind, status).toStdString())
    , m_kind(kind)
    , m_status(status)
    , m_detail(std::move(detail))
{
}

KeychainError KeychainError::fromResult(Kind kind, const KeychainResult& result)
{
    return KeychainError(kind, result.status, result.message);
}

QString KeychainError::localizedDescription() const
{
    return describe(m_kind, m_status);
}

} // namespace velmora::security
