#pragma once
// Getting a verified offer's release into a prepared job the cheapest way that works: when the offer
// lists a delta made against the release installed now (its "from" digest is the SHA-256 of the installed
// "release-manifest.json"), the delta is downloaded and staged against the installed tree; when there is
// none, or downloading or staging it fails, the full package is downloaded and staged instead. Either way
// the job holds the same release, proven file by file against the offer's signed manifest.
//
// Before anything is fetched, an offer outside this installation's rollout share (client/installation_id.h)
// is refused as DeliveryFailure::RolloutWithheld; a halted offer (share 0) is refused for every
// installation. Then the policy (client/failed_releases.h) decides: a release that was installed
// and rolled back before is refused as "failed before" (DeliveryFailure::FailedBefore, with its record in
// DeliveryDetails) until the application calls allowRetry for it or another release is offered; a release
// whose last attempts failed is refused as "backing off" until DeliveryDetails::retryAfter. Each failed
// download or staging (not a cancelled download) counts towards that back-off.

#include "client/failed_releases.h"
#include "client/https_fetch.h"
#include "client/installation.h"
#include "client/installation_id.h"
#include "client/job_preparation.h"
#include "client/package_download.h"
#include "package/delta_offer.h"
#include "trust/offer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace updater {

// The sentences of the policy's refusals: %1 is the release's version; %1 is the whole minutes (at least
// one) until the next attempt.
extern const QString kFailedBefore;
extern const QString kBackingOff;
extern const QString kRolloutWithheld; // %1 is the release's version

// The delta among these whose "from" digest is installedManifestSha256, if any.
std::optional<DeltaOffer> chooseDelta(const QList<DeltaOffer> &deltas,
                                      const QByteArray &installedManifestSha256);

enum class DeliveredBy { Delta, FullPackage };

// Why a delivery failed, beside its sentence (stable names from failureCodeName).
enum class DeliveryFailure {
    FailedBefore,        // "failed-before": the release was rolled back before; allowRetry delivers it
    BackingOff,          // "backing-off": the last attempts failed; not before DeliveryDetails::retryAfter
    InstallationInvalid, // "installation-invalid": the installation's update source is not usable
    DownloadFailed,      // "download-failed": the package did not download (the sentence says why)
    DownloadCancelled,   // "download-cancelled": DeliveryControl::cancelled ended it; not counted
    PreparationFailed,   // "preparation-failed": the job could not be prepared (preparationFailure says why)
    RolloutWithheld,     // "rollout-withheld": the installation is outside the offer's rollout share now
};

QLatin1StringView failureCodeName(DeliveryFailure failure);

// What the caller sees while artefacts download: which one (the delta first, when there is one, then
// perhaps the package), its bytes so far, its whole size and the rate.
using DeliveryProgress =
    std::function<void(DeliveredBy artefact, qint64 bytes, qint64 total, qint64 bytesPerSecond)>;

struct DeliveryControl {
    DeliveryProgress progress;       // optional
    std::function<bool()> cancelled; // optional; true ends the download (partial file kept)
    UtcClock utcNow;                 // optional; the policy's clock, the system's UTC clock when empty
};

struct DeliveryDetails {
    DeliveredBy how = DeliveredBy::FullPackage; // on success
    // A delta was tried and the package used instead: the delta's sentence (download or staging).
    QString deltaFailure;
    OfferJudgement judgement; // the policy's verdict on the offer (FailedBefore / BackingOff details)
    RolloutJudgement rollout; // the installation's place in the offer's rollout
    std::optional<PreparationFailure> preparationFailure; // PreparationFailed: why
};

// Downloads (into updatesDirectory(installation)) and prepares the job for applicationPid, by delta when
// one fits and works, else by the full package. True with job filled; false with the code and the
// sentence of what stopped it (see above; for a failed download or preparation the full package's).
[[nodiscard]] bool deliverUpdate(const Installation &installation, const UpdateOffer &offer,
                                 const HttpsOptions &options, const DeliveryControl &control,
                                 qint64 applicationPid, PreparedJob &job, DeliveryDetails *details = nullptr,
                                 DeliveryFailure *failure = nullptr, QString *message = nullptr);

} // namespace updater
