// How long verifyInstalledTree takes over a release-sized tree, against two programs that only hash the
// same files on one core: "openssl dgst -sha256" and "sha256sum". Two trees, generated once under /tmp and
// reused: the shared release-sized tree (about 2,000 files, 600 MB), where the bytes count, and one of
// 15,000 small files (as many as a manifest may list), where the costs per file count. Every timing is taken
// with a hot cache, after one untimed run of each, and the median of several interleaved runs is reported, in
// wall-clock and in processor seconds, with the number of cores the verification used. Targets on two cores:
// at most 0.55 of openssl dgst's wall time on the release-sized tree, at most 0.45 on the small files.
//
// Usage: orvane-bench-verify-tree [--runs N] [small-files | release-sized]

#include "base/worker_pool.h"
#include "bench/release_tree_generator.h"
#include "bench/timing.h"
#include "release/tree_verification.h"

#include <QCoreApplication>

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
    "usage: orvane-bench-verify-tree [--runs N] [small-files | release-sized]\n"
    "verifyInstalledTree against \"openssl dgst -sha256\" and \"sha256sum\" of the same files, on the\n"
    "generated release tree and on a tree of 15,000 small files, or on the one tree named (wall and\n"
    "processor, medians of N interleaved runs, 5 unless given).";

// Measures one tree; false when something failed (said on standard error). met says whether the wall
// ratio to openssl dgst is within the target.
bool measure(const bench::GeneratedTree &tree, int runs, double target, bool &met) {
    QString message;
    std::printf("tree %s: %lld files, %.1f MB; %d runs each, interleaved, medians, hot cache\n",
                qPrintable(tree.root), static_cast<long long>(tree.files.size()), double(tree.bytes) / 1e6,
                runs);
    const std::function<bool()> verify = [&] {
        VerifiedManifest manifest;
        return verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, tree.root, manifest, &message);
    };
    const std::function<bool()> openssl = [&] {
        return runQuietly(QStringLiteral("openssl"),
                          QStringList{QStringLiteral("dgst"), QStringLiteral("-sha256")} + tree.files);
    };
    const std::function<bool()> sha256sum = [&] {
        return runQuietly(QStringLiteral("sha256sum"), tree.files);
    };

    // One untimed round warms the cache; the timed rounds interleave the three, so that a change in the
    // machine's load falls on all of them alike.
    QList<Timing> ours;
    QList<Timing> opensslTimes;
    QList<Timing> sha256sumTimes;
    for (int round = 0; round <= runs; ++round) {
        if (!timed(verify, ours)) {
            std::fprintf(stderr, "verifyInstalledTree failed: %s\n", qPrintable(message));
            return false;
        }
        if (!timed(openssl, opensslTimes) || !timed(sha256sum, sha256sumTimes)) {
            std::fprintf(stderr, "a baseline program failed\n");
            return false;
        }
        if (round == 0) {
            ours.clear();
            opensslTimes.clear();
            sha256sumTimes.clear();
        }
    }
    const Timing a = median(ours);
    const Timing b = median(opensslTimes);
    const Timing c = median(sha256sumTimes);

    std::printf("                        wall s   processor s\n");
    std::printf("verifyInstalledTree     %6.3f   %6.3f   (%.0f MB/s wall, %d cores)\n", a.wall, a.processor,
                double(tree.bytes) / 1e6 / a.wall, workerCount());
    std::printf("openssl dgst -sha256    %6.3f   %6.3f   (one core)\n", b.wall, b.processor);
    std::printf("sha256sum               %6.3f   %6.3f   (one core)\n", c.wall, c.processor);
    std::printf("ratio to openssl dgst   %6.2f   %6.2f   (target: wall at most %.2f on two cores)\n",
                a.wall / b.wall, a.processor / b.processor, target);
    std::printf("ratio to sha256sum      %6.2f   %6.2f\n", a.wall / c.wall, a.processor / c.processor);
    met = met && a.wall / b.wall <= target;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const bench::CommandLine command = bench::readCommandLine(application.arguments().mid(1), 5, kUsage);
    if (command.exitCode >= 0) return command.exitCode;
    const int runs = command.runs;

    SigningKey key;
    QString message;
    if (!bench::loadTestKey(key, &message)) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return 1;
    }
    const QString only = command.arguments.value(0);
    if (command.arguments.size() > 1 ||
        (!only.isEmpty() && only != QLatin1StringView("small-files") && only != QLatin1StringView("release-sized"))) {
        std::fprintf(stderr, "%s\n", kUsage);
        return 2;
    }
    const struct {
        QString name;
        QString directory;
        bench::ReleaseTreeShape shape;
        double target; // wall time against openssl dgst's
    } trees[] = {
        {QStringLiteral("release-sized"), bench::kSharedTreeDirectory, bench::ReleaseTreeShape{}, 0.55},
        {QStringLiteral("small-files"), bench::kSmallFilesTreeDirectory, bench::smallFilesTreeShape(), 0.45},
    };
    std::printf("verifyInstalledTree on %d cores (the processors this process may use, at most %d)\n",
                workerCount(), kMaxWorkers);
    bool met = true;
    for (const auto &each : trees) {
        if (!only.isEmpty() && only != each.name) continue;
        bench::GeneratedTree tree;
        if (!bench::generateReleaseTree(each.directory, each.shape, key, tree, &message)) {
            std::fprintf(stderr, "%s\n", qPrintable(message));
            return 1;
        }
        if (!measure(tree, runs, each.target, met)) return 1;
    }
    std::printf("%s\n", met ? "target met" : "target NOT met");
    return met ? 0 : 1;
}
