/*
 * Fixes how the three identity members are read from a manifest and in which order a release is
 * compared with an offer. The first two tests go through readReleaseIdentity with well-formed and
 * odd JSON values; the last builds ReleaseIdentity values directly, so a reading error cannot
 * disturb the comparison rows. offerIsNewer is not exercised here.
 */
#include "release/release_identity.h"

#include "base/release_channel.h"
#include "tests/support/printers.h"

#include <QJsonValue>

#include <limits>

#include <gtest/gtest.h>

namespace updater {
namespace {

// This is 2^63 - 1, which a double cannot hold exactly, so the rows compare the reading as an
// integer.
constexpr qint64 kLargest = std::numeric_limits<qint64>::max();
constexpr qint64 kSmallest = std::numeric_limits<qint64>::min();

struct BuildCase {
    const char *name;
    QJsonValue build; // Undefined: the member is missing
    qint64 reads;
};

TEST(ReleaseIdentity, BuildHasOneReading) {
    // -2.5 separates truncation from rounding down, which would give -3. The row for -2^63 and the
    // one for -1e300 expect the same number, but the first is converted and the second is clamped.
    const BuildCase cases[] = {
        {.name = "integer", .build = 210, .reads = 210},
        {.name = "fraction truncated toward zero", .build = 210.9, .reads = 210},
        {.name = "negative fraction truncated toward zero", .build = -2.5, .reads = -2},
        {.name = "missing", .build = QJsonValue(QJsonValue::Undefined), .reads = 0},
        {.name = "text", .build = QStringLiteral("210"), .reads = 0},
        {.name = "true", .build = true, .reads = 0},
        {.name = "null", .build = QJsonValue(QJsonValue::Null), .reads = 0},
        {.name = "2^63 saturates", .build = 9223372036854775808.0, .reads = kLargest},
        {.name = "1e300 saturates", .build = 1e300, .reads = kLargest},
        {.name = "-2^63 is in range", .build = -9223372036854775808.0, .reads = kSmallest},
        {.name = "-1e300 saturates", .build = -1e300, .reads = kSmallest},
    };
    for (const BuildCase &c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseManifest manifest{{QStringLiteral("version"), QStringLiteral("2.1.0")},
                                 {QStringLiteral("channel"), QString(releaseChannel)}};
        // The undefined row leaves the key out, which keeps it distinct from the row that stores
        // an explicit null.
        if (!c.build.isUndefined()) manifest.insert(QStringLiteral("build"), c.build);
        const ReleaseIdentity read = readReleaseIdentity(manifest);
        EXPECT_EQ(read.build, c.reads);
        // A build that cannot be used must not disturb the other two members.
        EXPECT_EQ(read.version, QStringLiteral("2.1.0"));
        EXPECT_EQ(read.channel, QString(releaseChannel));
    }
}

// Numbers are not turned into text: 2.1 does not become "2.1" but an empty version, which then
// differs from any offer that names one.
TEST(ReleaseIdentity, VersionAndChannelAreTextOrEmpty) {
    const ReleaseIdentity read = readReleaseIdentity(
        ReleaseManifest{{QStringLiteral("version"), 2.1}, {QStringLiteral("channel"), 7}});
    EXPECT_EQ(read.version, QString());
    EXPECT_EQ(read.channel, QString());
}

struct OfferCase {
    const char *name;
    ReleaseIdentity release;
    OfferMismatch mismatch;
};

TEST(ReleaseIdentity, IsTheOfferedReleaseOnlyWhenAllThreeMatch) {
    UpdateOffer offer;
    offer.version = QStringLiteral("2.1.0");
    offer.build = 210;
    // The accepted channel is a constant, not taken from the offer, so only version and build are
    // set above.
    const QString channel(releaseChannel);
    // The last two rows differ in several members at once and so fix the order version, channel,
    // build. The upper-case row needs a releaseChannel with at least one lower-case letter;
    // otherwise toUpper changes nothing and the row fails.
    const OfferCase cases[] = {
        {.name = "same", .release = {QStringLiteral("2.1.0"), 210, channel}, .mismatch = OfferMismatch::None},
        {.name = "other version",
         .release = {QStringLiteral("2.1.1"), 210, channel},
         .mismatch = OfferMismatch::Version},
        {.name = "version text differs, value equal",
         .release = {QStringLiteral("2.1.00"), 210, channel},
         .mismatch = OfferMismatch::Version},
        {.name = "other build",
         .release = {QStringLiteral("2.1.0"), 211, channel},
         .mismatch = OfferMismatch::Build},
        {.name = "saturated build",
         .release = {QStringLiteral("2.1.0"), kLargest, channel},
         .mismatch = OfferMismatch::Build},
        {.name = "other channel",
         .release = {QStringLiteral("2.1.0"), 210, channel + u'x'},
         .mismatch = OfferMismatch::Channel},
        {.name = "channel in other case",
         .release = {QStringLiteral("2.1.0"), 210, channel.toUpper()},
         .mismatch = OfferMismatch::Channel},
        {.name = "version decides before channel and build",
         .release = {QStringLiteral("2.1.1"), 211, QString()},
         .mismatch = OfferMismatch::Version},
        {.name = "channel decides before build",
         .release = {QStringLiteral("2.1.0"), 211, QString()},
         .mismatch = OfferMismatch::Channel},
    };
    for (const OfferCase &c : cases) {
        // Names the row in any failure until this pass of the loop ends.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offerMismatch(c.release, offer), c.mismatch);
    }
}

} // namespace
} // namespace updater
