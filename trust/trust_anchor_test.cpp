#include "trust/trust_anchor.h"

#include "tests/support/test_key.h"
#include "trust/signature.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

const QByteArray kPayload = QByteArrayLiteral("{\n    \"format\": \"orvane-release-v1\"\n}\n");

const SigningKey &rotationKey() {
    static const SigningKey key = [] {
        SigningKey loaded;
        EXPECT_TRUE(SigningKey::load(test::sourcePath(QStringLiteral("tests/keys/test-only-rotation-key.pem")),
                                     loaded));
        return loaded;
    }();
    return key;
}

// A third key, neither trusted nor predecessor.
const SigningKey &otherKey() {
    static const SigningKey key = SigningKey::generate();
    return key;
}

QByteArray signedWith(const SigningKey &key) {
    const QByteArray signature = key.sign(kPayload);
    EXPECT_EQ(signature.size(), kSignatureSize);
    return signature;
}

TEST(TrustAnchor, ThePredecessorSignsOnlyTheInstalledRelease) {
    // A rotation helper: it trusts the rotation key and carries the test key as the one before it.
    const TrustAnchor rotation{rotationKey().publicKeyBlob(), test::testSigningKey().publicKeyBlob()};
    const TrustAnchor single{rotationKey().publicKeyBlob(), {}};
    struct Row {
        const char *name;
        const TrustAnchor &anchor;
        const SigningKey &signer;
        bool newRelease;
        bool installedRelease;
    };
    const Row rows[] = {
        {"trusted key", rotation, rotationKey(), true, true},
        {"predecessor", rotation, test::testSigningKey(), false, true},
        {"another key", rotation, otherKey(), false, false},
        {"trusted key, no predecessor", single, rotationKey(), true, true},
        {"the old key, no predecessor", single, test::testSigningKey(), false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray signature = signedWith(row.signer);
        EXPECT_EQ(verifyReleaseSignature(row.anchor, ReleasePurpose::New, kPayload, signature), row.newRelease);
        EXPECT_EQ(verifyReleaseSignature(row.anchor, ReleasePurpose::Installed, kPayload, signature),
                  row.installedRelease);
        // The signed text is the payload exactly, whichever key made it.
        EXPECT_FALSE(verifyReleaseSignature(row.anchor, ReleasePurpose::Installed, kPayload + ' ', signature));
    }
}

TEST(TrustAnchor, TheTestBuildsCarryTheTestKeyAndNoPredecessor) {
    const TrustAnchor embedded = embeddedTrustAnchor();
    EXPECT_EQ(embedded.trusted, publicKeyBlob());
    EXPECT_TRUE(embedded.predecessor.isEmpty());
}

} // namespace
} // namespace updater
