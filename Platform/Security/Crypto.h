#pragma once

#include <QByteArray>

#include <optional>
#include <stdexcept>

namespace velmora::security {

class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// SHA-256 digest (32 bytes).
QByteArray sha256(const QByteArray& data);

// `count` bytes from the system's cryptographically secure generator; throws CryptoError when the
// generator cannot deliver.
QByteArray secureRandomBytes(int count);

// AES-256-GCM with a fresh random 12-byte nonce per sealing and no additional authenticated data.
// The sealed form is the combined representation: nonce, ciphertext (as long as the plaintext), tag
// (16 bytes).
namespace aesgcm {
inline constexpr int kKeySize = 32;
inline constexpr int kNonceSize = 12;
inline constexpr int kTagSize = 16;

// Throws CryptoError for a key that is not 32 bytes or a failure of the cipher.
QByteArray seal(const QByteArray& key, const QByteArray& plaintext);
// nullopt when the box is too short, the key is wrong or the bytes were changed.
std::optional<QByteArray> open(const QByteArray& key, const QByteArray& sealed);
} // namespace aesgcm

} // namespace velmora::security
