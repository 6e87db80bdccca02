#pragma once
// Preparing an update job and handing it to the helper: everything the helper relies on the application
// for before it runs.
//
// prepareUpdateJob makes P/"Orvane更新恢复"/<token> with
//     ready/                      the new release, unpacked and proven by stagePackage (or stageDelta)
//     helper/orvane-updater.exe   a copy of the installed helper (proven against the installed manifest);
//                                 the install runs from it, since on Windows the install root cannot be
//                                 renamed while a program in it runs, and it is the job's recovery helper
//     job.json                    the record with the phase "prepared"
// while it holds the job's lock, so that no clean-up touches a job being prepared. The package is staged
// into the private sibling ".ready-staging" and renamed to "ready" only when complete, and "job.json" is
// written last and atomically: a job directory without a record is an interrupted preparation, which the
// next preparation or clean-up removes whole. A failed preparation removes its own job directory. Before
// anything is created, the recovery directory's volume must have room for the release's unpacked size
// (client/disk_space.h), and a rolled-back job that the last rollback kept for diagnosis goes: this is the
// next attempt.
//
// startInstallHelper then starts the helper copy with "--install" and the record. From that moment the
// application must end within kApplicationExitLimitMs and leave no other process running from the
// install root: the helper waits that long for it and otherwise cancels the update.

#include "client/installation.h"
#include "package/delta_offer.h"

#include <QLatin1StringView>
#include <QString>

namespace updater {

// The installed helper does not match the installed release's signed manifest, so it cannot be copied
// into a job.
extern const QString kInstalledHelperInvalid;

struct UpdateOffer;

// How long the helper waits for the application to end after the hand-over.
inline constexpr int kApplicationExitLimitMs = 60000;

// Why a preparation failed, beside its sentence (stable names from failureCodeName).
enum class PreparationFailure {
    InstallationInvalid, // "installation-invalid": the install root, the update source or the installed
                         // release (its signed manifest) is not usable
    OfferInvalid,        // "offer-invalid": the offer does not verify (again) against the update source
    HelperInvalid,       // "helper-invalid": the installed helper does not match the installed manifest
    DiskFull,            // "disk-full": the volume of the recovery directory cannot hold the staged release
    JobNotCreated,       // "job-not-created": the job directory, its lock, "helper/" or "job.json" failed
    StagingFailed,       // "staging-failed": the package or delta did not stage (damaged, not the offer's)
};

// Why a hand-over failed.
enum class HandOverFailure {
    DiskFull,         // "disk-full": no room for the data backup and the carried-over files
    JobInvalid,       // "job-invalid": the job's record cannot be read
    HelperNotStarted, // "helper-not-started": the job's helper could not be started
};

QLatin1StringView failureCodeName(PreparationFailure failure);
QLatin1StringView failureCodeName(HandOverFailure failure);

struct PreparedJob {
    QString token;        // 32 lower-case hex digits from the system's secure random source
    QString jobDirectory; // P/"Orvane更新恢复"/token
    QString recordPath;   // its "job.json"
    QString helperPath;   // its "helper/orvane-updater.exe"
};

// A fresh token: 16 bytes of the system's cryptographically secure generator as lower-case hex.
QString newJobToken();

// Stages the downloaded package (proven against the verified offer) and writes the record naming
// applicationPid as the process the helper waits for. True with job filled; false with a sentence, and
// nothing of this attempt left on disk.
[[nodiscard]] bool prepareUpdateJob(const Installation &installation, const UpdateOffer &offer,
                                    const QString &packagePath, qint64 applicationPid, PreparedJob &job,
                                    PreparationFailure *failure = nullptr, QString *message = nullptr);

// The same, with the release staged from a delta (package/delta_staging.h) against the installed tree
// instead of from the full package. delta must be one that the verified offer lists. A failed delta leaves
// nothing of the attempt, so the caller can prepare from the full package at once.
[[nodiscard]] bool prepareUpdateJobFromDelta(const Installation &installation, const UpdateOffer &offer,
                                             const DeltaOffer &delta, const QString &deltaPath,
                                             qint64 applicationPid, PreparedJob &job,
                                             PreparationFailure *failure = nullptr,
                                             QString *message = nullptr);

// Starts the job's helper copy, detached, with "--install" and the record's path. After true the caller
// must end within kApplicationExitLimitMs. helperPid, when given, receives the helper's process id.
// First the volume of the job must have room for what the helper copies there (client/disk_space.h);
// when it has not, the job is removed (it was never handed over) and nothing is started.
[[nodiscard]] bool startInstallHelper(const PreparedJob &job, qint64 *helperPid = nullptr,
                                      HandOverFailure *failure = nullptr, QString *message = nullptr);

} // namespace updater
