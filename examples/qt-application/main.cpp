// A small application that updates itself through the update library, from start to hand-over. It is
// installed as "orvane.exe" in a release beside "orvane-updater.exe" (the helper built with the same
// public key as this program), and every start does, in this order:
//
//   1. confirm a start the helper asked for ("--update-token"), first of all: without it the helper takes
//      this release out again;
//   2. learn what became of earlier updates, and clean up after a successful one; when an interrupted
//      update is being recovered, end at once (the recovery helper waits for this program to end);
//   3. check the feed, download the package, prepare the job, hand over to the job's helper and end.
//
// The update source is the JSON object "update-source.json" beside the program (ORVANE_EXAMPLE_SOURCE names
// another file). ORVANE_EXAMPLE_CA names extra trusted roots (PEM), for a test server's own authority; a
// shipped application trusts the system's. Each step says what it did on standard error.

#include "client/job_preparation.h"  // prepareUpdateJob, startInstallHelper
#include "client/next_start.h"       // confirmUpdatedStart, inspectUpdateJobs
#include "client/package_download.h" // downloadPackage
#include "client/update_check.h"     // readInstalledManifest, checkForUpdate
#include "client/update_cleanup.h"   // cleanUpAfterUpdate

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>

#include <cstdio>

using namespace updater;

namespace {

void say(const QString &line) { std::fprintf(stderr, "%s\n", qUtf8Printable(line)); }

QString sourcePath(const QString &installRoot) {
    const QString path = qEnvironmentVariable("ORVANE_EXAMPLE_SOURCE");
    return path.isEmpty() ? installRoot + QStringLiteral("/update-source.json") : path;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    QString message;

    // 1. Confirm a start that the helper asked for, before anything else.
    if (!confirmUpdatedStart(arguments, &message)) {
        say(QStringLiteral("confirm: ") + message);
        return 1;
    }

    // The installation: the directory of this program (its parent must be writable: the job directories
    // live beside it), the data folder the helper backs up ("Quellbright" under LOCALAPPDATA, which must
    // exist), and the update source, parsed once: the object the job record keeps, and that object checked.
    QFile sourceFile(sourcePath(QCoreApplication::applicationDirPath()));
    const QJsonObject sourceObject =
        QJsonDocument::fromJson(sourceFile.open(QIODevice::ReadOnly) ? sourceFile.read(1 << 16)
                                                                     : QByteArray())
            .object();
    UpdateSource source;
    if (!loadUpdateSource(sourceObject, source, &message)) {
        say(QStringLiteral("update source: ") + message);
        return 1;
    }
    const Installation here{QDir::cleanPath(QCoreApplication::applicationDirPath()), defaultDataFolder(),
                            sourceObject};
    if (here.dataFolder.isEmpty() || !QDir().mkpath(here.dataFolder)) {
        say(QStringLiteral("data folder: LOCALAPPDATA names no usable directory"));
        return 1;
    }

    // 2. What became of earlier updates.
    UpdateReport report;
    const QString token = updateTokenArgument(arguments);
    if (!inspectUpdateJobs(here, token, {}, report, &message)) {
        say(QStringLiteral("next start: ") + message);
        return 1;
    }
    switch (report.outcome) {
    case UpdateOutcome::RecoveryStarted:
        say(QStringLiteral("an interrupted update is being recovered; ending"));
        return 0;
    case UpdateOutcome::Updated: {
        CleanupResult cleanup;
        const bool cleaned = cleanUpAfterUpdate(here, token, cleanup, &message);
        say(QStringLiteral("updated; clean-up removed %1 item(s)%2")
                .arg(cleanup.removed.size())
                .arg(cleaned ? QString() : QStringLiteral(": ") + message));
        return 0; // a real application carries on here
    }
    case UpdateOutcome::RolledBack:
        say(QStringLiteral("the last update was rolled back: ") + report.message);
        break;
    case UpdateOutcome::InProgress:
    case UpdateOutcome::None:
        break;
    }

    // 3. Check the feed, download, prepare, hand over.
    HttpsOptions https;
    if (const QString ca = qEnvironmentVariable("ORVANE_EXAMPLE_CA"); !ca.isEmpty())
        https.caCertificates = QSslCertificate::fromPath(ca);
    VerifiedManifest installed;
    UpdateCheck check;
    if (!readInstalledManifest(here.installRoot, installed, &message) ||
        !checkForUpdate(source, installed, https, check, &message)) {
        say(QStringLiteral("check: ") + message);
        return 1;
    }
    if (!check.available) {
        say(QStringLiteral("up to date (the feed offers %1)").arg(check.offer.version));
        return 0;
    }
    DownloadControl control;
    qint64 shownTenth = -1;
    control.progress = [&shownTenth](qint64 bytes, qint64 total, qint64) {
        if (bytes * 10 / total == shownTenth) return;
        shownTenth = bytes * 10 / total;
        say(QStringLiteral("download: %1 of %2 bytes").arg(bytes).arg(total));
    };
    QString package;
    if (!downloadPackage(DownloadTarget::package(check.offer), source.allowedHosts, updatesDirectory(here),
                         https, control, package, &message)) {
        say(QStringLiteral("download: ") + message); // the next start resumes it
        return 1;
    }
    PreparedJob job;
    if (!prepareUpdateJob(here, check.offer, package, QCoreApplication::applicationPid(), job, nullptr,
                          &message)) {
        say(QStringLiteral("prepare: ") + message);
        return 1;
    }
    if (!startInstallHelper(job, nullptr, nullptr, &message)) {
        say(QStringLiteral("hand-over: ") + message);
        return 1;
    }
    // The helper now waits for this program to end (kApplicationExitLimitMs at most).
    say(QStringLiteral("handed over %1 to the helper: job %2").arg(check.offer.version, job.jobDirectory));
    return 0;
}
