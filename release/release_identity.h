#pragma once
// What a release manifest says about its release besides the file list: "version", "build" and "channel".
// Read in one way wherever a release (installed, staged, packed or about to be signed) is set against a
// signed offer or against the installed release, so that "build" has one meaning everywhere.

#include "release/manifest.h"
#include "trust/offer.h"

#include <QString>
#include <QtGlobal>

namespace updater {

// ReleaseIdentity itself is declared in release/manifest.h, since a VerifiedManifest carries one.
// "version" and "channel" as text (empty when missing or not text). "build" is a JSON number truncated
// toward zero; anything else reads as 0, and a number beyond the signed 64-bit range saturates at that
// end, so that it never equals an offered build and no offer counts as newer than a build beyond the top.
ReleaseIdentity readReleaseIdentity(const ReleaseManifest &manifest);

// The offer names a release newer than this one: a higher build and a higher version (compareVersions).
bool offerIsNewer(const UpdateOffer &offer, const ReleaseIdentity &installed);

// Which part of a release differs from the one an offer names, in the order they are compared.
enum class OfferMismatch {
    None,
    Version, // the version text is not the offer's, byte for byte
    Channel, // the channel is not the one accepted channel
    Build,   // the build is not the offer's
};

// Compares the release with the one the offer names: same version text, the one accepted channel, same
// build. The first difference decides.
OfferMismatch offerMismatch(const ReleaseIdentity &release, const UpdateOffer &offer);

} // namespace updater
