/*
 * Checks hashing, random bytes, AES-GCM sealing and Ed25519 signatures, first against published
 * vectors where there are some, then by round trips and deliberate damage. Opening damaged data or
 * verifying a bad signature is an ordinary negative result, while sealing with a key of the wrong
 * size throws.
 */
#include "Platform/Security/Crypto.h"

#include <gtest/gtest.h>

using namespace velmora::security;

TEST(Crypto, Sha256MatchesTheStandardVectors)
{
    EXPECT_EQ(sha256("abc").toHex(),
        QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(
        sha256({}).toHex(), QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(Crypto, SecureRandomBytesHaveTheAskedLengthAndDiffer)
{
    const QByteArray a = secureRandomBytes(16);
    EXPECT_EQ(a.size(), 16);
    // Two independent 16-byte draws agree with a chance of 1 in 2^128, so equality would mean a
    // broken source.
    EXPECT_NE(a, secureRandomBytes(16));
    EXPECT_TRUE(secureRandomBytes(0).isEmpty());
}

TEST(AesGcm, OpensTheStandardTestVector)
{
    // AES-256-GCM with an all-zero key and nonce over one all-zero block (the GCM specification's
    // test case 14): nonce, ciphertext and tag in the combined form.
    const QByteArray key(32, '\0');
    // 12 bytes of nonce, 16 of ciphertext and 16 of tag, 44 in all; open() splits them by
    // position, so the order matters.
    const QByteArray sealed = QByteArray(12, '\0') + QByteArray::fromHex("cea7403d4d606b6e074ec5d3baf39d18")
        + QByteArray::fromHex("d0d1c8a799996bf0265b98b5d48ab919");
    const auto opened = aesgcm::open(key, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, QByteArray(16, '\0'));
}

TEST(AesGcm, SealsWithAFreshNonceAndOpensOnlyWhatIsIntact)
{
    const QByteArray key = sha256("key");
    const QByteArray plaintexts[] = { QByteArray(), QByteArray("token"), QByteArray(1000, 'x') };
    for (const QByteArray& plaintext : plaintexts) {
        const QByteArray sealed = aesgcm::seal(key, plaintext);
        // The extra 28 bytes are the 12-byte nonce and the 16-byte tag. An empty plaintext thus
        // seals to 28 bytes and opens to an empty array, not to nullopt.
        EXPECT_EQ(sealed.size(), plaintext.size() + 28);
        EXPECT_NE(sealed, aesgcm::seal(key, plaintext)) << "every sealing uses its own nonce";
        EXPECT_EQ(aesgcm::open(key, sealed), plaintext);

        QByteArray damaged = sealed;
        // Flips one bit in the middle. For the empty plaintext that is byte 14 of 28, inside the
        // tag; for "token" byte 16 of 33, the last of the ciphertext. Either way authentication
        // must fail.
        damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
        EXPECT_EQ(aesgcm::open(key, damaged), std::nullopt);
        EXPECT_EQ(aesgcm::open(sha256("other"), sealed), std::nullopt);
    }
    EXPECT_EQ(aesgcm::open(key, QByteArray(27, 'x')), std::nullopt) << "shorter than nonce and tag";
    EXPECT_THROW(aesgcm::seal(QByteArray(16, 'k'), "x"), CryptoError);
}

TEST(Sha256Hasher, PiecesGiveTheDigestOfTheWhole)
{
    const QByteArray data = QByteArray("abc").repeated(10000);
    Sha256Hasher hasher;
    // 30000 bytes go in as seven pieces of 4093 and one of 1349, as mid() stops at the end of the
    // data. 4093 is no multiple of SHA-256's 64-byte block, so pieces end inside blocks.
    for (qsizetype at = 0; at < data.size(); at += 4093)
        hasher.add(data.mid(at, 4093));
    EXPECT_EQ(hasher.finish(), sha256(data));
    // finish() also resets the hasher: with nothing added since, the second digest is that of
    // empty input.
    EXPECT_EQ(hasher.finish(), sha256(QByteArray()));
}

TEST(Ed25519, VerifiesOnlyTheSignedMessageUnderItsOwnKey)
{
    const auto pair = ed25519::generateKeyPair();
    const auto other = ed25519::generateKeyPair();
    const QByteArray message = "{\"version\":\"1.1.0\"}";
    const QByteArray signature = ed25519::sign(pair.privateKey, message);
    EXPECT_TRUE(ed25519::verify(pair.publicKey, message, signature));
    EXPECT_FALSE(ed25519::verify(other.publicKey, message, signature));
    EXPECT_FALSE(ed25519::verify(pair.publicKey, message + " ", signature));
    QByteArray flipped = signature;
    flipped[5] = char(flipped[5] ^ 1);
    EXPECT_FALSE(ed25519::verify(pair.publicKey, message, flipped));
    // Ed25519 keys have 32 bytes and signatures 64; one byte short must give false, not an
    // exception or a read past the end.
    EXPECT_FALSE(ed25519::verify(pair.publicKey.left(31), message, signature));
    EXPECT_FALSE(ed25519::verify(pair.publicKey, message, signature.left(63)));
}
