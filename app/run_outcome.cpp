#include "app/run_outcome.h"

#include "app/result_record.h"
#include "base/file_io.h"
#include "base/message_box.h"
#include "job/job_directory.h"
#include "job/update_job.h"
#include "release/manifest.h"
#include "release/tree_verification.h"

#include <QProcess>

#include <cstdio>

namespace updater {
const QString kRecoveryChecked = QStringLiteral("恢复检查完成。");
const QString kRecordsFooter = QStringLiteral("\n\n备份和恢复记录：\n");

void writeResultRecord(const QString &jobDirectory, bool success, const QString &message) {
    QString ignored;
    const QString path = JobDirectory(jobDirectory).resultRecord();
    removeLeftOverSaveFiles(path);
    (void)saveFileAtomically(path, resultRecordBytes(success, message), &ignored);
}

QString refusalLogLine(const QString &ruleTrail, const QString &file, int systemError) {
    QString line = QStringLiteral("rule=") + ruleTrail;
    if (!file.isEmpty()) line += QStringLiteral(" file=") + file;
    if (systemError != 0) line += QStringLiteral(" error=") + QString::number(systemError);
    return line;
}

void logRefusal(const QString &ruleTrail, const QString &file, int systemError) {
    // Nothing reads the helper's standard output but a log or a test; where it leads nowhere (a Windows
    // program without a console) the write fails unseen.
    std::fputs((refusalLogLine(ruleTrail, file, systemError) + u'\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void startApplication(const QString &installRoot) {
    (void)QProcess::startDetached(installRoot + u'/' + kApplicationFileName, {}, installRoot);
}

void restartAfterFailure(const TrustAnchor &anchor, const QString &jobDirectory, const QString &installRoot) {
    // Read again from disk: the transaction may have saved a phase after it last told anyone.
    const QString phase = readUpdateJobRecord(jobDirectory).phase();
    if (phase != JobPhase::RolledBack && phase != JobPhase::Prepared) return;
    VerifiedManifest manifest;
    QString ignored;
    // The release that stayed or was restored: installed before this run, perhaps under the previous key.
    if (!verifyInstalledTree(anchor, ReleasePurpose::Installed, installRoot, manifest, &ignored)) return;
    startApplication(installRoot);
}

ExitCode concludeRun(const TrustAnchor &anchor, HelperMode mode, const QString &jobDirectory,
                     const QString &installRoot, bool success, const QString &message) {
    // The record exists before any box is shown, so whoever looks while the box is open finds it.
    writeResultRecord(jobDirectory, success, message);
    if (success) {
        if (mode == HelperMode::Recovery) {
            showMessage(kRecoveryChecked, platform::MessageKind::Information);
            startApplication(installRoot);
        }
        return ExitCode::Success;
    }
    showMessage(message + kRecordsFooter + jobDirectory, platform::MessageKind::Warning);
    restartAfterFailure(anchor, jobDirectory, installRoot);
    return ExitCode::Failed;
}

} // namespace updater
