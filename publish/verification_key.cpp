#include "publish/verification_key.h"

#include "trust/public_key.h"

namespace updater {

namespace {

// Written only on the tool's thread, around a call into the checks, which only read it; LoaderTrust scopes
// nest (the release verb runs the other verbs).
QByteArray &chosenKey() {
    static QByteArray key;
    return key;
}

} // namespace

LoaderTrust::LoaderTrust(const TrustAnchor &anchor) : held_(anchor.trusted.toBase64()), before_(chosenKey()) {
    chosenKey() = held_;
}

LoaderTrust::~LoaderTrust() {
    chosenKey() = before_;
}

bool LoaderTrust::holds() const {
    return !held_.isEmpty() && embeddedPublicKeyBase64() == QByteArrayView(held_);
}

bool loadersCanTrust(const TrustAnchor &anchor) {
    return LoaderTrust(anchor).holds();
}

QByteArrayView chosenPublicKeyBase64() {
    return chosenKey();
}

} // namespace updater
