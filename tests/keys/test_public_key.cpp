// TEST KEY. This is the public half of tests/keys/test-only-release-key.pem, a key pair made for the tests
// and the demo and committed on purpose. It is linked only into the tests, the demo and the
// "orvane-updater-testkey" build of the helper; the shipped helper is built with the publisher's key.
#include "trust/public_key.h"
#include "trust/public_key_marker.h"

namespace updater {

extern const char kMarkedPublicKey[];
const char kMarkedPublicKey[] = ORVANE_MARKED_PUBLIC_KEY(
    "RUNTMSAAAABQ82vXuPUNDXvV2tr33DBw1HYP/oBW3HDRoL9c5oSmGJvl97WaRu1+dZK9Id4SYfuBnKnLfXE7SXfWxOIFDp++");

QByteArrayView embeddedPublicKeyBase64()
{
    return markedPublicKeyBase64(kMarkedPublicKey);
}

// The test builds rotate from no key.
QByteArrayView embeddedPredecessorPublicKeyBase64()
{
    return {};
}

} // namespace updater
