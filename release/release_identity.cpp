/*
 * Reduces a manifest to version, build and channel, then compares that with an offer in two
 * independent ways: whether the offer is newer, and whether the release is exactly the one
 * offered.
 */
#include "release/release_identity.h"

#include "base/release_channel.h"
#include "trust/version.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace updater {

namespace {

qint64 buildNumber(const QJsonValue &value) {
    const double number = value.toDouble(); // 0 when the value is not a number
    // NaN would fail both range checks below and reach the cast, which is undefined for it.
    if (std::isnan(number)) return 0;
    // The bound is 2^63, one more than qint64 holds, hence >=; -2^63 itself fits, hence the strict
    // < below.
    if (number >= 9223372036854775808.0) return std::numeric_limits<qint64>::max();
    if (number < -9223372036854775808.0) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(number);
}

} // namespace

ReleaseIdentity readReleaseIdentity(const ReleaseManifest &manifest) {
    return {manifest.value(QLatin1StringView("version")).toString(),
            buildNumber(manifest.value(QLatin1StringView("build"))),
            manifest.value(QLatin1StringView("channel")).toString()};
}

bool offerIsNewer(const UpdateOffer &offer, const ReleaseIdentity &installed) {
    // Both must rise: a higher build with an equal version is not newer.
    return offer.build > installed.build && compareVersions(offer.version, installed.version) > 0;
}

OfferMismatch offerMismatch(const ReleaseIdentity &release, const UpdateOffer &offer) {
    if (release.version != offer.version) return OfferMismatch::Version;
    if (release.channel != releaseChannel) return OfferMismatch::Channel;
    if (release.build != offer.build) return OfferMismatch::Build;
    return OfferMismatch::None;
}

} // namespace updater
