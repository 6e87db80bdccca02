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

// The bytes of a stand-in "orvane-updater.exe" that trusts the key with these 96 Base64 characters: the
// key between the markers a built helper holds it in (trust/public_key_marker.h), amid other bytes.
// With a predecessor, the helper of a key rotation: that key too, between the predecessor's markers.
QByteArray standInHelperTrusting(const QByteArray &publicKeyBase64, const QByteArray &predecessorBase64 = {});

// The same for the test key: what a tree's helper must trust for the test key to sign the tree.
QByteArray standInHelper();

} // namespace updater::test
