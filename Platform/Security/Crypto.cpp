#include "Platform/Security/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace velmora::security {

namespace {
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}
unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}
} // namespace

QByteArray sha256(const QByteArray& data)
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(
            data.constData(), static_cast<size_t>(data.size()), bytes(digest), &length, EVP_sha256(), nullptr)
            != 1
        || length != 32)
        throw CryptoError("SHA-256 failed");
    return digest;
}

Sha256Hasher::Sha256Hasher()
    : m_context(EVP_MD_CTX_new())
{
    if (!m_context || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_context), EVP_sha256(), nullptr) != 1)
        throw CryptoError("SHA-256 failed");
}

Sha256Hasher::~Sha256Hasher()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
}

void Sha256Hasher::add(const char* data, qsizetype size)
{
    if (size > 0
        && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), data, static_cast<size_t>(size)) != 1)
        throw CryptoError("SHA-256 failed");
}

QByteArray Sha256Hasher::finish()
{
    auto* context = static_cast<EVP_MD_CTX*>(m_context);
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, bytes(digest), &length) != 1 || length != 32
        || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
        throw CryptoError("SHA-256 failed");
    return digest;
}

namespace ed25519 {
namespace {
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
struct MdDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdDeleter>;
} // namespace

KeyPair generateKeyPair()
{
    const QByteArray seed = secureRandomBytes(kPrivateKeySize);
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
    if (!key)
        throw CryptoError("Ed25519 key generation failed");
    QByteArray publicKey(kPublicKeySize, Qt::Uninitialized);
    size_t length = kPublicKeySize;
    if (EVP_PKEY_get_raw_public_key(key.get(), bytes(publicKey), &length) != 1 || length != kPublicKeySize)
        throw CryptoError("Ed25519 key generation failed");
    return { publicKey, seed };
}

QByteArray sign(const QByteArray& privateKey, const QByteArray& message)
{
    if (privateKey.size() != kPrivateKeySize)
        throw CryptoError("Ed25519 private key must be 32 bytes");
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(privateKey), privateKey.size()));
    MdContext context(EVP_MD_CTX_new());
    QByteArray signature(kSignatureSize, Qt::Uninitialized);
    size_t length = kSignatureSize;
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), bytes(signature), &length, bytes(message), message.size()) != 1
        || length != kSignatureSize)
        throw CryptoError("Ed25519 signing failed");
    return signature;
}

bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize)
        return false;
    Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
    MdContext context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), bytes(signature), signature.size(), bytes(message), message.size())
        == 1;
}
} // namespace ed25519

QByteArray secureRandomBytes(int count)
{
    QByteArray result(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(bytes(result), count) != 1)
        throw CryptoError("the secure random generator failed");
    return result;
}

namespace aesgcm {

QByteArray seal(const QByteArray& key, const QByteArray& plaintext)
{
    if (key.size() != kKeySize)
        throw CryptoError("AES-256-GCM needs a 32-byte key");
    const QByteArray nonce = secureRandomBytes(kNonceSize);
    QByteArray sealed(kNonceSize + plaintext.size() + kTagSize, Qt::Uninitialized);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());

    CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    unsigned char* ciphertext = bytes(sealed) + kNonceSize;
    const bool ok = context
        && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1
        && EVP_EncryptUpdate(
               context.get(), ciphertext, &written, bytes(plaintext), static_cast<int>(plaintext.size()))
            == 1
        && EVP_EncryptFinal_ex(context.get(), ciphertext + written, &finalWritten) == 1
        && written + finalWritten == plaintext.size()
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ciphertext + plaintext.size())
            == 1;
    if (!ok)
        throw CryptoError("AES-GCM sealing failed");
    return sealed;
}

std::optional<QByteArray> open(const QByteArray& key, const QByteArray& sealed)
{
    if (key.size() != kKeySize || sealed.size() < kNonceSize + kTagSize)
        return std::nullopt;
    const qsizetype textLength = sealed.size() - kNonceSize - kTagSize;
    const unsigned char* nonce = bytes(sealed);
    const unsigned char* ciphertext = nonce + kNonceSize;
    QByteArray tag = sealed.right(kTagSize);
    QByteArray plaintext(textLength, Qt::Uninitialized);

    CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    const bool ok = context
        && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), nonce) == 1
        && EVP_DecryptUpdate(
               context.get(), bytes(plaintext), &written, ciphertext, static_cast<int>(textLength))
            == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) == 1
        // The final step checks the tag: a wrong key or changed bytes fail here.
        && EVP_DecryptFinal_ex(context.get(), bytes(plaintext) + written, &finalWritten) == 1;
    if (!ok)
        return std::nullopt;
    return plaintext;
}

} // namespace aesgcm

} // namespace velmora::security
