#include "tests/support/test_key.h"

#include "trust/public_key_marker.h"

#include <gtest/gtest.h>

namespace updater::test {

QString sourcePath(const QString &relative) {
    return QStringLiteral(ORVANE_SOURCE_DIR) + QLatin1Char('/') + relative;
}

const SigningKey &testSigningKey() {
    // Loading, and the report of a failed load, happen once, during the first call; later calls
    // return the same object.
    static const SigningKey key = [] {
        SigningKey loaded;
        QString message;
        if (!SigningKey::load(sourcePath(QStringLiteral("tests/keys/test-only-release-key.pem")), loaded,
                              &message))
            ADD_FAILURE() << "test key: " << message.toStdString();
        return loaded;
    }();
    return key;
}

QByteArray signWithTestKey(QByteArrayView payload) {
    return testSigningKey().sign(payload);
}

QByteArray standInHelperTrusting(const QByteArray &publicKeyBase64, const QByteArray &predecessorBase64) {
    // Assembled at run time, so that the test program itself holds no second marked key.
    QByteArray helper = QByteArray("stand-in helper\n") + kPublicKeyMarkerBegin.toByteArray() + publicKeyBase64 +
                        kPublicKeyMarkerEnd.toByteArray() + QByteArray("\nmore of the program\n");
    // Without a predecessor the bytes hold no predecessor markers at all, rather than an empty
    // pair.
    if (!predecessorBase64.isEmpty())
        helper += kPredecessorKeyMarkerBegin.toByteArray() + predecessorBase64 +
                  kPredecessorKeyMarkerEnd.toByteArray() + QByteArray("\nthe rest\n");
    return helper;
}

// Its key comes from testSigningKey(), so it matches what signWithTestKey signs with.
QByteArray standInHelper() {
    return standInHelperTrusting(testSigningKey().publicKeyBase64());
}

} // namespace updater::test
