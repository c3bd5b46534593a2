#pragma once

#include "Platform/Security/Keychain.h"

#include <QString>

#include <cstdint>
#include <stdexcept>

namespace velmora::security {

// A keychain write or removal that failed. The description names the status and the store's text
// for it, so a caller can show or log it as it is (it never carries the secret).
class KeychainError : public std::runtime_error {
public:
    enum class Kind { SaveError, DeleteError, UnexpectedError };

    KeychainError(Kind kind, std::int32_t status, QString detail = {});
    static KeychainError fromResult(Kind kind, const KeychainResult& result);

    Kind kind() const { return m_kind; }
    std::int32_t status() const { return m_status; }
    // What the store itself said (a D-Bus error text, for instance); may be empty.
    const QString& detail() const { return m_detail; }
    QString localizedDescription() const;

private:
    Kind m_kind;
    std::int32_t m_status;
    QString m_detail;
};

} // namespace velmora::security
