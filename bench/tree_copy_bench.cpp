// How long the install's two tree copies take over a release-sized tree, against "cp -r" of the same tree
// into a fresh directory:
// - backupTree of the whole tree into a fresh destination (what the data backup does, file by file);
// - carryOverLocalFiles with the tree as the install root and a copy of it as the new release: both trees
//   are verified against their signed manifests, then the walk skips every release file, merges the
//   directories and copies the few files the manifest does not list. The time of the two verifications
//   alone is shown beside it.
// The tree (about 2,000 files, 600 MB) is generated once under /tmp and reused. Every timing is taken with
// a hot source cache, after one untimed round, with the page cache's dirty data written out before each
// timed copy, and the median of several interleaved runs is reported. The target for both ratios is at
// most 1.2.
//
// Usage: orvane-bench-tree-copy [--runs N] [tree directory | small-files]

#include "bench/release_tree_generator.h"
#include "bench/timing.h"
#include "job/tree_copy.h"
#include "release/tree_verification.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace updater;

using bench::median;
using bench::runQuietly;
using bench::timed;
using bench::Timing;

namespace {

const char kUsage[] =
    "usage: orvane-bench-tree-copy [--runs N] [tree directory | small-files]\n"
    "The install's two tree copies (backupTree, carryOverLocalFiles) against \"cp -r\" of the same tree\n"
    "(medians of N interleaved runs, 3 unless given). The tree is the generated release tree unless given;\n"
    "small-files: the verification benchmark's tree of 15,000 small files, where the costs per file count.";

// Removes a copy made by a timed run and writes out what is still dirty, so that the next timed copy
// neither pays for this one's write-back nor finds its target there.
bool resetTarget(const QString &target) {
    return QDir(target).removeRecursively() && runQuietly(QStringLiteral("sync"), {});
}

// The files of the tree that its manifest does not list (the generator's own marker, for one): these are
// what carryOverLocalFiles copies, so they are taken out of the new tree before each run.
QStringList localFiles(const bench::GeneratedTree &tree) {
    QStringList local;
    QDirIterator walk(tree.root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    const QDir root(tree.root);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString relative = root.relativeFilePath(path);
        if (!tree.files.contains(path) && relative != kReleaseManifestFileName &&
            relative != kReleaseSignatureFileName)
            local.append(relative);
    }
    return local;
}

bool removeFiles(const QString &root, const QStringList &relativePaths) {
    for (const QString &relative : relativePaths) {
        if (!QFile::remove(root + u'/' + relative)) return false;
    }
    return true;
}

void print(const char *name, const Timing &timing) {
    std::printf("%-34s %6.3f   %6.3f\n", name, timing.wall, timing.processor);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const bench::CommandLine command = bench::readCommandLine(application.arguments().mid(1), 3, kUsage);
    if (command.exitCode >= 0) return command.exitCode;
    const int runs = command.runs;
    const QStringList &arguments = command.arguments;
    const bool smallFiles = arguments.value(0) == QLatin1StringView("small-files");
    const QString directory =
        smallFiles ? bench::kSmallFilesTreeDirectory : arguments.value(0, bench::kSharedTreeDirectory);
    const bench::ReleaseTreeShape shape =
        smallFiles ? bench::smallFilesTreeShape() : bench::ReleaseTreeShape{};
    const QString scratch = QStringLiteral("/tmp/orvane-bench-tree-copy");

    SigningKey key;
    QString message;
    bench::GeneratedTree tree;
    if (!bench::loadTestKey(key, &message) ||
        !bench::generateReleaseTree(directory, shape, key, tree, &message)) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return 1;
    }
    std::printf("tree %s: %lld listed files, %.1f MB; %d runs each, medians\n", qPrintable(tree.root),
                static_cast<long long>(tree.files.size()), double(tree.bytes) / 1e6, runs);

    const QString cpTarget = scratch + QStringLiteral("/cp");
    const QString backupTarget = scratch + QStringLiteral("/backup");
    const QString ready = scratch + QStringLiteral("/ready");
    if (!QDir(scratch).removeRecursively() || !QDir().mkpath(scratch) ||
        !runQuietly(QStringLiteral("cp"), {QStringLiteral("-r"), tree.root, ready})) {
        std::fprintf(stderr, "cannot prepare %s\n", qPrintable(scratch));
        return 1;
    }

    const QStringList local = localFiles(tree);
    if (!removeFiles(ready, local)) {
        std::fprintf(stderr, "cannot prepare %s\n", qPrintable(ready));
        return 1;
    }

    const std::function<bool()> copy = [&] {
        return runQuietly(QStringLiteral("cp"), {QStringLiteral("-r"), tree.root, cpTarget});
    };
    const std::function<bool()> backup = [&] { return backupTree(tree.root, backupTarget, {}, &message); };
    const std::function<bool()> carryOver = [&] {
        return carryOverLocalFiles(embeddedTrustAnchor(), tree.root, ready, &message);
    };
    const std::function<bool()> verifyBoth = [&] {
        VerifiedManifest manifest;
        return verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, tree.root, manifest,
                                   &message) &&
               verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, ready, manifest, &message);
    };

    QList<Timing> copyTimes;
    QList<Timing> backupTimes;
    QList<Timing> carryOverTimes;
    QList<Timing> verifyTimes;
    for (int round = 0; round <= runs; ++round) {
        if (!resetTarget(cpTarget) || !timed(copy, copyTimes) || !resetTarget(cpTarget)) {
            std::fprintf(stderr, "cp -r failed\n");
            return 1;
        }
        if (!timed(backup, backupTimes) || !resetTarget(backupTarget)) {
            std::fprintf(stderr, "backupTree failed: %s\n", qPrintable(message));
            return 1;
        }
        if (!timed(carryOver, carryOverTimes) || !removeFiles(ready, local) ||
            !timed(verifyBoth, verifyTimes)) {
            std::fprintf(stderr, "carryOverLocalFiles failed: %s\n", qPrintable(message));
            return 1;
        }
        if (round == 0) {
            copyTimes.clear();
            backupTimes.clear();
            carryOverTimes.clear();
            verifyTimes.clear();
        }
    }
    QDir(scratch).removeRecursively();

    const Timing cp = median(copyTimes);
    const Timing b = median(backupTimes);
    const Timing c = median(carryOverTimes);
    std::printf("                                   wall s   processor s\n");
    print("cp -r", cp);
    print("backupTree", b);
    print("carryOverLocalFiles", c);
    print("  verifying both trees alone", median(verifyTimes));
    std::printf("ratio backupTree / cp -r           %6.2f   %6.2f   (target at most 1.20)\n",
                b.wall / cp.wall, b.processor / cp.processor);
    std::printf("ratio carryOverLocalFiles / cp -r  %6.2f   %6.2f   (target at most 1.20)\n",
                c.wall / cp.wall, c.processor / cp.processor);
    return 0;
}
