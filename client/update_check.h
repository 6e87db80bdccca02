#pragma once
// Asking the update feed whether a newer release exists: the signed envelope is fetched from the update
// source's feed address under the HTTPS rules (client/https_fetch.h), proven with verifyOffer against the
// source's allowed hosts, and compared with the release installed now. Only an offer with a higher build
// and a higher version than the installed release's signed manifest is an update; anything else is "no
// update", never an error.

#include "client/https_fetch.h"
#include "client/installation.h"
#include "release/manifest.h"
#include "trust/offer.h"
#include "trust/update_source.h"

#include <QLatin1StringView>
#include <QString>

#include <functional>

namespace updater {

extern const QString kCheckCancelled; // the caller's cancel hook ended the check

// Why a check failed. The network's reasons come first, with FetchFailure's values and names; then the
// check's own. failureCodeName gives each its stable name.
enum class CheckFailure {
    AddressRefused = int(FetchFailure::AddressRefused),
    RedirectRefused = int(FetchFailure::RedirectRefused),
    TooManyRedirects = int(FetchFailure::TooManyRedirects),
    Unreachable = int(FetchFailure::Unreachable),
    ConnectionReset = int(FetchFailure::ConnectionReset),
    TlsVersion = int(FetchFailure::TlsVersion),
    Certificate = int(FetchFailure::Certificate),
    HostName = int(FetchFailure::HostName),
    Stalled = int(FetchFailure::Stalled),
    TotalTime = int(FetchFailure::TotalTime),
    HeaderTooLarge = int(FetchFailure::HeaderTooLarge),
    EncodingRefused = int(FetchFailure::EncodingRefused),
    BadResponse = int(FetchFailure::BadResponse),
    BadStatus = int(FetchFailure::BadStatus),
    RangeNotSatisfiable = int(FetchFailure::RangeNotSatisfiable),
    Cancelled = kFetchFailureCount,                  // "cancelled"
    OfferTooLarge,              // "offer-too-large": the feed exceeds the envelope cap
    OfferSignatureInvalid,      // "offer-signature-invalid"
    OfferIncompatible,          // "offer-incompatible": product, channel, platform, protocol, version or size
    OfferExpired,               // "offer-expired": expired, not yet issued, or the clock is wrong
    OfferDownloadInvalid,       // "offer-download-invalid": an address, digest or the notes refused
    OfferTermsInvalid,          // "offer-terms-invalid": the rollout share, "critical" or "minimumVersion"
};
QLatin1StringView failureCodeName(CheckFailure failure);

struct UpdateCheck {
    // true: offer describes a newer release than the installed one, and (when the check knew the
    // installation) this installation is inside the offer's rollout share now
    bool available = false;
    // The offer is newer but not for this installation yet: outside its rollout share, or halted (share
    // 0). Judged only by the check that is given the installation; deliverUpdate refuses such an offer.
    bool withheldByRollout = false;
    int rolloutShare = kRolloutScale; // the share now, in hundredths of a percent (the whole when judged not)
    UpdateOffer offer; // the verified offer (also when it is not newer); its critical and minimumVersion
                       // terms are the application's to act on
};

// The signed manifest of the release in installRoot ("release-manifest.json" with its signature), proven
// against the embedded key, or as an installed release under the predecessor key of a rotation
// (trust/trust_anchor.h). Only the pair is read; the files are not hashed here.
[[nodiscard]] bool readInstalledManifest(const QString &installRoot, VerifiedManifest &manifest,
                                         QString *message = nullptr);

// Fetches the envelope from source.feedUrl (at most the envelope cap), verifies it and compares it with
// installed. True when the question was answered (result.available tells the answer); false with the
// sentence of the fetch or of verifyOffer otherwise. result is assigned only on true.
[[nodiscard]] bool checkForUpdate(const UpdateSource &source, const VerifiedManifest &installed,
                                  const HttpsOptions &options, UpdateCheck &result,
                                  QString *message = nullptr);

// The same with a cancel hook (optional; asked at least every 100 ms, true ends the check with
// kCheckCancelled) and the failure's code. The whole fetch is bounded by the envelope cap at the floor rate
// of options (see client/https_fetch.h).
[[nodiscard]] bool checkForUpdate(const UpdateSource &source, const VerifiedManifest &installed,
                                  const HttpsOptions &options, const std::function<bool()> &cancelled,
                                  UpdateCheck &result, CheckFailure *failure, QString *message = nullptr);

// The same for this installation at now (the system's UTC clock when utcNow is empty): its update source,
// its installed release's signed manifest, and its place in the offer's rollout (client/installation_id.h).
// A newer offer outside the share is not available and says withheldByRollout. An installation whose
// source or installed manifest cannot be read fails with that sentence and no code (failure unwritten:
// no CheckFailure names a fault of the installation itself).
[[nodiscard]] bool checkForUpdate(const Installation &installation, const HttpsOptions &options,
                                  const std::function<bool()> &cancelled, const UtcClock &utcNow,
                                  UpdateCheck &result, CheckFailure *failure, QString *message = nullptr);

} // namespace updater
