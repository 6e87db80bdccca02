// verifyOffer on a fuzzed envelope, against the fixed clock of the seeds. The seeds are envelopes the
// publisher signed with the test key, so mutations that keep the signature intact reach every rule of
// the payload; everything else must be refused with the signature's sentence or an earlier one.

#include "fuzz/fuzz_support.h"
#include "fuzz/trust_checks.h"
#include "trust/offer.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace updater;
    using namespace updater::fuzz;
    const QByteArray envelope(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList hosts = {QStringLiteral("downloads.example.com"),
                               QStringLiteral("updates.example.com")};
    const QDateTime now = fuzzNow();

    UpdateOffer offer = sentinelOffer();
    const UpdateOffer before = offer;
    QString message = untouchedMessage();
    const bool accepted = verifyOffer(
        envelope, hosts, [&] { return now; }, offer, &message);
    requireOfferOutcome(envelope, hosts, now, accepted, offer, before, message);
    return 0;
}
