// verifyOffer on fuzzed payload bytes that the target signs with the test key and wraps in an envelope
// the publisher's way, so that every rule behind the signature is reached. Such an envelope must never
// be refused for its signature (only for its size, when the payload makes it too large).

#include "fuzz/fuzz_support.h"
#include "fuzz/trust_checks.h"
#include "publish/offer_writer.h"
#include "trust/offer.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace updater;
    using namespace updater::fuzz;
    const QByteArray payload(reinterpret_cast<const char *>(data), qsizetype(size));
    QByteArray envelope;
    QString signingMessage;
    require(signOfferPayload(payload, testKey(), envelope, &signingMessage), "the test key cannot sign",
            signingMessage);

    const OfferOutcome outcome = verifyOfferChecked(envelope);
    if (!outcome.accepted && envelope.size() <= kMaxEnvelopeSize)
        require(outcome.message != kOfferSignatureInvalid,
                "a payload signed with the embedded key was refused for its signature");
    if (outcome.accepted)
        require(outcome.offer.payload == QJsonDocument::fromJson(payload).object(),
                "the offer's payload is not the signed one");
    return 0;
}
