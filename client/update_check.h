#pragma once
// Asking the update feed whether a newer release exists: the signed envelope is fetched from the update
// source's feed address under the HTTPS rules (client/https_fetch.h), proven with verifyOffer against the
// source's allowed hosts, and compared with the release installed now. Only an offer with a higher build
// and a higher version than the installed release's signed manifest is an update; anything else is "no
// update", never an error.

#include "client/https_fetch.h"
#include "release/manifest.h"
#include "trust/offer.h"
#include "trust/update_source.h"

#include <QString>

namespace updater {

struct UpdateCheck {
    bool available = false; // true: offer describes a newer release than the installed one
    UpdateOffer offer;      // the verified offer (also when it is not newer)
};

// The signed manifest of the release in installRoot ("release-manifest.json" with its signature), proven
// against the embedded key. Only the pair is read; the files are not hashed here.
[[nodiscard]] bool readInstalledManifest(const QString &installRoot, ReleaseManifest &manifest,
                                         QString *message = nullptr);

// Fetches the envelope from source.feedUrl (at most the envelope cap), verifies it and compares it with
// installed. True when the question was answered (result.available tells the answer); false with the
// sentence of the fetch or of verifyOffer otherwise. result is assigned only on true.
[[nodiscard]] bool checkForUpdate(const UpdateSource &source, const ReleaseManifest &installed,
                                  const HttpsOptions &options, UpdateCheck &result,
                                  QString *message = nullptr);

} // namespace updater
