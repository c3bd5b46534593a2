#pragma once

#include <QByteArray>

#include <optional>
#include <stdexcept>

namespace velmora::security {

// OpenSSL's libcrypto is loaded by the first call of any of these. Where it cannot be loaded, the calls
// that throw CryptoError throw it, and verify() and open() answer no.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// SHA-256 digest (32 bytes).
QByteArray sha256(const QByteArray& data);

// SHA-256 over data that arrives in pieces (a download as it streams).
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void add(const char* data, qsizetype size);
    void add(const QByteArray& data) { add(data.constData(), data.size()); }
    // The 32-byte digest; the hasher starts over afterwards.
    QByteArray finish();

private:
    void* m_context;
};

// Ed25519 with raw keys: 32-byte public keys, 32-byte private seeds, 64-byte signatures.
namespace ed25519 {
inline constexpr int kPublicKeySize = 32;
inline constexpr int kPrivateKeySize = 32;
inline constexpr int kSignatureSize = 64;

struct KeyPair {
    QByteArray publicKey;
    QByteArray privateKey;
};
// A fresh random key pair (tests and the release tooling; the program only verifies).
KeyPair generateKeyPair();
// Throws CryptoError for a malformed key.
QByteArray sign(const QByteArray& privateKey, const QByteArray& message);
// false for a malformed key or signature as for a signature that does not match.
bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);
} // namespace ed25519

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
