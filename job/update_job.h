#pragma once
// The update job record "job.json": the journal of one update. The application writes it with the phase
// "prepared" into a job directory "<parent>/Orvane更新恢复/<token>" beside the install root; from then on
// the helper saves each phase before the step that the phase names, so that after a crash the last phase
// on disk tells recovery how far the update got. Every transaction loads and validates the record again
// before it acts on it.

#include <QJsonObject>
#include <QLatin1StringView>
#include <QString>

namespace updater {

// The parsed top-level object of "job.json", read by member name. Members the helper does not know are
// kept and written back unchanged.
using UpdateJob = QJsonObject;

// The phase values. "phase" is stored as text and a record may hold any text there, so phases stay text:
// only an exact, case-sensitive match with one of these means that phase.
namespace JobPhase {
inline constexpr QLatin1StringView Prepared{"prepared"};
inline constexpr QLatin1StringView MovingOld{"moving-old"};
inline constexpr QLatin1StringView InstallingNew{"installing-new"};
inline constexpr QLatin1StringView StartingNew{"starting-new"};
inline constexpr QLatin1StringView Complete{"complete"};
inline constexpr QLatin1StringView RolledBack{"rolled-back"};
} // namespace JobPhase

// Names of the on-disk layout of one update.
inline constexpr QLatin1StringView kJobRecordFileName{"job.json"};
inline constexpr QLatin1StringView kJobFormat{"orvane-update-job-v1"};
inline constexpr QStringView kRecoveryDirectoryName{u"Orvane更新恢复"};
inline constexpr QLatin1StringView kReadyDirectoryName{"ready"};
inline constexpr QLatin1StringView kOldVersionDirectoryName{"old-version"};
inline constexpr QLatin1StringView kFailedVersionDirectoryName{"failed-version"};
inline constexpr QLatin1StringView kDataBackupDirectoryName{"data-backup"};

// Reads and validates the record of the job directory. `job` is replaced by whatever was parsed (an empty
// object for an unreadable or non-object record) as soon as the record has been read, whether or not the
// checks pass. Refuses a job directory that is missing or reached through a link before reading anything,
// then checks the format, the token against the directory's name, the form of "root", and that the
// recovery directory and the install root share one parent that is reached through no link.
[[nodiscard]] bool loadUpdateJob(const QString &jobDirectory, UpdateJob &job, QString *message = nullptr);

// Sets "phase" in `job` (kept there even when the save fails) and saves the whole object as "job.json" in
// the job directory, replacing the file as a whole. On failure the file on disk is unchanged.
[[nodiscard]] bool writeJobPhase(const QString &jobDirectory, UpdateJob &job, const QString &phase,
                                 QString *message = nullptr);

// The record in the byte form the helper writes: indented JSON, keys in ascending order, UTF-8.
QByteArray serializeUpdateJob(const UpdateJob &job);

} // namespace updater
