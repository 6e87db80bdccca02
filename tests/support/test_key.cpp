/*
 * Finds the test key in the source tree, loads it on first use and signs payloads with it.
 */
#include "tests/support/test_key.h"

#include <gtest/gtest.h>

namespace updater::test {

QString sourcePath(const QString &relative) {
    return QStringLiteral(ORVANE_SOURCE_DIR) + QLatin1Char('/') + relative;
}

const SigningKey &testSigningKey() {
    // Initialised once: a failed load is reported to the first caller, and later callers get the
    // same object without another report.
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

} // namespace updater::test
