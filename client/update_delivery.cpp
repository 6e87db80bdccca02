#include "client/update_delivery.h"

#include "base/digest.h"
#include "base/file_io.h"
#include "release/manifest.h"
#include "trust/offer.h"
#include "trust/update_source.h"

#include <QFile>
#include <QJsonDocument>

namespace updater {

std::optional<DeltaOffer> chooseDelta(const QList<DeltaOffer> &deltas,
                                      const QByteArray &installedManifestSha256) {
    for (const DeltaOffer &delta : deltas)
        if (delta.fromManifestSha256 == installedManifestSha256) return delta;
    return std::nullopt;
}

bool deliverUpdate(const Installation &installation, const UpdateOffer &offer, const HttpsOptions &options,
                   const DownloadControl &control, qint64 applicationPid, PreparedJob &job, DeliveredBy *how,
                   QString *message) {
    UpdateSource source;
    if (!loadUpdateSource(QJsonDocument(installation.source).toJson(), source, message)) return false;
    const QString updates = updatesDirectory(installation);

    const QByteArray installedDigest = sha256Hex(readFileLimited(
        installation.installRoot + QLatin1Char('/') + kReleaseManifestFileName, kRecordSizeCap));
    if (const std::optional<DeltaOffer> delta = chooseDelta(offeredDeltas(offer.payload), installedDigest)) {
        // The delta downloads like a package of its own size and digest, from its own address.
        UpdateOffer deltaDownload = offer;
        deltaDownload.downloadUrl = delta->url;
        deltaDownload.mirrorUrls.clear(); // the offer's mirrors serve the package, not the delta
        deltaDownload.sizeBytes = delta->sizeBytes;
        deltaDownload.sha256 = delta->sha256;
        QString deltaPath;
        const bool downloaded =
            downloadPackage(deltaDownload, source.allowedHosts, updates, options, control, deltaPath);
        if (downloaded &&
            prepareUpdateJobFromDelta(installation, offer, *delta, deltaPath, applicationPid, job)) {
            if (how) *how = DeliveredBy::Delta;
            return true;
        }
        // A delta that downloaded whole but did not stage will never stage: it goes, and the full
        // package is used.
        if (downloaded) (void)QFile::remove(deltaPath);
    }

    QString packagePath;
    if (!downloadPackage(offer, source.allowedHosts, updates, options, control, packagePath, message) ||
        !prepareUpdateJob(installation, offer, packagePath, applicationPid, job, message))
        return false;
    if (how) *how = DeliveredBy::FullPackage;
    return true;
}

} // namespace updater
