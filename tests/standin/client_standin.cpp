// The stand-in application with its update side: the reference integration of the application's update
// library (client/), as an application is meant to use it. The demo installs it as "orvane.exe".
//
// Every start: with "--update-token" and a token it confirms its start, waits for the helper to end,
// reports the outcome (standard error and, when ORVANE_STANDIN_LOG names a file, lines "report: ..." there)
// and cleans up after a success, then keeps running for ORVANE_STANDIN_LIFETIME_MS; with no arguments it
// reports earlier updates, checks the feed of the update source in the file ORVANE_STANDIN_SOURCE (trusting
// the certificate authority in ORVANE_STANDIN_CA), downloads into LOCALAPPDATA's data folder with
// progress and prepares the job under the update policy (deliverUpdate: a release that failed before is
// not tried again by itself), starts its helper, prints "helper <pid> <job directory>" and ends.
//
// The plain stand-in (standin.cpp) is what the tests install: it carries none of the update library.

#include "start_mark.h"

#include "base/file_io.h"
#include "client/job_preparation.h"
#include "client/next_start.h"
#include "client/package_download.h"
#include "client/update_check.h"
#include "client/update_cleanup.h"
#include "client/update_delivery.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QThread>

#include <cstdio>

namespace updater::standin {
namespace {

// One line to standard error and, when ORVANE_STANDIN_LOG is set, to that file (a start with a token has
// no standard error to speak of: the helper gives it the null device).
void say(const QString &line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fputs(bytes.constData(), stderr);
    const QString log = qEnvironmentVariable("ORVANE_STANDIN_LOG");
    if (log.isEmpty()) return;
    QFile file(log);
    if (file.open(QIODevice::Append)) file.write("report: " + bytes);
}

Installation thisInstallation() {
    Installation installation;
    installation.installRoot = QCoreApplication::applicationDirPath();
    installation.dataFolder = defaultDataFolder();
    installation.source =
        QJsonDocument::fromJson(readFileLimited(qEnvironmentVariable("ORVANE_STANDIN_SOURCE"), 1 << 20))
            .object();
    return installation;
}

HttpsOptions networkOptions() {
    HttpsOptions options;
    const QString ca = qEnvironmentVariable("ORVANE_STANDIN_CA");
    if (!ca.isEmpty()) options.caCertificates = QSslCertificate::fromPath(ca);
    return options;
}

void keepRunning(long defaultMs) {
    const QString text = qEnvironmentVariable("ORVANE_STANDIN_LIFETIME_MS");
    const long lifetime = text.isEmpty() ? defaultMs : text.toLong();
    if (lifetime > 0) QThread::msleep(static_cast<unsigned long>(lifetime));
}

// A start with "--update-token": confirm first of all, then learn the outcome and clean up after it.
int confirmAndReport(const Installation &installation, const QStringList &arguments) {
    QString message;
    if (!confirmUpdatedStart(arguments, &message)) {
        say(QStringLiteral("confirm: ") + message);
        return 3;
    }
    UpdateReport report;
    if (!inspectUpdateJobs(installation, updateTokenArgument(arguments), {}, report, &message)) {
        say(QStringLiteral("next start: ") + message);
        return 1;
    }
    say(QStringLiteral("update %1%2")
            .arg(outcomeName(report.outcome),
                 report.message.isEmpty() ? QString() : QStringLiteral(": ") + report.message));
    if (report.outcome == UpdateOutcome::Updated) {
        CleanupResult cleanup;
        if (!cleanUpAfterUpdate(installation, updateTokenArgument(arguments), cleanup, &message))
            say(QStringLiteral("clean-up: ") + message);
        say(QStringLiteral("clean-up removed %1 item(s), kept %2 job(s)")
                .arg(cleanup.removed.size())
                .arg(cleanup.kept.size()));
    }
    keepRunning(30000);
    return 0;
}

// A plain start: earlier updates first, then the feed; a newer release is downloaded, staged and handed
// over, and the application ends.
int checkAndHandOver(const Installation &installation) {
    QString message;
    UpdateReport report;
    if (!inspectUpdateJobs(installation, {}, {}, report, &message)) {
        say(QStringLiteral("next start: ") + message);
        return 1;
    }
    if (report.outcome != UpdateOutcome::None)
        say(QStringLiteral("earlier update: ") + outcomeName(report.outcome));
    if (report.outcome == UpdateOutcome::RecoveryStarted) return 0; // the recovery helper needs us gone

    UpdateSource source;
    VerifiedManifest installed;
    UpdateCheck check;
    const HttpsOptions options = networkOptions();
    if (!loadUpdateSource(installation.source, source, &message) ||
        !readInstalledManifest(installation.installRoot, installed, &message) ||
        !checkForUpdate(source, installed, options, check, &message)) {
        say(QStringLiteral("check: ") + message);
        return 1;
    }
    if (!check.available) {
        say(QStringLiteral("check: no update (feed offers %1)").arg(check.offer.version));
        keepRunning(0);
        return 0;
    }
    say(QStringLiteral("check: %1 (build %2) is offered, %3 bytes")
            .arg(check.offer.version)
            .arg(check.offer.build)
            .arg(check.offer.sizeBytes));

    // Downloads and prepares under the update policy: a release rolled back before, or one whose last
    // attempts failed, is not delivered again by itself (the code says which, never the log).
    DeliveryControl control;
    int lastTenth = -1;
    DeliveredBy lastArtefact = DeliveredBy::FullPackage;
    control.progress = [&](DeliveredBy artefact, qint64 bytes, qint64 total, qint64 rate) {
        const int tenth = int(bytes * 10 / total);
        if (tenth == lastTenth && artefact == lastArtefact) return;
        lastTenth = tenth;
        lastArtefact = artefact;
        say(QStringLiteral("download %1: %2 of %3 bytes (%4%), %5 KiB/s")
                .arg(artefact == DeliveredBy::Delta ? QStringLiteral("delta") : QStringLiteral("package"))
                .arg(bytes)
                .arg(total)
                .arg(bytes * 100 / total)
                .arg(rate / 1024));
    };
    PreparedJob job;
    DeliveryDetails details;
    DeliveryFailure failure = DeliveryFailure::DownloadFailed;
    if (!deliverUpdate(installation, check.offer, options, control, QCoreApplication::applicationPid(), job,
                       &details, &failure, &message)) {
        say(QStringLiteral("deliver: %1: %2").arg(failureCodeName(failure), message));
        if (failure == DeliveryFailure::FailedBefore || failure == DeliveryFailure::BackingOff) {
            keepRunning(0);
            return 0;
        }
        return 1;
    }
    if (!details.deltaFailure.isEmpty()) say(QStringLiteral("delta not used: ") + details.deltaFailure);
    say(QStringLiteral("prepared: ") + job.jobDirectory);
    qint64 helperPid = 0;
    HandOverFailure handOverFailure = HandOverFailure::HelperNotStarted;
    if (!startInstallHelper(job, &helperPid, &handOverFailure, &message)) {
        say(QStringLiteral("hand-over: %1: %2").arg(failureCodeName(handOverFailure), message));
        return 1;
    }
    // From here the helper waits for us: end now, well within its limit.
    std::printf("helper %lld %s\n", static_cast<long long>(helperPid), job.jobDirectory.toUtf8().constData());
    return 0;
}

} // namespace

} // namespace updater::standin

int main(int argc, char **argv) {
    using namespace updater;
    using namespace updater::standin;
    appendStartMark(argc, argv);
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const Installation installation = thisInstallation();
    if (!updateTokenArgument(arguments).isEmpty()) return confirmAndReport(installation, arguments);
    return checkAndHandOver(installation);
}
