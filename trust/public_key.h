#pragma once
// The one public key the helper trusts, compiled in: 96 characters of standard Base64 of the 72-byte
// ECDSA P-256 key blob ("ECCPUBLICBLOB" layout). It is never read from a file, setting or environment.
//
// The core library leaves this function undefined. Every executable links exactly one definition: the
// shipped helper the publisher's key (trust/embedded_public_key.cpp.in, filled from the build setting
// ORVANE_RELEASE_PUBLIC_KEY), the tests, the demo and the test build of the helper the test key
// (tests/keys/test_public_key.cpp). Keeping it in its own translation unit lets both builds share every
// other object file.

#include <QByteArrayView>

namespace updater {

QByteArrayView embeddedPublicKeyBase64();

// The key the one before it, in the same form, or empty: set (build setting
// ORVANE_PREVIOUS_RELEASE_PUBLIC_KEY) only in a helper built for a key rotation, and taken only for the
// signature of a release already installed (trust/trust_anchor.h). Defined beside embeddedPublicKeyBase64.
QByteArrayView embeddedPredecessorPublicKeyBase64();

} // namespace updater
