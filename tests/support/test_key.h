#pragma once
// The committed test key (tests/keys/test-only-release-key.pem), whose public half every test program
// links as the embedded key: what it signs verifies in the tests and nowhere else.

#include "publish/signing.h"

#include <QByteArray>
#include <QString>

namespace updater::test {

// A path below the source tree, e.g. sourcePath("tests/keys/test-only-release-key.pem").
QString sourcePath(const QString &relative);

// The test private key, loaded once. A test that cannot load it fails.
const SigningKey &testSigningKey();

// The raw 64-byte signature of the release prefix followed by payload, made with the test key.
QByteArray signWithTestKey(QByteArrayView payload);

} // namespace updater::test
