// Delta packages against the full package on the generated release tree (about 600 MB), with one file in
// twenty changed by small edits inside it (three 16-byte overwrites each), the largest file among them: the
// delta's size against the full package's, staging from the delta (verifying the installed tree, then taking,
// patching and unpacking into a fresh directory) against staging the full package (stagePackage), and the
// peak resident memory of delta staging against the bound the delta format states (package/delta_format.h).
// Each staging runs as a child process (this program itself), each into a fresh directory, interleaved;
// medians of wall and processor time are reported (the processor time is the child's own, so that another
// load on the machine shows in the wall ratio and not in the processor ratio), with a hot page cache for
// the inputs (they were just written or read). Interleaved with them, "cp -r" of the installed tree followed
// by "sync" shows what writing the new tree durably costs on this disk by itself, which delta staging
// cannot avoid (it keeps the installed release intact and writes the new one beside it).
//
// Targets: delta size at most 0.10 of the package; delta staging at most 0.5 of package staging.
//
// Usage: orvane-bench-delta [--runs N] [work directory]

#include "base/digest.h"
#include "base/release_channel.h"
#include "bench/release_tree_generator.h"
#include "bench/timing.h"
#include "package/delta_format.h"
#include "package/delta_staging.h"
#include "package/package_staging.h"
#include "publish/delta_writer.h"
#include "publish/manifest_builder.h"
#include "publish/package_writer.h"
#include "release/tree_verification.h"
#include "trust/offer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace updater;

namespace {

const char kUsage[] =
    "usage: orvane-bench-delta [--runs N] [work directory]\n"
    "Delta package against the full package on the generated release tree (about 600 MB, one file in\n"
    "twenty edited): the sizes, staging time (wall and processor, medians of N interleaved runs, 3 unless\n"
    "given) and peak resident memory, and beside them \"cp -r\" of the installed tree, then \"sync\".\n"
    "The work directory is /tmp/orvane-bench-delta unless given.";

const QString kNewVersion = QStringLiteral("9.9.1");
constexpr qint64 kNewBuild = 991;

// Child mode: "--stage-package <package> <staging> <size> <sha> <expanded> <manifest sha>" or
// "--stage-delta <delta> <installed> <staging> <size> <sha> <expanded> <manifest sha> <from sha>"; prints
// its own peak resident memory in MiB.
int stageOnly(const QStringList &arguments) {
    UpdateOffer offer;
    offer.version = kNewVersion;
    offer.build = kNewBuild;
    QString message;
    bool staged = false;
    if (arguments.at(1) == QStringLiteral("--stage-package")) {
        offer.sizeBytes = arguments.at(4).toLongLong();
        offer.sha256 = arguments.at(5).toLatin1();
        offer.expandedBytes = arguments.at(6).toLongLong();
        offer.manifestSha256 = arguments.at(7).toLatin1();
        staged = stagePackage(embeddedTrustAnchor(), arguments.at(2), arguments.at(3), offer, &message);
    } else {
        offer.manifestSha256 = arguments.at(8).toLatin1();
        const DeltaOffer delta{arguments.at(9).toLatin1(), QUrl(), arguments.at(5).toLongLong(),
                               arguments.at(6).toLatin1(), arguments.at(7).toLongLong()};
        staged = stageDelta(embeddedTrustAnchor(), arguments.at(2), arguments.at(3), arguments.at(4), offer,
                            delta, nullptr, &message);
    }
    if (!staged) {
        std::fprintf(stderr, "staging: %s\n", qPrintable(message));
        return 1;
    }
    std::printf("%.1f\n", bench::ownPeakResidentMiB());
    return 0;
}

// The next release: a copy of the tree with every twentieth listed file edited in three places, signed.
bool makeNextRelease(const bench::GeneratedTree &tree, const QString &next, const SigningKey &key,
                     qint64 &changedFiles, qint64 &changedBytes) {
    if (QFileInfo::exists(next + QStringLiteral("/release-manifest.sig")) &&
        QFileInfo::exists(next + QStringLiteral("/.largest-edited"))) {
        changedFiles = -1; // reused; counted when made
        return true;
    }
    (void)QDir(next).removeRecursively();
    if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), tree.root, next}) != 0) return false;
    changedFiles = 0;
    changedBytes = 0;
    const QDir root(tree.root);
    // Every twentieth file in key order, and the largest file too, so that one patch is as large as the
    // tree allows and the peak memory of applying it shows.
    QList<qsizetype> chosen;
    qsizetype largest = 0;
    for (qsizetype i = 0; i < tree.files.size(); ++i) {
        if (i % 20 == 0) chosen.append(i);
        if (QFileInfo(tree.files.at(i)).size() > QFileInfo(tree.files.at(largest)).size()) largest = i;
    }
    if (largest % 20 != 0) chosen.append(largest);
    for (const qsizetype i : chosen) {
        QFile file(next + u'/' + root.relativeFilePath(tree.files.at(i)));
        if (!file.open(QIODevice::ReadWrite)) return false;
        const qint64 size = file.size();
        for (const double at : {0.1, 0.5, 0.9}) {
            if (!file.seek(qint64(double(size) * at)) ||
                file.write("edited in 9.9.1!", std::min<qint64>(16, size)) < 0)
                return false;
        }
        ++changedFiles;
        changedBytes += size;
    }
    QFile mark(next + QStringLiteral("/.largest-edited")); // the shape of this next release, for reuse
    return publishReleaseManifest(next, {kNewVersion, kNewBuild, QString(releaseChannel)}, key) &&
           mark.open(QIODevice::WriteOnly);
}

// Runs one staging child; appends its wall and processor time (the child's own, user and system: a
// loaded machine stretches the one, not the other) and its peak resident memory.
bool runChild(const QStringList &arguments, QList<bench::Timing> &timings, std::vector<double> &peaks) {
    (void)QProcess::execute(QStringLiteral("sync"), {}); // outside the timing: earlier runs' writes
    QProcess child;
    const bool staged = bench::timed(
        [&] {
            child.start(QCoreApplication::applicationFilePath(), arguments);
            return child.waitForFinished(-1) && child.exitStatus() == QProcess::NormalExit &&
                   child.exitCode() == 0;
        },
        timings);
    if (!staged) {
        std::fprintf(stderr, "%s", child.readAllStandardError().constData());
        return false;
    }
    peaks.push_back(child.readAllStandardOutput().trimmed().toDouble());
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() > 1 && arguments.at(1).startsWith(QStringLiteral("--stage-")))
        return stageOnly(arguments);
    arguments.removeFirst();
    const bench::CommandLine command = bench::readCommandLine(arguments, 3, kUsage);
    if (command.exitCode >= 0) return command.exitCode;
    const int runs = command.runs;
    arguments = command.arguments;
    const QString work = arguments.value(0, QStringLiteral("/tmp/orvane-bench-delta"));
    QDir().mkpath(work);

    SigningKey key;
    bench::GeneratedTree tree;
    QString message;
    if (!bench::loadTestKey(key, &message) ||
        !bench::generateReleaseTree(bench::kSharedTreeDirectory, bench::ReleaseTreeShape(), key, tree,
                                    &message)) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return 1;
    }
    const QString next = work + QStringLiteral("/next-release");
    qint64 changedFiles = 0;
    qint64 changedBytes = 0;
    if (!makeNextRelease(tree, next, key, changedFiles, changedBytes)) {
        std::fprintf(stderr, "cannot make the next release\n");
        return 1;
    }

    const QString package = work + QStringLiteral("/next.package");
    const QString deltaPath = work + QStringLiteral("/next.delta");
    QFile::remove(package);
    QFile::remove(deltaPath);
    PackageSummary full;
    DeltaSummary delta;
    QElapsedTimer clock;
    clock.start();
    if (!writePackage(next, package, full, &message)) {
        std::fprintf(stderr, "writePackage: %s\n", qPrintable(message));
        return 1;
    }
    const double packSeconds = double(clock.restart()) / 1000;
    if (!writeDelta(tree.root, next, deltaPath, delta, {}, &message)) {
        std::fprintf(stderr, "writeDelta: %s\n", qPrintable(message));
        return 1;
    }
    const double deltaSeconds = double(clock.elapsed()) / 1000;
    const QByteArray manifestSha256 = fileSha256Hex(next + QStringLiteral("/release-manifest.json"));

    std::printf("tree: %lld files, %.1f MB; next release: every 20th file and the largest edited (%s)\n",
                qlonglong(tree.files.size()), double(tree.bytes) / 1e6,
                changedFiles < 0 ? "reused from an earlier run"
                                 : qPrintable(QStringLiteral("%1 files, %2 MB")
                                                  .arg(changedFiles)
                                                  .arg(double(changedBytes) / 1e6, 0, 'f', 1)));
    std::printf("delta entries: %lld taken, %lld patched, %lld full; written in %.1f s (package in %.1f s)\n",
                qlonglong(delta.takes), qlonglong(delta.patches), qlonglong(delta.fullEntries), deltaSeconds,
                packSeconds);
    std::printf("size: delta %lld bytes, package %lld bytes, ratio %.4f (target <= 0.10)\n",
                qlonglong(delta.sizeBytes), qlonglong(full.sizeBytes),
                double(delta.sizeBytes) / double(full.sizeBytes));

    QList<bench::Timing> packageTimings, deltaTimings, copyTimings;
    std::vector<double> packagePeak, deltaPeak;
    const QString staged = work + QStringLiteral("/staged");
    const QString copied = work + QStringLiteral("/copied");
    for (int run = 0; run < runs; ++run) {
        // Any staging writes the whole new tree and makes it durable, whichever way it gets the bytes; a
        // plain copy of the installed tree that does the same is the least such work takes on this disk.
        (void)QProcess::execute(QStringLiteral("sync"), {});
        if (!QDir(copied).removeRecursively() ||
            !bench::timed(
                [&] {
                    return bench::runQuietly(QStringLiteral("cp"),
                                             {QStringLiteral("-r"), tree.root, copied}) &&
                           bench::runQuietly(QStringLiteral("sync"), {});
                },
                copyTimings)) {
            std::fprintf(stderr, "cp -r of the installed tree failed\n");
            return 1;
        }
        if (!QDir(staged).removeRecursively() ||
            !runChild({QStringLiteral("--stage-package"), package, staged, QString::number(full.sizeBytes),
                       QString::fromLatin1(full.sha256), QString::number(full.expandedBytes),
                       QString::fromLatin1(manifestSha256)},
                      packageTimings, packagePeak) ||
            !QDir(staged).removeRecursively() ||
            !runChild({QStringLiteral("--stage-delta"), deltaPath, tree.root, staged,
                       QString::number(delta.sizeBytes), QString::fromLatin1(delta.sha256),
                       QString::number(delta.expandedBytes), QString::fromLatin1(manifestSha256),
                       QString::fromLatin1(delta.fromManifestSha256)},
                      deltaTimings, deltaPeak))
            return 1;
    }
    VerifiedManifest check;
    if (!verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, staged, check, &message)) {
        std::fprintf(stderr, "the delta's staged tree does not verify: %s\n", qPrintable(message));
        return 1;
    }
    (void)QDir(staged).removeRecursively();
    (void)QDir(copied).removeRecursively();
    const double boundMiB = double(kMaxPatchBaseSize + (qint64(1) << kMaxDeltaWindowLog)) / 1048576.0;
    const bench::Timing packageTime = bench::median(packageTimings);
    const bench::Timing deltaTime = bench::median(deltaTimings);
    const bench::Timing copyTime = bench::median(copyTimings);
    std::printf("staging, median of %d: package %.2f s wall, %.2f s processor; delta %.2f s wall, %.2f s "
                "processor (verify + build)\n",
                runs, packageTime.wall, packageTime.processor, deltaTime.wall, deltaTime.processor);
    std::printf("staging ratio delta / package: wall %.3f, processor %.3f (target <= 0.5)\n",
                deltaTime.wall / packageTime.wall, deltaTime.processor / packageTime.processor);
    std::printf(
        "copying the installed tree (cp -r, then sync), median of %d: %.2f s wall; delta / copy %.3f, "
        "copy / package %.3f (the delta writes the same bytes as durably)\n",
        runs, copyTime.wall, deltaTime.wall / copyTime.wall, copyTime.wall / packageTime.wall);
    std::printf("peak resident memory: package %.1f MiB, delta %.1f MiB (max %.1f); stated bound for a patch "
                "%.0f MiB plus the workers' buffers\n",
                median(packagePeak), median(deltaPeak), *std::max_element(deltaPeak.begin(), deltaPeak.end()),
                boundMiB);
    return 0;
}
