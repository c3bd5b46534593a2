/*
 * Provides SHA-256, Ed25519 signatures, random bytes and AES-256-GCM on top of OpenSSL functions
 * that are looked up at run time. The first call that needs the library loads it and fills a table
 * of function pointers, which later calls share. Operations that produce data go through crypto()
 * and throw CryptoError on failure, while verify() and open() go through cryptoIfLoaded() and
 * answer false or none. Key generation and sealing both draw on secureRandomBytes(), and sealing
 * writes the layout that opening takes apart.
 */
#include "Platform/Security/Crypto.h"

#include "Platform/Foundation/SharedLibrary.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <memory>

namespace velmora::security {

namespace {

// OpenSSL's libcrypto is opened at the first call rather than linked: it is large, and the start of
// the program (which needs none of this) would pay for loading and relocating it.
#define VELMORA_LIBCRYPTO_FUNCTIONS(X)                                                                       \
    X(EVP_CIPHER_CTX_ctrl)                                                                                   \
    X(EVP_CIPHER_CTX_free)                                                                                   \
    X(EVP_CIPHER_CTX_new)                                                                                    \
    X(EVP_DecryptFinal_ex)                                                                                   \
    X(EVP_DecryptInit_ex)                                                                                    \
    X(EVP_DecryptUpdate)                                                                                     \
    X(EVP_Digest)                                                                                            \
    X(EVP_DigestFinal_ex)                                                                                    \
    X(EVP_DigestInit_ex)                                                                                     \
    X(EVP_DigestSign)                                                                                        \
    X(EVP_DigestSignInit)                                                                                    \
    X(EVP_DigestUpdate)                                                                                      \
    X(EVP_DigestVerify)                                                                                      \
    X(EVP_DigestVerifyInit)                                                                                  \
    X(EVP_EncryptFinal_ex)                                                                                   \
    X(EVP_EncryptInit_ex)                                                                                    \
    X(EVP_EncryptUpdate)                                                                                     \
    X(EVP_MD_CTX_free)                                                                                       \
    X(EVP_MD_CTX_new)                                                                                        \
    X(EVP_PKEY_free)                                                                                         \
    X(EVP_PKEY_get_raw_public_key)                                                                           \
    X(EVP_PKEY_new_raw_private_key)                                                                          \
    X(EVP_PKEY_new_raw_public_key)                                                                           \
    X(EVP_aes_256_gcm)                                                                                       \
    X(EVP_sha256)                                                                                            \
    X(RAND_bytes)

// One pointer for each name in the list above, typed from OpenSSL's own declaration, so a call
// through it is checked like a direct one. A function that is used here must be in that list: it
// drives both these fields and their lookup.
struct LibCrypto {
#define VELMORA_DECLARE(name) decltype(&::name) name = nullptr;
    VELMORA_LIBCRYPTO_FUNCTIONS(VELMORA_DECLARE)
#undef VELMORA_DECLARE
    QString failure; // empty once every function was found
};

// The library of the OpenSSL version the program was built against, loaded once for the process.
const LibCrypto& loadLibCrypto()
{
    // A static local is initialised once, even when several threads arrive together. A failed load
    // is kept as well: later calls see the same failure and do not try again.
    static const LibCrypto library = [] {
        LibCrypto loaded;
        // The pointer types come from the headers, so the library's major version has to match
        // them: major version 3 gives "libcrypto.so.3".
        const QByteArray soname = "libcrypto.so." + QByteArray::number(OPENSSL_VERSION_MAJOR);
        foundation::SharedLibrary shared(soname.constData());
// Expands to one lookup for each listed name, with the name itself as the symbol text.
#define VELMORA_RESOLVE(name) shared.resolve(loaded.name, #name);
        VELMORA_LIBCRYPTO_FUNCTIONS(VELMORA_RESOLVE)
#undef VELMORA_RESOLVE
        loaded.failure = shared.failure();
        return loaded;
    }();
    return library;
}

// The library, or CryptoError when it cannot be used.
const LibCrypto& crypto()
{
    const LibCrypto& library = loadLibCrypto();
    if (!library.failure.isEmpty())
        throw CryptoError(library.failure.toStdString());
    return library;
}

// The library, or null when it cannot be used (for the calls that answer "no" instead of throwing).
const LibCrypto* cryptoIfLoaded()
{
    const LibCrypto& library = loadLibCrypto();
    return library.failure.isEmpty() ? &library : nullptr;
}

// Going through crypto() cannot throw here: a context exists only if the library was loaded, and
// unique_ptr does not call its deleter for null.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { crypto().EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}
// The non-const data() detaches first, so writing through this pointer leaves other QByteArrays
// that shared the buffer unchanged. The const overload does not copy.
unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}
} // namespace

QByteArray sha256(const QByteArray& data)
{
    const LibCrypto& c = crypto();
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    // The one-shot call needs no context. OpenSSL writes the digest's size to length, and anything
    // but the 32 bytes reserved above counts as failure.
    if (c.EVP_Digest(data.constData(), static_cast<size_t>(data.size()), bytes(digest), &length,
            c.EVP_sha256(), nullptr)
            != 1
        || length != 32)
        throw CryptoError("SHA-256 failed");
    return digest;
}

// The context is kept behind an untyped pointer, hence the casts at each use. It is ready for
// add() as soon as the constructor returns.
Sha256Hasher::Sha256Hasher()
    : m_context(crypto().EVP_MD_CTX_new())
{
    const LibCrypto& c = crypto();
    if (!m_context
        || c.EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_context), c.EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        // Freeing null is allowed, which covers a failed allocation.
        c.EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
        throw CryptoError("SHA-256 failed");
    }
}

Sha256Hasher::~Sha256Hasher()
{
    crypto().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
}

void Sha256Hasher::add(const char* data, qsizetype size)
{
    // An empty piece is skipped, so data may be null then. The test also keeps a negative size
    // from turning into a huge size_t.
    if (size > 0
        && crypto().EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), data, static_cast<size_t>(size))
            != 1)
        throw CryptoError("SHA-256 failed");
}

// Returns the digest of what was added since the construction or the last finish(), then starts
// the context afresh, because a finalised one takes no more data. After add("a"), finish(),
// add("b"), the next finish() gives the digest of "b" alone.
QByteArray Sha256Hasher::finish()
{
    const LibCrypto& c = crypto();
    auto* context = static_cast<EVP_MD_CTX*>(m_context);
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (c.EVP_DigestFinal_ex(context, bytes(digest), &length) != 1 || length != 32
        || c.EVP_DigestInit_ex(context, c.EVP_sha256(), nullptr) != 1)
        throw CryptoError("SHA-256 failed");
    return digest;
}

namespace ed25519 {
namespace {
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { crypto().EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
struct MdDeleter {
    void operator()(EVP_MD_CTX* context) const { crypto().EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdDeleter>;
} // namespace

// An Ed25519 private key is simply 32 random bytes, so the seed is drawn here and OpenSSL derives
// the public key from it. The seed itself is returned as the private half, in the form sign()
// expects.
KeyPair generateKeyPair()
{
    const LibCrypto& c = crypto();
    const QByteArray seed = secureRandomBytes(kPrivateKeySize);
    Key key(c.EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
    if (!key)
        throw CryptoError("Ed25519 key generation failed");
    QByteArray publicKey(kPublicKeySize, Qt::Uninitialized);
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    size_t length = kPublicKeySize;
    if (c.EVP_PKEY_get_raw_public_key(key.get(), bytes(publicKey), &length) != 1 || length != kPublicKeySize)
        throw CryptoError("Ed25519 key generation failed");
    return { publicKey, seed };
}

QByteArray sign(const QByteArray& privateKey, const QByteArray& message)
{
    if (privateKey.size() != kPrivateKeySize)
        throw CryptoError("Ed25519 private key must be 32 bytes");
    const LibCrypto& c = crypto();
    Key key(c.EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(privateKey), privateKey.size()));
    MdContext context(c.EVP_MD_CTX_new());
    QByteArray signature(kSignatureSize, Qt::Uninitialized);
    size_t length = kSignatureSize;
    // The tests run left to right, so a null key or context never reaches OpenSSL. The digest
    // argument stays null because Ed25519 does its own hashing, and the message is passed whole in
    // one call because OpenSSL offers no piecewise signing for it.
    if (!key || !context || c.EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || c.EVP_DigestSign(context.get(), bytes(signature), &length, bytes(message), message.size()) != 1
        || length != kSignatureSize)
        throw CryptoError("Ed25519 signing failed");
    return signature;
}

// False covers a wrong signature, a key or signature of the wrong size and a library that could
// not be loaded; the caller cannot tell them apart.
bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    const LibCrypto* c = cryptoIfLoaded();
    if (!c || publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize)
        return false;
    Key key(c->EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
    MdContext context(c->EVP_MD_CTX_new());
    if (!key || !context || c->EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Compared with 1 because OpenSSL may also return a negative value for an error, which would
    // convert to true.
    return c->EVP_DigestVerify(
               context.get(), bytes(signature), signature.size(), bytes(message), message.size())
        == 1;
}
} // namespace ed25519

// A count of 0 gives an empty array without loading the library. Otherwise the bytes are returned
// only after the generator reported success, so uninitialised memory is not handed out.
QByteArray secureRandomBytes(int count)
{
    QByteArray result(count, Qt::Uninitialized);
    if (count > 0 && crypto().RAND_bytes(bytes(result), count) != 1)
        throw CryptoError("the secure random generator failed");
    return result;
}

namespace aesgcm {

// The result is the nonce, the ciphertext and the tag in one array. GCM does not pad, so a text of
// 100 bytes gives kNonceSize + 100 + kTagSize bytes, with the tag starting at kNonceSize + 100.
// open() relies on this layout, so data sealed earlier becomes unreadable if it changes.
QByteArray seal(const QByteArray& key, const QByteArray& plaintext)
{
    if (key.size() != kKeySize)
        throw CryptoError("AES-256-GCM needs a 32-byte key");
    // Drawn anew for each call: repeating a nonce under the same key breaks GCM's secrecy and its
    // protection against changes. It is no secret and travels in front of the ciphertext.
    const QByteArray nonce = secureRandomBytes(kNonceSize);
    QByteArray sealed(kNonceSize + plaintext.size() + kTagSize, Qt::Uninitialized);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());

    const LibCrypto& c = crypto();
    CipherContext context(c.EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    unsigned char* ciphertext = bytes(sealed) + kNonceSize;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce supplied. The tag exists only after the final step, so it is fetched last,
    // straight into its place behind the ciphertext.
    const bool ok = context
        && c.EVP_EncryptInit_ex(context.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && c.EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && c.EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1
        && c.EVP_EncryptUpdate(
               context.get(), ciphertext, &written, bytes(plaintext), static_cast<int>(plaintext.size()))
            == 1
        && c.EVP_EncryptFinal_ex(context.get(), ciphertext + written, &finalWritten) == 1
        && written + finalWritten == plaintext.size()
        && c.EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ciphertext + plaintext.size())
            == 1;
    if (!ok)
        throw CryptoError("AES-GCM sealing failed");
    return sealed;
}

// Reverses seal(). None stands for every failure, from an unusable library to a tag that does not
// match; an empty text that was sealed comes back as an engaged optional holding an empty array.
std::optional<QByteArray> open(const QByteArray& key, const QByteArray& sealed)
{
    const LibCrypto* library = cryptoIfLoaded();
    if (!library || key.size() != kKeySize || sealed.size() < kNonceSize + kTagSize)
        return std::nullopt;
    const LibCrypto& c = *library;
    // Cannot be negative after the size check above; input of exactly kNonceSize + kTagSize bytes
    // leaves 0, an empty text.
    const qsizetype textLength = sealed.size() - kNonceSize - kTagSize;
    const unsigned char* nonce = bytes(sealed);
    const unsigned char* ciphertext = nonce + kNonceSize;
    // A copy of its own, because the control call takes a pointer to writable memory and sealed is
    // const.
    QByteArray tag = sealed.right(kTagSize);
    QByteArray plaintext(textLength, Qt::Uninitialized);

    CipherContext context(c.EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    // The same setup order as in seal(), but here the expected tag has to be set before the final
    // step that compares it.
    const bool ok = context
        && c.EVP_DecryptInit_ex(context.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && c.EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && c.EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), nonce) == 1
        && c.EVP_DecryptUpdate(
               context.get(), bytes(plaintext), &written, ciphertext, static_cast<int>(textLength))
            == 1
        && c.EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) == 1
        // The final step checks the tag: a wrong key or changed bytes fail here.
        && c.EVP_DecryptFinal_ex(context.get(), bytes(plaintext) + written, &finalWritten) == 1;
    // The update step has already written decrypted bytes that nothing had verified yet. Returning
    // none drops them, so plaintext leaves this function only after the tag matched.
    if (!ok)
        return std::nullopt;
    return plaintext;
}

} // namespace aesgcm

} // namespace velmora::security
