// Runs one piece of the application's side of an update, or of the helper's supervision, in a process of
// its own, for tests and the demo that need it to be a separate process:
//
//   orvane-app-driver launch <install root> <token>
//       Starts the new release with the launcher, holding the slot as the helper does (static storage,
//       never destroyed), and ends right after a confirmed start. Prints the release's process id.
//       Exit code 0 after a confirmed start, 1 with the error on standard error otherwise.
//   orvane-app-driver scan <install root>
//       Runs the instance scan from this process and ends with its exit code (0 or 7).
//   orvane-app-driver stage <package file> <offer file> <staging directory> <allowed host>...
//       What the application does with a finished download: verifies the offer file (the signed feed
//       envelope as served, e.g. by "orvane-publish offer --out") against the allowed hosts with the
//       embedded key, then stages the package into the staging directory, which must not exist yet.
//       Exit code 0 when the directory holds the verified release, 1 with the sentence on standard
//       error otherwise.
//   orvane-app-driver download <data folder> <offer file> <CA file> <allowed host>...
//       Downloads the package of the offer file (the signed envelope, verified against the allowed hosts)
//       into the data folder's "updates" as the application does (client/package_download.h), trusting
//       only the certificate authorities of the PEM CA file. Prints the package's path. Exit code 0 when
//       the package is whole, 1 with the sentence otherwise. Tests kill it part-way to show that a
//       cut-short download never leaves a package that is not whole and never blocks the next one.
//   orvane-app-driver prepare <install root> <data folder> <source file> <offer file> <package file>
//       Prepares an update job with the application's library (client/job_preparation.h) from a
//       downloaded package: the source file holds the update source object, the offer file the signed
//       envelope. Prints the job directory. Exit code 0 when prepared, 1 with the sentence otherwise.
//       Tests kill it part-way to show that an interrupted preparation never blocks the next one.
//   orvane-app-driver hand-over <install root> <data folder> <source file> <offer file> <package file>
//       The same, then hands the job to its helper as the application does (startInstallHelper) and ends
//       at once. Prints "helper <pid> <job directory>". For the Windows demo, which has no HTTPS server.
//   orvane-app-driver clean-up <install root> <data folder> <current token>
//       Runs the clean-up after a confirmed update of that token (client/update_cleanup.h). Prints what it
//       removed, one path a line. Exit code 0 when done, 1 with the sentence otherwise. Tests kill it
//       part-way to show that a cut-short clean-up leaves no job that looks whole but is not.
//   orvane-app-driver clean-up-rollback <install root> <data folder> <failed job directory>
//       The same for the clean-up after that job's rollback (cleanUpAfterRollback).
//
// A command line it does not understand ends with exit code 2 and the usage on standard error.

#include "app/launcher.h"
#include "app/process_guards.h"
#include "base/file_io.h"
#include "client/job_preparation.h"
#include "client/package_download.h"
#include "client/update_cleanup.h"
#include "package/package_staging.h"
#include "trust/offer.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QProcess>
#include <QSslCertificate>
#include <QString>

#include <cstdio>

namespace {

int failed(const QString &sentence) {
    std::fprintf(stderr, "%s\n", sentence.toUtf8().constData());
    return 1;
}

int stage(const QStringList &arguments) {
    // One byte above the envelope cap, so that an oversized file reaches verifyOffer's own refusal
    // instead of reading as empty.
    const QByteArray envelope = updater::readFileLimited(arguments[1], updater::kMaxEnvelopeSize + 1);
    updater::UpdateOffer offer;
    QString message;
    if (!updater::verifyOffer(updater::embeddedTrustAnchor(), envelope, arguments.mid(3), offer, &message))
        return failed(message);
    if (!updater::stagePackage(updater::embeddedTrustAnchor(), arguments[0], arguments[2], offer, &message))
        return failed(message);
    return 0;
}

int download(const QStringList &arguments) {
    const QByteArray envelope = updater::readFileLimited(arguments[1], updater::kMaxEnvelopeSize + 1);
    const QStringList hosts = arguments.mid(3);
    updater::UpdateOffer offer;
    QString message;
    if (!updater::verifyOffer(updater::embeddedTrustAnchor(), envelope, hosts, offer, &message))
        return failed(message);
    updater::HttpsOptions options;
    options.caCertificates =
        QSslCertificate::fromData(updater::readFileLimited(arguments[2], 1 << 20), QSsl::Pem);
    // No certificate would mean the system's roots: the download must trust only the given authority.
    if (options.caCertificates.isEmpty()) return failed(QStringLiteral("no certificate in ") + arguments[2]);
    options.stallTimeoutMs = 10000;
    QString packagePath;
    if (!updater::downloadPackage(updater::DownloadTarget::package(offer), hosts,
                                  arguments[0] + QStringLiteral("/updates"), options, {}, packagePath,
                                  &message))
        return failed(message);
    std::printf("%s\n", packagePath.toUtf8().constData());
    return 0;
}

int prepare(const QStringList &arguments, bool handOver) {
    updater::Installation installation;
    installation.installRoot = arguments[0];
    installation.dataFolder = arguments[1];
    installation.source = QJsonDocument::fromJson(updater::readFileLimited(arguments[2], 1 << 20)).object();
    const QByteArray envelope = updater::readFileLimited(arguments[3], updater::kMaxEnvelopeSize + 1);
    const QStringList hosts =
        installation.source.value(QLatin1String("allowedHosts")).toVariant().toStringList();
    updater::UpdateOffer offer;
    updater::PreparedJob job;
    QString message;
    if (!updater::verifyOffer(updater::embeddedTrustAnchor(), envelope, hosts, offer, &message) ||
        !updater::prepareUpdateJob(installation, offer, arguments[4], QCoreApplication::applicationPid(), job,
                                   nullptr, &message))
        return failed(message);
    if (!handOver) {
        std::printf("%s\n", job.jobDirectory.toUtf8().constData());
        return 0;
    }
    qint64 helperPid = 0;
    if (!updater::startInstallHelper(job, &helperPid, nullptr, &message)) return failed(message);
    std::printf("helper %lld %s\n", static_cast<long long>(helperPid), job.jobDirectory.toUtf8().constData());
    return 0;
}

int cleanUp(const QStringList &arguments, bool afterRollback) {
    updater::Installation installation;
    installation.installRoot = arguments[0];
    installation.dataFolder = arguments[1];
    updater::CleanupResult result;
    QString message;
    const bool done = afterRollback
                          ? updater::cleanUpAfterRollback(installation, arguments[2], result, &message)
                          : updater::cleanUpAfterUpdate(installation, arguments[2], result, &message);
    if (!done) return failed(message);
    for (const QString &removed : result.removed)
        std::printf("%s\n", removed.toUtf8().constData());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 4 && arguments[1] == QLatin1String("launch")) {
        static QProcess *launched = nullptr;
        QString error;
        if (!updater::makeLaunchCallback(launched)(arguments[2], arguments[3], &error)) return failed(error);
        std::printf("%lld\n", static_cast<long long>(launched->processId()));
        return 0;
    }
    if (arguments.size() == 3 && arguments[1] == QLatin1String("scan"))
        return static_cast<int>(updater::guardExitCode(updater::scanForInstances(arguments[2])));
    if (arguments.size() >= 6 && arguments[1] == QLatin1String("stage")) return stage(arguments.mid(2));
    if (arguments.size() >= 6 && arguments[1] == QLatin1String("download")) return download(arguments.mid(2));
    if (arguments.size() == 7 && arguments[1] == QLatin1String("prepare"))
        return prepare(arguments.mid(2), false);
    if (arguments.size() == 7 && arguments[1] == QLatin1String("hand-over"))
        return prepare(arguments.mid(2), true);
    if (arguments.size() == 5 && arguments[1] == QLatin1String("clean-up"))
        return cleanUp(arguments.mid(2), false);
    if (arguments.size() == 5 && arguments[1] == QLatin1String("clean-up-rollback"))
        return cleanUp(arguments.mid(2), true);
    std::fprintf(stderr, "usage: orvane-app-driver launch <install root> <token> | scan <install root> | "
                         "stage <package file> <offer file> <staging directory> <allowed host>... | "
                         "download <data folder> <offer file> <CA file> <allowed host>... | "
                         "prepare|hand-over <install root> <data folder> <source file> <offer file> "
                         "<package file> | clean-up <install root> <data folder> <current token> | "
                         "clean-up-rollback <install root> <data folder> <failed job directory>\n");
    return 2;
}
