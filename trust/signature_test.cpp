/*
 * Exercises the signature verifier with signatures made under a test key, then changes the text,
 * the prefix, the signature or the key and expects a refusal. signWithTestKey puts the release
 * prefix in front of what it signs, whereas signWithoutPrefix covers just the bytes it is given,
 * which lets a test choose the whole signed text. The last test takes its signature from the
 * openssl tool instead, converted from DER to the raw form.
 */
#include "trust/signature.h"

#include "tests/support/posix_only.h"
#include "tests/support/printers.h"
#include "tests/support/test_key.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace updater {
namespace {

const QByteArray kPayload = QByteArrayLiteral("{\n    \"format\": \"orvane-release-v1\"\n}\n");

// Takes the array by value, so the caller's copy stays intact. XOR with 1 always changes the byte:
// "{" (0x7b) becomes "z" (0x7a). The index must lie inside the array.
QByteArray flipped(QByteArray bytes, qsizetype at) {
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

TEST(Signature, EmbeddedKeyIsTheTestKeysPublicHalf) {
    EXPECT_EQ(publicKeyBlob().size(), 72);
    EXPECT_EQ(publicKeyBlob(), test::testSigningKey().publicKeyBlob());
}

TEST(Signature, VerifiesTheReleasePrefixFollowedByThePayload) {
    const QByteArray signature = test::signWithTestKey(kPayload);
    ASSERT_EQ(signature.size(), 64);
    EXPECT_TRUE(verifySignature(kPayload, signature));
    // The signed text is exactly prefix + payload: the same signature does not cover the payload alone,
    // nor the payload with the prefix written into it a second time.
    EXPECT_FALSE(verifySignature(kReleaseSignaturePrefix.toByteArray() + kPayload, signature));
    EXPECT_FALSE(verifySignature(kPayload, test::testSigningKey().signWithoutPrefix(kPayload)));
    EXPECT_TRUE(verifySignature(kPayload,
                                test::testSigningKey().signWithoutPrefix("orvane-release-v1\n" + kPayload)));
}

TEST(Signature, PayloadSizeBounds) {
    // A signature over the prefix alone is a valid signature of the empty payload, and is still refused.
    EXPECT_FALSE(verifySignature(QByteArray(), test::signWithTestKey("")));

    // Written as a number, so a change to kMaxSignedPayloadSize in either direction fails this
    // test. The limit itself is still accepted; one byte more is not.
    const QByteArray largest(4194304, 'x');
    EXPECT_TRUE(verifySignature(largest, test::signWithTestKey(largest)));
    const QByteArray tooLarge(4194305, 'x');
    EXPECT_FALSE(verifySignature(tooLarge, test::signWithTestKey(tooLarge)));
}

TEST(Signature, OnlyTheRaw64ByteFormIsAccepted) {
    const QByteArray signature = test::signWithTestKey(kPayload);
    const QByteArray der = derSignatureFromRaw(signature);
    // An empty conversion result would be refused for its length alone, and the next check would
    // pass without having tried DER.
    ASSERT_FALSE(der.isEmpty());
    EXPECT_FALSE(verifySignature(kPayload, der)) << "DER form of a correct signature";
    EXPECT_FALSE(verifySignature(kPayload, signature.left(63)));
    EXPECT_FALSE(verifySignature(kPayload, signature + '\0'));
    EXPECT_FALSE(verifySignature(kPayload, QByteArray()));
    // Base64 of 64 bytes is 88 characters. Cut to 64, the text passes the length check and has to
    // be refused by the ECDSA check.
    EXPECT_FALSE(verifySignature(kPayload, signature.toBase64().left(64)));
}

TEST(Signature, AnyFlippedByteFails) {
    const QByteArray signature = test::signWithTestKey(kPayload);
    for (qsizetype at = 0; at < kPayload.size(); ++at)
        EXPECT_FALSE(verifySignature(flipped(kPayload, at), signature)) << "payload byte " << at;
    // The length stays 64, so every altered signature gets past the size check. Indexes 0 to 31
    // fall in r, 32 to 63 in s.
    for (qsizetype at = 0; at < signature.size(); ++at)
        EXPECT_FALSE(verifySignature(kPayload, flipped(signature, at)))
            << (at < 32 ? "r" : "s") << " byte " << at;
    const QByteArray prefix = kReleaseSignaturePrefix.toByteArray();
    for (qsizetype at = 0; at < prefix.size(); ++at) {
        const QByteArray other = test::testSigningKey().signWithoutPrefix(flipped(prefix, at) + kPayload);
        EXPECT_FALSE(verifySignature(kPayload, other)) << "prefix byte " << at;
    }
}

TEST(Signature, FeedSignaturesCarryBothPrefixes) {
    // The feed's own first line is part of the payload, so the release prefix still goes in front
    // of it. Signing feedText alone leaves out that outer prefix.
    const QByteArray feedText = QByteArrayLiteral("orvane-update-feed-v1\n") + kPayload;
    EXPECT_TRUE(verifySignature(feedText, test::signWithTestKey(feedText)));
    EXPECT_FALSE(verifySignature(feedText, test::testSigningKey().signWithoutPrefix(feedText)));
}

TEST(Signature, AnotherKeyFails) {
    const SigningKey other = SigningKey::generate();
    ASSERT_FALSE(other.isNull());
    const QByteArray signature = other.sign(kPayload);
    // Shows that the refusal below comes from the key and not from the length check.
    ASSERT_EQ(signature.size(), 64);
    EXPECT_FALSE(verifySignature(kPayload, signature));
}

// The signer and the verifier of this code base must not only agree with each other: a signature made by
// an independent implementation, the OpenSSL command-line tool, verifies too.
TEST(Signature, SignatureMadeByTheOpensslToolVerifies) {
    ORVANE_POSIX_ONLY("checked against the openssl command-line tool, which the Windows test machine lacks");
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString text = directory.filePath(QStringLiteral("signed-text"));
    const QString der = directory.filePath(QStringLiteral("signature.der"));
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // openssl signs the file's bytes as they are, so the prefix has to be written here.
    file.write("orvane-release-v1\n" + kPayload);
    // Closing flushes buffered data; otherwise openssl could read an incomplete file.
    file.close();

    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-sign"),
                   test::sourcePath(QStringLiteral("tests/keys/test-only-release-key.pem")),
                   QStringLiteral("-out"), der, text});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();

    QFile signatureFile(der);
    ASSERT_TRUE(signatureFile.open(QIODevice::ReadOnly));
    // DER integers vary in length, while the verifier takes r and s at exactly 32 bytes each.
    const QByteArray raw = rawSignatureFromDer(signatureFile.readAll());
    ASSERT_EQ(raw.size(), 64);
    EXPECT_TRUE(verifySignature(kPayload, raw));
    EXPECT_FALSE(verifySignature(flipped(kPayload, 0), raw));
}

} // namespace
} // namespace updater
