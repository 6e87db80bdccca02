#pragma once
// Getting a verified offer's release into a prepared job the cheapest way that works: when the offer
// lists a delta made against the release installed now (its "from" digest is the SHA-256 of the installed
// "release-manifest.json"), the delta is downloaded and staged against the installed tree; when there is
// none, or downloading or staging it fails, the full package is downloaded and staged instead. Either way
// the job holds the same release, proven file by file against the offer's signed manifest.

#include "client/https_fetch.h"
#include "client/installation.h"
#include "client/job_preparation.h"
#include "client/package_download.h"
#include "package/delta_offer.h"

#include <QByteArray>
#include <QList>
#include <optional>

namespace updater {

struct UpdateOffer;

// The delta among these whose "from" digest is installedManifestSha256, if any.
std::optional<DeltaOffer> chooseDelta(const QList<DeltaOffer> &deltas,
                                      const QByteArray &installedManifestSha256);

enum class DeliveredBy { Delta, FullPackage };

// Downloads (into updatesDirectory(installation)) and prepares the job for applicationPid, by delta when
// one fits and works, else by the full package. True with job filled and how set; false with the sentence
// of the full package's download or preparation.
[[nodiscard]] bool deliverUpdate(const Installation &installation, const UpdateOffer &offer,
                                 const HttpsOptions &options, const DownloadControl &control,
                                 qint64 applicationPid, PreparedJob &job, DeliveredBy *how = nullptr,
                                 QString *message = nullptr);

} // namespace updater
