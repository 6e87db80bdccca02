#include "trust/trust_anchor.h"

#include "trust/public_key.h"
#include "trust/signature.h"

namespace updater {

namespace {

QByteArray decoded(QByteArrayView base64) {
    return QByteArray::fromBase64(QByteArray::fromRawData(base64.data(), base64.size()));
}

} // namespace

TrustAnchor embeddedTrustAnchor() {
    return {decoded(embeddedPublicKeyBase64()), decoded(embeddedPredecessorPublicKeyBase64())};
}

bool verifyReleaseSignature(const TrustAnchor &anchor, ReleasePurpose release, const QByteArray &payload,
                            const QByteArray &signature) {
    if (verifySignatureWithKey(anchor.trusted, payload, signature)) return true;
    return release == ReleasePurpose::Installed && !anchor.predecessor.isEmpty() &&
           verifySignatureWithKey(anchor.predecessor, payload, signature);
}

} // namespace updater
