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
