#include "publish/signing.h"

#include "base/digest.h"
#include "base/platform.h"
#include "tests/support/posix_only.h"
#include "tests/support/printers.h"
#include "tests/support/test_key.h"
#include "trust/signature.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace updater {
namespace {

std::span<const std::uint8_t> bytesOf(const QByteArray &bytes) {
    return {reinterpret_cast<const std::uint8_t *>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
}

// Verifies with the platform primitive directly, so that keys other than the embedded one can be checked.
bool verifiesUnder(const SigningKey &key, const QByteArray &payload, const QByteArray &signature) {
    const QByteArray digest = sha256(kReleaseSignaturePrefix.toByteArray() + payload);
    return platform::verifyEcdsaP256(bytesOf(digest), bytesOf(key.publicKeyBlob()), bytesOf(signature));
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Runs the OpenSSL command-line tool; standard output on success, a test failure otherwise.
QByteArray runOpenssl(const QStringList &arguments) {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        ADD_FAILURE() << "openssl " << arguments.join(QLatin1Char(' ')).toStdString() << ": "
                      << openssl.readAllStandardError().toStdString();
    return openssl.readAllStandardOutput();
}

TEST(SigningKey, PublicKeyBlobLayout) {
    const SigningKey key = SigningKey::generate();
    ASSERT_FALSE(key.isNull());
    const QByteArray blob = key.publicKeyBlob();
    ASSERT_EQ(blob.size(), 72);
    EXPECT_EQ(blob.left(8), QByteArray("ECS1\x20\0\0\0", 8));
    EXPECT_EQ(key.publicKeyBase64().size(), 96);
    EXPECT_EQ(QByteArray::fromBase64(key.publicKeyBase64()), blob);
}

TEST(SigningKey, TestKeyMatchesTheCommittedPublicKey) {
    const QByteArray committed =
        readAll(test::sourcePath(QStringLiteral("tests/keys/test-only-release-key.pub.b64")));
    EXPECT_EQ(test::testSigningKey().publicKeyBase64(), committed.trimmed());
}

TEST(SigningKey, SignaturesVerifyUnderTheirOwnKeyOnly) {
    const SigningKey key = SigningKey::generate();
    const SigningKey other = SigningKey::generate();
    const QByteArray payload = QByteArrayLiteral("payload");
    const QByteArray signature = key.sign(payload);
    ASSERT_EQ(signature.size(), 64);
    EXPECT_TRUE(verifiesUnder(key, payload, signature));
    EXPECT_FALSE(verifiesUnder(other, payload, signature));
    EXPECT_FALSE(verifiesUnder(key, payload, key.signWithoutPrefix(payload)));
}

TEST(SigningKey, PemRoundTripKeepsTheKey) {
    const SigningKey key = SigningKey::generate();
    SigningKey loaded;
    QString message;
    ASSERT_TRUE(SigningKey::fromPem(key.privateKeyPem(), loaded, &message)) << message.toStdString();
    EXPECT_EQ(loaded.publicKeyBlob(), key.publicKeyBlob());
    EXPECT_TRUE(verifiesUnder(key, "x", loaded.sign("x")));
}

TEST(SigningKey, SavedKeysAreOwnerOnlyAndNeverReplaced) {
    QTemporaryDir directory;
    const QString privatePath = directory.filePath(QStringLiteral("release.pem"));
    const QString publicPath = directory.filePath(QStringLiteral("release.pub.b64"));
    const SigningKey key = SigningKey::generate();
    QString message;
    ASSERT_TRUE(savePrivateKey(key, privatePath, &message)) << message.toStdString();
    ASSERT_TRUE(savePublicKey(key, publicPath, &message)) << message.toStdString();

#ifndef _WIN32 // Windows files have no mode bits; the key file lives in the publisher's own profile there.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(privatePath).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(readAll(publicPath), key.publicKeyBase64());

    const QByteArray saved = readAll(privatePath);
    EXPECT_FALSE(savePrivateKey(SigningKey::generate(), privatePath, &message));
    EXPECT_EQ(message, kKeyFileExists);
    EXPECT_EQ(readAll(privatePath), saved);

    SigningKey loaded;
    ASSERT_TRUE(SigningKey::load(privatePath, loaded, &message)) << message.toStdString();
    EXPECT_EQ(loaded.publicKeyBlob(), key.publicKeyBlob());
}

TEST(SigningKey, RefusesWhatIsNotAnUnencryptedP256PrivateKey) {
    ORVANE_POSIX_ONLY("checked against the openssl command-line tool, which the Windows test machine lacks");
    QTemporaryDir directory;
    const QString p256 = directory.filePath(QStringLiteral("p256.pem"));
    const QString p384 = directory.filePath(QStringLiteral("p384.pem"));
    const QString encrypted = directory.filePath(QStringLiteral("encrypted.pem"));
    writeFile(p256, SigningKey::generate().privateKeyPem());
    writeFile(p384, runOpenssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("EC"),
                                QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-384")}));
    writeFile(encrypted, runOpenssl({QStringLiteral("pkcs8"), QStringLiteral("-topk8"), QStringLiteral("-in"),
                                     p256, QStringLiteral("-passout"), QStringLiteral("pass:secret")}));
    const QByteArray publicOnly =
        runOpenssl({QStringLiteral("ec"), QStringLiteral("-in"), p256, QStringLiteral("-pubout")});

    const struct {
        const char *name;
        QByteArray pem;
        QString message;
    } cases[] = {
        {"empty", QByteArray(), kKeyNotPem},
        {"garbage", QByteArrayLiteral("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
         kKeyNotPem},
        {"public key only", publicOnly, kKeyNotPem},
        // Must fail without asking for a passphrase on the terminal.
        {"encrypted", readAll(encrypted), kKeyNotPem},
        {"P-384", readAll(p384), kKeyNotP256},
    };
    for (const auto &row : cases) {
        SigningKey key;
        QString message;
        EXPECT_FALSE(SigningKey::fromPem(row.pem, key, &message)) << row.name;
        EXPECT_EQ(message, row.message) << row.name;
        EXPECT_TRUE(key.isNull()) << row.name;
    }
    SigningKey key;
    QString message;
    EXPECT_FALSE(SigningKey::load(directory.filePath(QStringLiteral("missing.pem")), key, &message));
    EXPECT_EQ(message, kKeyUnreadable);
}

TEST(SignatureForms, DerConversion) {
    const QByteArray raw = test::signWithTestKey("text");
    const QByteArray der = derSignatureFromRaw(raw);
    ASSERT_GE(der.size(), 8);
    EXPECT_EQ(rawSignatureFromDer(der), raw);
    EXPECT_TRUE(rawSignatureFromDer(der + '\0').isEmpty()) << "trailing byte";
    EXPECT_TRUE(rawSignatureFromDer(der.chopped(1)).isEmpty()) << "truncated";
    EXPECT_TRUE(rawSignatureFromDer(raw).isEmpty()) << "raw is not DER";
    EXPECT_TRUE(derSignatureFromRaw(raw.left(63)).isEmpty());

    // Small r and s are padded to their full 32 bytes.
    const QByteArray small = QByteArray(31, '\0') + '\x05' + QByteArray(31, '\0') + '\x07';
    EXPECT_EQ(rawSignatureFromDer(derSignatureFromRaw(small)), small);
}

// Our signatures verify under an independent verifier, the OpenSSL command-line tool.
TEST(SignatureForms, OpensslToolVerifiesOurSignature) {
    ORVANE_POSIX_ONLY("checked against the openssl command-line tool, which the Windows test machine lacks");
    QTemporaryDir directory;
    const QString keyPath = test::sourcePath(QStringLiteral("tests/keys/test-only-release-key.pem"));
    const QString publicPath = directory.filePath(QStringLiteral("public.pem"));
    const QString textPath = directory.filePath(QStringLiteral("text"));
    const QString signaturePath = directory.filePath(QStringLiteral("signature.der"));
    writeFile(publicPath,
              runOpenssl({QStringLiteral("ec"), QStringLiteral("-in"), keyPath, QStringLiteral("-pubout")}));
    const QByteArray payload = QByteArrayLiteral("{\"edition\": \"player\"}\n");
    writeFile(textPath, "orvane-release-v1\n" + payload);
    writeFile(signaturePath, derSignatureFromRaw(test::signWithTestKey(payload)));

    const QByteArray output =
        runOpenssl({QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-verify"), publicPath,
                    QStringLiteral("-signature"), signaturePath, textPath});
    EXPECT_EQ(output.trimmed(), "Verified OK");
}

} // namespace
} // namespace updater
