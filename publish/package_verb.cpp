// package: the update package of a signed release directory.
#include "publish/verbs.h"

#include "publish/package_writer.h"
#include "publish/progress.h"
#include "publish/secret_check.h"
#include "publish/verb_checks.h"
#include "publish/verb_options.h"

namespace updater {

namespace {

struct PackageOptions {
    QString directory;
    QString packagePath;
};

int package(const PackageOptions &options, VerbReport &report) {
    const QString &directory = options.directory;
    const QString &packagePath = options.packagePath;
    checkNewArtefact(packagePath, {directory}, report);

    ReleaseManifest manifest;
    qint64 total = 0;
    if (!checkSignedDirectory(directory, {}, report, manifest, total) || !report.problems.isEmpty())
        return report.refuse();
    QStringList listed;
    for (const auto &[path, digest] : listedFiles(manifest))
        listed.append(path);
    // A tree signed before its secrets were looked for is held to the same rule (no signing key is at hand
    // here, so only the key blocks and key files that need none to be recognised).
    report.addProblems(secretProblems(directory, listed, {}, {}));
    if (!report.problems.isEmpty()) return report.refuse();

    PackageSummary summary;
    QString message;
    bool written = false;
    {
        ProgressLine progress(report.progressStream(), QStringLiteral("packing"), listed.size(), total);
        written = writePackage(directory, packagePath, summary, progress.callback(), &message);
    }
    if (!written) {
        report.problem(packagePath, message);
        return report.refuse();
    }
    QJsonObject result = artefactJson(manifest, summary.sizeBytes, summary.sha256, summary.expandedBytes);
    result.insert(QStringLiteral("package"), packagePath);
    return report.done(result, QStringLiteral("sizeBytes %1\nsha256 %2\nexpandedBytes %3\n")
                                   .arg(summary.sizeBytes)
                                   .arg(QString::fromLatin1(summary.sha256))
                                   .arg(summary.expandedBytes));
}

} // namespace

Verb packageVerb() {
    return makeVerb<PackageOptions>(
        {"package", "<release directory> <package file>",
         "Packs a signed release directory into a new update package (never replacing a file, never inside "
         "the directory) and prints what its offer states: sizeBytes, sha256, expandedBytes.",
         "orvane-publish package release-1.4.2/ orvane-1.4.2.package"},
        {toolOption<PackageOptions>(kJsonOption)}, {&PackageOptions::directory, &PackageOptions::packagePath}, {},
        package);
}

} // namespace updater
