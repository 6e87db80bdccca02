#pragma once
// The update job record "job.json": the journal of one update. The application writes it with the phase
// "prepared" into a job directory "<parent>/Orvane更新恢复/<token>" beside the install root; from then on
// the helper saves each phase before the step that the phase names, so that after a crash the last phase
// on disk tells recovery how far the update got. Every transaction loads and validates the record again
// before it acts on it.
//
// The record is one JSON object in UTF-8, at most kRecordSizeCap bytes. Its members, who writes them and
// who reads them:
//
//     record = {
//       "format":          "orvane-update-job-v1"            application; loadUpdateJob
//       "token":           32 lower-case hex digits, the     application; loadUpdateJob, runInstall (passed
//                          job directory's own name                       to the new release at its start)
//       "root":            absolute install root, clean      application; entry (locks and guards, before
//                          form, "/" separators                           validation), loadUpdateJob,
//                                                                         runInstall, recoverJob
//       "parentPid":       number, the application's         application; entry (install mode only)
//                          process id
//       "phase":           a phase below                     application ("prepared"), writeJobPhase;
//                                                                         runInstall, recoverJob, the
//                                                                         restart rule after a failure
//       "data":            the per-user data folder          application; runInstall
//       "source":          object, the update source         application; runInstall
//       "offer":           Base64 of the signed envelope     application; runInstall
//       "newManifestHash": 64 lower-case hex digits, the     runInstall, saved with "moving-old";
//                          SHA-256 of the new release's                   recoverJob
//                          "release-manifest.json"
//       any other member:  kept and written back unchanged
//     }
//
//     phases = "prepared" -> "moving-old" -> "installing-new" -> "starting-new" -> "complete"
//              "moving-old" -> "prepared"             the install root could not be moved aside
//              any phase but a final one -> "rolled-back"   recoverJob put the previous release back
//
// "complete" and "rolled-back" are final. The helper only ever changes "phase" and "newManifestHash" and
// always writes the whole object back (serializeUpdateJob); nobody but the application and writeJobPhase
// writes the file.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QString>

#include <utility>

namespace updater {

// The parsed top-level object of "job.json" with its members read by type. A member that is missing or of
// another JSON type reads as empty (text, digest, object); nothing here checks a rule (loadUpdateJob does).
// Members the helper does not know are kept and written back unchanged.
class UpdateJob {
  public:
    UpdateJob() = default;
    // The record as it stands, unchecked: what the file held, or what a test writes.
    explicit UpdateJob(QJsonObject record) : record_(std::move(record)) {}

    // A new record as the application writes it: phase "prepared", the envelope in Base64, no
    // "newManifestHash".
    static UpdateJob prepared(const QString &token, const QString &root, qint64 parentPid,
                              const QString &dataFolder, const QJsonObject &source,
                              const QByteArray &offerEnvelope);

    QString format() const;
    QString token() const;
    QString root() const;
    // As stored: the entry's guard reads any JSON value as a process id (0 for anything but a number).
    QJsonValue parentPid() const;
    QString phase() const;
    QString dataFolder() const;
    QJsonObject source() const;
    // The Base64 text of the signed envelope as stored; each reader decodes it by its own rule.
    QByteArray offerBase64() const;
    QByteArray newManifestHash() const;

    void setPhase(const QString &phase);
    void setNewManifestHash(const QByteArray &sha256Hex);

    // The whole object, unknown members included.
    const QJsonObject &record() const { return record_; }
    bool isEmpty() const { return record_.isEmpty(); }
    friend bool operator==(const UpdateJob &, const UpdateJob &) = default;

  private:
    QJsonObject record_;
};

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

// The record of the job directory as it stands, unchecked: an empty record when "job.json" is missing,
// unreadable, larger than kRecordSizeCap or not a JSON object. For what must look at the record before it
// may be validated (the program's entry), after a run has ended (the restart rule), or only reads a job
// it does not act on (the application's next start and clean-up).
UpdateJob readUpdateJobRecord(const QString &jobDirectory);

// What loadUpdateJob says: the job directory is reached through a link, or the record breaks a rule.
extern const QString kJobDirectoryLinked;
extern const QString kJobRecordInvalid;

// Which rule refused a job record. The user sees one of two sentences: "恢复目录含不支持的链接。" for
// JobDirectoryLinked, "更新恢复路径校验失败。" for every other rule.
enum class JobRecordRefusal {
    None,
    JobDirectoryLinked,      // the job directory is missing or reached through a link
    FormatUnknown,           // "format" is not kJobFormat
    TokenMalformed,          // "token" is not 32 lower-case hex digits
    TokenNotDirectoryName,   // the job directory is not named after the token
    RootRelative,            // "root" missing, not text, or relative
    RootHoldsNul,            // "root" holds U+0000
    RootHasNoName,           // "root" is a volume root or ends in a separator
    RootIsRecoveryDirectory, // "root" names the recovery directory
    RootNotClean,            // "root" has "." or ".." components or doubled separators
    NotInRecoveryDirectory,  // the job directory does not lie in the recovery directory
    RootNotBesideJob,        // the install root and the recovery directory have different parents
    ParentLinked,            // their parent is reached through a link
};

// Reads and validates the record of the job directory. `job` is replaced by whatever was parsed (an empty
// record for an unreadable or non-object record) as soon as the record has been read, whether or not the
// checks pass. Refuses a job directory that is missing or reached through a link before reading anything,
// then checks the format, the token against the directory's name, the form of "root" (absolute, clean,
// no U+0000, not a volume root or the recovery directory), and that the recovery directory and the install
// root share one parent that is reached through no link.
// refusal, when given, names the rule that refused (JobRecordRefusal::None on success).
[[nodiscard]] bool loadUpdateJob(const QString &jobDirectory, UpdateJob &job, JobRecordRefusal *refusal,
                                 QString *message);
[[nodiscard]] bool loadUpdateJob(const QString &jobDirectory, UpdateJob &job, QString *message = nullptr);

// Sets "phase" in `job` (kept there even when the save fails) and saves the whole object as "job.json" in
// the job directory, replacing the file as a whole. On failure the file on disk is unchanged.
[[nodiscard]] bool writeJobPhase(const QString &jobDirectory, UpdateJob &job, const QString &phase,
                                 QString *message = nullptr);

// The record in the byte form the helper writes: indented JSON, keys in ascending order, UTF-8.
QByteArray serializeUpdateJob(const UpdateJob &job);

// The rule's name in logs and tests: "record." and the rule in lower case with hyphens.
QLatin1StringView ruleName(JobRecordRefusal rule);

} // namespace updater
