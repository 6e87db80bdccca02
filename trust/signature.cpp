#include "trust/signature.h"

#include "base/platform.h"
#include "trust/public_key.h"

#include <span>

namespace updater {

namespace {

std::span<const std::uint8_t> bytesOf(QByteArrayView bytes) {
    return {reinterpret_cast<const std::uint8_t *>(bytes.data()), static_cast<std::size_t>(bytes.size())};
}

} // namespace

QByteArray publicKeyBlob() {
    const QByteArrayView text = embeddedPublicKeyBase64();
    return QByteArray::fromBase64(QByteArray::fromRawData(text.data(), text.size()));
}

bool verifySignature(const QByteArray &payload, const QByteArray &signature) {
    return verifySignatureWithKey(publicKeyBlob(), payload, signature);
}

bool verifySignatureWithKey(const QByteArray &key, const QByteArray &payload, const QByteArray &signature) {
    // The bounds come first so that oversized or malformed input costs nothing.
    if (payload.isEmpty() || payload.size() > kMaxSignedPayloadSize || signature.size() != kSignatureSize)
        return false;

    // The prefix and the payload are fed one after the other: the signed text is never built as a copy.
    platform::Sha256 hash;
    hash.update(kReleaseSignaturePrefix.data(), static_cast<std::size_t>(kReleaseSignaturePrefix.size()));
    hash.update(payload.constData(), static_cast<std::size_t>(payload.size()));
    const auto digest = hash.finish();
    return platform::verifyEcdsaP256(digest, bytesOf(key), bytesOf(signature));
}

} // namespace updater
