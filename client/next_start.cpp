#include "client/next_start.h"

#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "client/failed_releases.h"
#include "client/job_lock.h"
#include "client/job_preparation.h"
#include "client/update_cleanup.h"
#include "job/job_directory.h"
#include "job/update_job.h"
#include "release/manifest.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <algorithm>

namespace updater {
const QString kCannotConfirmStart = QStringLiteral("无法确认新版已启动。");
const QString kNewReleaseTakenOut = QStringLiteral("更新在新版启动时中断，已恢复旧版。");
const QString kNeverInstalled = QStringLiteral("更新未能完成交接，已安装的版本未被改动。");

namespace {

const QString kRecoveryNotStarted = QStringLiteral("无法启动更新恢复助手：");
const QLatin1StringView kTokenArgument{"--update-token"};
const QLatin1StringView kReportedMarkerName{"reported"};

// Text that does not parse as a JSON object gives an empty object, so a damaged record reads as an
// empty phase, which isFinal treats as unfinished.
QJsonObject readJson(const QString &path) {
    return QJsonDocument::fromJson(readFileLimited(path, kRecordSizeCap)).object();
}

struct JobState {
    QString directory;
    QString phase;
    bool locked = false;
    bool reported = false;
    QString resultMessage;
};

JobState readJobState(const QString &directory) {
    JobState state;
    state.directory = directory;
    state.locked = isJobLockHeld(directory);
    const JobDirectory members(directory);
    state.phase = readUpdateJobRecord(directory).phase();
    state.resultMessage = readJson(members.resultRecord()).value(QLatin1String("message")).toString();
    state.reported = QFileInfo::exists(directory + QLatin1Char('/') + kReportedMarkerName);
    return state;
}

bool isFinal(const QString &phase) {
    return phase == JobPhase::Complete || phase == JobPhase::RolledBack;
}

// Every job directory with a record, newest record first.
QList<JobState> jobsNewestFirst(const QString &recovery) {
    QList<QFileInfo> records;
    for (const QString &name : QDir(recovery).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QFileInfo record(JobDirectory(recovery + QLatin1Char('/') + name).record());
        if (isJobToken(name) && record.isFile()) records.append(record);
    }
    std::sort(records.begin(), records.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() > b.lastModified(); });
    QList<JobState> jobs;
    for (const QFileInfo &record : records)
        jobs.append(readJobState(record.absolutePath()));
    return jobs;
}

// What a rollback teaches the policy (client/failed_releases.h): a release that was installed and then
// taken out ("failed-version" holds it) failed and is not tried again by itself; any other rollback is a
// failed hand-over of that release, which backs off. Then the clean-up after a rollback runs. Neither
// may stop the report: at worst the release is tried once more, or its trees stay until the next clean-up.
void learnFromRollback(const Installation &installation, const JobState &job, const QString &sentence) {
    const QJsonObject payload = recordedOfferPayload(job.directory);
    const QByteArray manifest = payload.value(QLatin1String("manifestSha256")).toString().toLatin1();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!manifest.isEmpty()) {
        if (QFileInfo::exists(JobDirectory(job.directory).failedVersion()))
            (void)recordFailedRelease(
                installation, {manifest, payload.value(QLatin1String("version")).toString(), sentence, now});
        else
            (void)recordAttemptFailure(installation, manifest, AttemptStage::HandOver, sentence, now);
    }
    CleanupResult ignored;
    (void)cleanUpAfterRollback(installation, job.directory, ignored);
}

UpdateReport finalReport(const Installation &installation, const JobState &job) {
    UpdateReport report;
    report.outcome = job.phase == JobPhase::Complete ? UpdateOutcome::Updated : UpdateOutcome::RolledBack;
    report.jobDirectory = job.directory;
    report.message = job.resultMessage;
    if (report.outcome == UpdateOutcome::RolledBack && report.message.isEmpty())
        report.message = QFileInfo::exists(JobDirectory(job.directory).failedVersion()) ? kNewReleaseTakenOut
                                                                                        : kNeverInstalled;
    // The policy learns first: a kill before the marker only means the same news (and lesson) again at a
    // later start, while the other order could lose the lesson and let the release be tried again.
    if (report.outcome == UpdateOutcome::RolledBack)
        learnFromRollback(installation, job, report.message);
    else
        (void)clearAttemptFailures(installation);
    // Reported once: a lost marker only means the same news again at a later start.
    (void)saveFileAtomically(job.directory + QLatin1Char('/') + kReportedMarkerName, {});
    return report;
}

} // namespace

QLatin1StringView outcomeName(UpdateOutcome outcome) {
    switch (outcome) {
    case UpdateOutcome::None: return QLatin1StringView("none");
    case UpdateOutcome::Updated: return QLatin1StringView("updated");
    case UpdateOutcome::RolledBack: return QLatin1StringView("rolled-back");
    case UpdateOutcome::RecoveryStarted: return QLatin1StringView("recovery-started");
    case UpdateOutcome::InProgress: return QLatin1StringView("in-progress");
    }
    return QLatin1StringView("unknown");
}

QString updateTokenArgument(const QStringList &arguments) {
    const qsizetype at = arguments.indexOf(kTokenArgument);
    // Index 0 is the program itself, so the option counts from index 1 on. As the last argument it
    // has no value, and the result is empty, which confirmUpdatedStart takes as an ordinary start.
    return at >= 1 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
}

bool confirmUpdatedStart(const QStringList &arguments, QString *message) {
    const QString token = updateTokenArgument(arguments);
    if (token.isEmpty()) return true;
    if (!isJobToken(token) || !platform::signalStartEvent(token.toStdString()))
        return fail(message, kCannotConfirmStart);
    return true;
}

bool inspectUpdateJobs(const Installation &installation, const QString &confirmedToken,
                       const NextStartOptions &options, UpdateReport &report, QString *message) {
    const QString recovery = recoveryDirectory(installation);
    if (isJobToken(confirmedToken)) {
        const QString directory = recovery + QLatin1Char('/') + confirmedToken;
        // The helper saves "complete" after our confirmation and then ends; its lock tells when.
        const QDeadlineTimer deadline(options.helperWaitMs);
        while (isJobLockHeld(directory) && !deadline.hasExpired())
            QThread::msleep(ulong(options.pollIntervalMs));
        const JobState job = readJobState(directory);
        if (job.locked) {
            report = {UpdateOutcome::InProgress, directory, {}};
            return true;
        }
        if (isFinal(job.phase)) {
            report = finalReport(installation, job);
            return true;
        }
    }

    const QList<JobState> jobs = jobsNewestFirst(recovery);
    for (const JobState &job : jobs) {
        if (job.locked || isFinal(job.phase)) continue;
        const QString helper =
            JobDirectory(job.directory).helperDirectory() + QLatin1Char('/') + kUpdaterFileName;
        // No arguments: recovery mode, which takes the parent of its own directory as the job.
        if (!QFileInfo(helper).isFile() ||
            !QProcess::startDetached(helper, {}, QFileInfo(helper).absolutePath()))
            return fail(message, kRecoveryNotStarted + QDir::toNativeSeparators(job.directory));
        report = {UpdateOutcome::RecoveryStarted, job.directory, job.resultMessage};
        return true;
    }
    for (const JobState &job : jobs) {
        if (!job.locked && !job.reported && isFinal(job.phase)) {
            report = finalReport(installation, job);
            return true;
        }
    }
    report = {};
    return true;
}

} // namespace updater
