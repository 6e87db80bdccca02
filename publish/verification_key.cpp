#include "publish/verification_key.h"

#include "trust/public_key.h"

namespace updater {

namespace {

// Set once by the tool before it runs any check, read by every check after; the tool has one thread.
QByteArray &chosenKey() {
    static QByteArray key;
    return key;
}

} // namespace

bool trustForVerification(const QByteArray &publicKeyBase64) {
    chosenKey() = publicKeyBase64;
    return embeddedPublicKeyBase64() == QByteArrayView(publicKeyBase64);
}

QByteArrayView chosenPublicKeyBase64() {
    return chosenKey();
}

} // namespace updater
