// verifyOffer on a fuzzed envelope, against the fixed clock of the seeds. The seeds are envelopes the
// publisher signed with the test key, so mutations that keep the signature intact reach every rule of
// the payload; everything else must be refused with the signature's sentence or an earlier one.

#include "fuzz/trust_checks.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    updater::fuzz::verifyOfferChecked(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
