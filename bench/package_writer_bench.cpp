// How long writePackage (what "orvane-publish package" runs) takes to pack the generated release tree
// that the benchmarks share, against "zip -r" of the same files (deflate at zip's default level, the level
// the writer uses), and the peak resident memory while it packs. The writer runs with one compressor and
// with one per processor this process may use; the two packages must be the same bytes. The median of
// several interleaved runs is reported, each after a sync, with a hot cache (the tree was just read).
//
// writePackage ends with the package on disk (its atomic save flushes it), which zip never does; so a
// second ratio is printed against zip followed by a timed sync, the same durability.
//
// Usage: orvane-bench-package-writer [--runs N] [work directory]

#include "base/digest.h"
#include "base/worker_pool.h"
#include "bench/release_tree_generator.h"
#include "bench/timing.h"
#include "publish/package_writer.h"
#include "release/tree_verification.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>

using namespace updater;
using bench::median;
using bench::timed;
using bench::Timing;

namespace {

const char kUsage[] =
    "usage: orvane-bench-package-writer [--runs N] [work directory]\n"
    "writePackage (one compressor, and one per processor) against \"zip -r\" of the same files, on the\n"
    "shared generated release tree (wall and processor, medians of N interleaved runs, 3 unless given),\n"
    "and the peak resident memory while packing. The work directory is /tmp/orvane-bench-package-writer\n"
    "unless given.";

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const bench::CommandLine command = bench::readCommandLine(application.arguments().mid(1), 3, kUsage);
    if (command.exitCode >= 0) return command.exitCode;
    // Absolute: zip runs in the tree's root, and so does this process from then on.
    const QString work =
        QDir(command.arguments.value(0, QStringLiteral("/tmp/orvane-bench-package-writer"))).absolutePath();
    if (!QDir().mkpath(work)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(work));
        return 1;
    }
    SigningKey key;
    QString message;
    bench::GeneratedTree tree;
    if (!bench::loadTestKey(key, &message) ||
        !bench::generateReleaseTree(bench::kSharedTreeDirectory, bench::ReleaseTreeShape{}, key, tree,
                                    &message)) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return 1;
    }
    const int processors = workerCount();
    std::printf("tree %s: %lld files, %.1f MB; %d interleaved runs each, medians, each after a sync; "
                "writePackage with 1 and %d compressors, zip on one processor\n",
                qPrintable(tree.root), static_cast<long long>(tree.files.size()), double(tree.bytes) / 1e6,
                command.runs, processors);

    // Exactly what the package holds: the listed files and the manifest pair (not the generator's stamp),
    // by their paths in the tree, zip running in its root.
    const QString archive = work + QStringLiteral("/tree.zip");
    QStringList zipArguments{QStringLiteral("-q"),
                             QStringLiteral("-r"),
                             QStringLiteral("-X"),
                             archive,
                             QString(kReleaseManifestFileName),
                             QString(kReleaseSignatureFileName)};
    const QDir root(tree.root);
    for (const QString &file : tree.files)
        zipArguments.append(root.relativeFilePath(file));
    if (!QDir::setCurrent(tree.root)) return 1;

    const QString packages[2] = {work + QStringLiteral("/one.pkg"), work + QStringLiteral("/all.pkg")};
    const int compressors[2] = {1, processors};
    QList<Timing> zipTimes, packTimes[2];
    QList<double> syncSeconds;
    double peak = 0;
    PackageSummary summaries[2];
    for (int run = 0; run < command.runs; ++run) {
        QFile::remove(archive);
        ::sync();
        if (!timed([&] { return bench::runQuietly(QStringLiteral("zip"), zipArguments); }, zipTimes)) {
            std::fprintf(stderr, "zip failed\n");
            return 1;
        }
        const auto start = std::chrono::steady_clock::now();
        ::sync();
        syncSeconds.append(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        for (int each = 0; each < 2; ++each) {
            QFile::remove(packages[each]);
            ::sync();
            bench::resetOwnPeakResident();
            PackageWriting how;
            how.compressors = compressors[each];
            const bool packed =
                timed([&] { return writePackage(tree.root, packages[each], summaries[each], how, &message); },
                      packTimes[each]);
            if (!packed) {
                std::fprintf(stderr, "writePackage: %s\n", qPrintable(message));
                return 1;
            }
            if (each == 1) peak = std::max(peak, bench::ownPeakResidentMiB());
        }
    }
    if (summaries[0].sha256 != summaries[1].sha256) {
        std::fprintf(stderr, "the packages of 1 and %d compressors differ\n", processors);
        return 1;
    }
    std::sort(syncSeconds.begin(), syncSeconds.end());
    const double zipSync = syncSeconds[syncSeconds.size() / 2];
    const Timing zip = median(zipTimes);
    const Timing one = median(packTimes[0]);
    const Timing all = median(packTimes[1]);
    std::printf("  package %.1f MB (the same bytes from 1 and %d compressors), zip %.1f MB\n",
                double(summaries[1].sizeBytes) / 1e6, processors, double(QFileInfo(archive).size()) / 1e6);
    std::printf("  zip -r                        %6.2f s wall  %6.2f s processor\n", zip.wall, zip.processor);
    std::printf("  writePackage, 1 compressor    %6.2f s wall  %6.2f s processor\n", one.wall, one.processor);
    std::printf("  writePackage, %2d compressors  %6.2f s wall  %6.2f s processor   peak RSS %5.1f MiB "
                "(the whole benchmark's)\n",
                processors, all.wall, all.processor, peak);
    std::printf(
        "  ratio package / zip -r: %.2f wall on %d processors (%.2f with 1 compressor), %.2f processor\n",
        all.wall / zip.wall, processors, one.wall / zip.wall, all.processor / zip.processor);
    std::printf("  ratio package / (zip -r, then sync %.2f s): %.2f wall, the same durability\n", zipSync,
                all.wall / (zip.wall + zipSync));
    for (const QString &path : packages)
        QFile::remove(path);
    QFile::remove(archive);
    return 0;
}
