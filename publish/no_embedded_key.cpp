// The publisher's tool embeds no key: every check it runs takes the trust anchor that the verb chose from
// its options (the publisher's own key, or a public key given to verify with). Nothing in the tool may
// fall back on a compiled-in key, so the embedded one is empty and trusts nothing.
// Linked into orvane-publish only; nothing that a client runs ever links it.
#include "trust/public_key.h"

namespace updater {

QByteArrayView embeddedPublicKeyBase64() {
    return {};
}

QByteArrayView embeddedPredecessorPublicKeyBase64() {
    return {};
}

} // namespace updater
