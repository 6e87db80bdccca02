// How long verifyInstalledTree takes over a release-sized tree, against two programs that only hash the
// same files: "openssl dgst -sha256" and "sha256sum". The tree (about 2,000 files, 600 MB) is generated
// once under /tmp and reused. Every timing is taken with a hot cache, after one untimed run of each, and
// the median of several interleaved runs is reported, in wall-clock and in processor seconds. The ratio to
// openssl dgst should be at most 0.9.
//
// Usage: orvane-bench-verify-tree [--runs N] [tree directory]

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

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    const int runs = bench::takeRunsOption(arguments, 5);
    const QString directory = arguments.value(0, bench::kSharedTreeDirectory);

    SigningKey key;
    QString message;
    bench::GeneratedTree tree;
    if (!bench::loadTestKey(key, &message) ||
        !bench::generateReleaseTree(directory, bench::ReleaseTreeShape{}, key, tree, &message)) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return 1;
    }
    std::printf("tree %s: %lld files, %.1f MB; %d runs each, medians, hot cache\n", qPrintable(tree.root),
                static_cast<long long>(tree.files.size()), double(tree.bytes) / 1e6, runs);

    const std::function<bool()> verify = [&] {
        ReleaseManifest manifest;
        return verifyInstalledTree(tree.root, manifest, &message);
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
            return 1;
        }
        if (!timed(openssl, opensslTimes) || !timed(sha256sum, sha256sumTimes)) {
            std::fprintf(stderr, "a baseline program failed\n");
            return 1;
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
    std::printf("verifyInstalledTree     %6.3f   %6.3f   (%.0f MB/s wall)\n", a.wall, a.processor,
                double(tree.bytes) / 1e6 / a.wall);
    std::printf("openssl dgst -sha256    %6.3f   %6.3f\n", b.wall, b.processor);
    std::printf("sha256sum               %6.3f   %6.3f\n", c.wall, c.processor);
    std::printf("ratio to openssl dgst   %6.2f   %6.2f   (target at most 0.90)\n", a.wall / b.wall,
                a.processor / b.processor);
    std::printf("ratio to sha256sum      %6.2f   %6.2f\n", a.wall / c.wall, a.processor / c.processor);
    return 0;
}
