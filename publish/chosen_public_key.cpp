// The embedded key of the publisher's tool: whichever key the tool chose for this run
// (publish/verification_key.h), so that the helper's own checks verify the publisher's signatures.
// Linked into orvane-publish only; nothing that a client runs ever links it.
#include "publish/verification_key.h"
#include "trust/public_key.h"

namespace updater {

QByteArrayView embeddedPublicKeyBase64() {
    return chosenPublicKeyBase64();
}

// The tool proves its own signatures: no release it checks is taken under a key before the chosen one.
QByteArrayView embeddedPredecessorPublicKeyBase64() {
    return {};
}

} // namespace updater
