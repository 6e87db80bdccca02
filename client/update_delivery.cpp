/*
 * Takes an offer through the rollout check and the failure policy, then gets its release into a
 * prepared job. The checks come first, so a refused offer costs no download. After them
 * deliverUpdate tries a matching delta and falls through to the full package when that fails,
 * unless the user cancelled. Only a failure of the full package is recorded for the back-off. One
 * reading of the clock serves the checks and that record, and the details are filled in along the
 * way, so they also explain a refusal.
 */
#include "client/update_delivery.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "client/update_check.h"
#include "release/manifest.h"
#include "trust/update_source.h"

#include <QFile>

namespace updater {
// The extern declarations in the header give these constants external linkage; a namespace-level
// const without them would be local to this source file.
const QString kFailedBefore = QStringLiteral("版本 %1 上次更新失败并已恢复旧版，不会自动再次安装。");
const QString kBackingOff = QStringLiteral("最近的更新尝试失败，%1 分钟后再试。");
const QString kRolloutWithheld = QStringLiteral("版本 %1 正在分批发布，本机暂未轮到。");

// The first match in the offer's order wins. It is returned as a copy, so it stays valid when the
// caller passes a temporary list, as deliverUpdate does.
std::optional<DeltaOffer> chooseDelta(const QList<DeltaOffer> &deltas,
                                      const QByteArray &installedManifestSha256) {
    for (const DeltaOffer &delta : deltas)
        if (delta.fromManifestSha256 == installedManifestSha256) return delta;
    return std::nullopt;
}

QLatin1StringView failureCodeName(DeliveryFailure failure) {
    // There is no default, so compilers can warn when a new enumerator lacks a name; the fallback
    // below serves only values outside the enum.
    switch (failure) {
    case DeliveryFailure::FailedBefore:
        return QLatin1StringView("failed-before");
    case DeliveryFailure::BackingOff:
        return QLatin1StringView("backing-off");
    case DeliveryFailure::InstallationInvalid:
        return QLatin1StringView("installation-invalid");
    case DeliveryFailure::DownloadFailed:
        return QLatin1StringView("download-failed");
    case DeliveryFailure::DownloadCancelled:
        return QLatin1StringView("download-cancelled");
    case DeliveryFailure::PreparationFailed:
        return QLatin1StringView("preparation-failed");
    case DeliveryFailure::RolloutWithheld:
        return QLatin1StringView("rollout-withheld");
    }
    return QLatin1StringView("unknown");
}

bool deliverUpdate(const Installation &installation, const UpdateOffer &offer, const HttpsOptions &options,
                   const DeliveryControl &control, qint64 applicationPid, PreparedJob &job,
                   DeliveryDetails *details, DeliveryFailure *failure, QString *message) {
    DeliveryDetails local;
    // Lets the rest write details without null checks. The reset clears what an earlier delivery
    // left in a reused struct.
    DeliveryDetails &out = details ? *details : local;
    out = {};
    // The code is written only on the failing paths; after a success the caller's variable keeps
    // its old value.
    const auto failWith = [&](DeliveryFailure code, const QString &reason) {
        if (failure) *failure = code;
        return fail(message, reason);
    };
    const QDateTime now = control.utcNow ? control.utcNow() : QDateTime::currentDateTimeUtc();

    // Stored before it is tested, so the caller can read it after a refusal. A withheld offer
    // returns here and leaves the judgement at its default.
    out.rollout = judgeRollout(installation, offer, now);
    if (out.rollout.withheld)
        return failWith(DeliveryFailure::RolloutWithheld, kRolloutWithheld.arg(offer.version));
    out.judgement = judgeOffer(installation, offer.manifestSha256, now);
    if (out.judgement.verdict == OfferVerdict::FailedBefore)
        return failWith(DeliveryFailure::FailedBefore, kFailedBefore.arg(offer.version));
    if (out.judgement.verdict == OfferVerdict::BackingOff) {
        // Rounds up to whole minutes: 61 seconds give 120 / 60 = 2, and 60 give 119 / 60 = 1. At 0
        // seconds the division gives 0, which the maximum below lifts to 1.
        const qint64 minutes = (now.secsTo(out.judgement.retryAfter) + 59) / 60;
        return failWith(DeliveryFailure::BackingOff, kBackingOff.arg(std::max<qint64>(minutes, 1)));
    }

    UpdateSource source;
    QString reason;
    if (!loadUpdateSource(installation.source, source, &reason))
        return failWith(DeliveryFailure::InstallationInvalid, reason);
    const QString updates = updatesDirectory(installation);
    // Tags the caller's progress callback with the artefact. The artefact is captured by value
    // because this parameter is gone once the lambda returns, while control lives as long as the
    // delivery.
    const auto downloadControl = [&](DeliveredBy artefact) {
        DownloadControl forArtefact;
        forArtefact.cancelled = control.cancelled;
        if (control.progress)
            forArtefact.progress = [&control, artefact](qint64 bytes, qint64 total, qint64 rate) {
                control.progress(artefact, bytes, total, rate);
            };
        return forArtefact;
    };
    // Asked again after a failed download to tell a cancellation from a real failure, so the
    // callback has to keep returning true once it has done so.
    const auto cancelled = [&] { return control.cancelled && control.cancelled(); };
    // A failure that the back-off counts; a record that cannot be saved costs only an early retry.
    const auto countFailure = [&](AttemptStage stage, const QString &sentence) {
        (void)recordAttemptFailure(installation, offer.manifestSha256, stage, sentence, now);
    };

    // A delta applies only to a release proven installed; without one, no delta is chosen.
    VerifiedManifest installed;
    const QByteArray installedDigest =
        readInstalledManifest(installation.installRoot, installed) ? installed.sha256Hex() : QByteArray();
    if (const std::optional<DeltaOffer> delta = chooseDelta(offeredDeltas(offer.payload), installedDigest)) {
        QString deltaPath;
        if (!downloadPackage(DownloadTarget::delta(*delta), source.allowedHosts, updates, options,
                             downloadControl(DeliveredBy::Delta), deltaPath, &out.deltaFailure)) {
            // Without this return a cancelled delta would go straight on to downloading the full
            // package. Other delta failures do fall through, and are not counted.
            if (cancelled()) return failWith(DeliveryFailure::DownloadCancelled, out.deltaFailure);
        } else if (prepareUpdateJobFromDelta(installation, offer, *delta, deltaPath, applicationPid, job,
                                             nullptr, &out.deltaFailure)) {
            out.how = DeliveredBy::Delta;
            return true;
        } else {
            // A delta that downloaded whole but did not stage will never stage: it goes, and the full
            // package is used.
            (void)QFile::remove(deltaPath);
        }
    }

    QString packagePath;
    if (!downloadPackage(DownloadTarget::package(offer), source.allowedHosts, updates, options,
                         downloadControl(DeliveredBy::FullPackage), packagePath, &reason)) {
        if (cancelled()) return failWith(DeliveryFailure::DownloadCancelled, reason);
        countFailure(AttemptStage::Download, reason);
        return failWith(DeliveryFailure::DownloadFailed, reason);
    }
    // The value reported should the preparation fail without setting a reason of its own.
    PreparationFailure preparation = PreparationFailure::StagingFailed;
    if (!prepareUpdateJob(installation, offer, packagePath, applicationPid, job, &preparation, &reason)) {
        out.preparationFailure = preparation;
        countFailure(AttemptStage::Staging, reason);
        return failWith(DeliveryFailure::PreparationFailed, reason);
    }
    // An earlier delta failure stays in the details, so a caller can see why the package was used.
    out.how = DeliveredBy::FullPackage;
    return true;
}

} // namespace updater
