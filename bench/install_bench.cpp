// How long a whole install takes, against one single-threaded verifyInstalledTree pass over the same
// release (the pass is held to one core by the process's processor affinity, the cost of verifying one
// tree the plain way). The new release is the generated benchmark tree (about 2,000 files, 600 MB, see
// release_tree_generator.h); the installed release is a slightly older copy of it (one file in twenty
// changed, signed as 9.8.0). The install proves both trees twice (once in its checks, once again before
// it copies the installation's own files), each time on every core; the target on two cores is at most
// 2.5 of the single-threaded pass.
//
// Each run builds a fresh job layout from the two trees (untimed, flushed to disk), times one
// verifyInstalledTree of the staged tree with a hot cache, then times runInstall through to "complete" with
// a launch that confirms at once (the start of a real release is not the transaction's work). The two are
// interleaved run by run; medians of the runs are printed, wall and processor time.
//
// The generated tree is the one the other benchmarks use (/tmp/orvane-bench-release-tree, made once and
// reused); the older copy and the job layouts go to the work directory.
//
// Usage: orvane-bench-install [--runs N] [work directory]

#include "base/digest.h"
#include "base/release_channel.h"
#include "base/worker_pool.h"
#include "bench/release_tree_generator.h"
#include "bench/timing.h"
#include "job/install_transaction.h"
#include "job/update_job.h"
#include "publish/manifest_builder.h"
#include "publish/offer_writer.h"
#include "release/tree_verification.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <sched.h>

using namespace updater;

namespace {

const char kUsage[] =
    "usage: orvane-bench-install [--runs N] [work directory]\n"
    "A whole install of the generated release tree against one single-threaded verification pass of it\n"
    "(wall and processor, medians of N interleaved runs, 1 unless given). The work directory is\n"
    "/tmp/orvane-bench-install unless given.";

const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kHost = QStringLiteral("updates.example.com");

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
           file.write(bytes) == bytes.size();
}

// The installed release: the generated tree with one file in twenty changed, signed as the older 9.8.0.
bool makeOlderRelease(const bench::GeneratedTree &tree, const QString &directory, const SigningKey &key,
                      QString *message) {
    QDir(directory).removeRecursively();
    if (!QDir().mkpath(QFileInfo(directory).absolutePath()) ||
        !bench::runQuietly(QStringLiteral("cp"), {QStringLiteral("-a"), tree.root, directory})) {
        *message = QStringLiteral("cannot copy the release to ") + directory;
        return false;
    }
    for (qsizetype i = 0; i < tree.files.size(); i += 20) {
        QFile file(directory + tree.files.at(i).mid(tree.root.size()));
        if (!file.open(QIODevice::Append) || file.write("\nas in 9.8.0\n") < 0) {
            *message = QStringLiteral("cannot change ") + file.fileName();
            return false;
        }
    }
    return publishReleaseManifest(directory, ReleaseIdentity{QStringLiteral("9.8.0"), 980, releaseChannel},
                                  key, message);
}

struct Layout {
    QString parent;
    QString root;
    QString jobDirectory;
    QString ready;
    QString localAppData;
};

// P/Orvane (the older release plus a settings file), P/Orvane更新恢复/<token>/ready (the new release), the
// user data folder, and the job record as the application writes it, with a signed offer.
bool makeLayout(const QString &parent, const QString &older, const QString &newer, const SigningKey &key,
                Layout &layout, QString *message) {
    QDir(parent).removeRecursively();
    layout.parent = parent;
    layout.root = parent + QStringLiteral("/Orvane");
    layout.jobDirectory = parent + QStringLiteral("/Orvane更新恢复/") + kToken;
    layout.ready = layout.jobDirectory + QStringLiteral("/ready");
    layout.localAppData = parent + QStringLiteral("/LocalAppData");
    const QString data = layout.localAppData + QStringLiteral("/Quellbright");
    if (!QDir().mkpath(layout.jobDirectory) ||
        !bench::runQuietly(QStringLiteral("cp"), {QStringLiteral("-a"), older, layout.root}) ||
        !bench::runQuietly(QStringLiteral("cp"), {QStringLiteral("-a"), newer, layout.ready}) ||
        !writeFile(layout.root + QStringLiteral("/settings.ini"), "volume=7\n") ||
        !writeFile(data + QStringLiteral("/saves/slot1.sav"), QByteArray(200000, 's')) ||
        !writeFile(data + QStringLiteral("/profile.json"), "{}\n") ||
        !writeFile(data + QStringLiteral("/updates/cache.bin"), QByteArray(1000000, 'u')))
        return false;

    OfferRelease offer;
    offer.version = QStringLiteral("9.9.0");
    offer.build = 990;
    offer.sizeBytes = 300000000;
    offer.expandedBytes = 600000000;
    offer.downloadUrl = QStringLiteral("https://") + kHost + QStringLiteral("/orvane/9.9.0.package");
    offer.sha256 = QByteArray(64, 'a');
    offer.manifestSha256 = fileSha256Hex(layout.ready + QStringLiteral("/release-manifest.json"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    offer.issuedAt = now.addSecs(-3600);
    offer.expiresAt = now.addDays(30);
    QByteArray envelope;
    if (!signOffer(offerPayload(offer), key, envelope, message)) return false;

    const QJsonObject source{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("channel"), QString(releaseChannel)},
        {QStringLiteral("feedUrl"), QStringLiteral("https://") + kHost + QStringLiteral("/feed.json")},
        {QStringLiteral("allowedHosts"), QJsonArray{kHost}}};
    const UpdateJob record = UpdateJob::prepared(kToken, layout.root, 0, data, source, envelope);
    // Written back to disk before anything is timed, so that no flush of the copies falls into a timing.
    return writeFile(layout.jobDirectory + QStringLiteral("/job.json"), serializeUpdateJob(record)) &&
           bench::runQuietly(QStringLiteral("sync"), {});
}

// Runs work with this process held to one of the processors it may use, then lets it use all of them
// again; false when the affinity cannot be set or the work fails.
bool onOneCore(const std::function<bool()> &work) {
    cpu_set_t all;
    if (::sched_getaffinity(0, sizeof all, &all) != 0) return false;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &all))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return false;
    const bool done = work();
    return ::sched_setaffinity(0, sizeof all, &all) == 0 && done;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const bench::CommandLine command = bench::readCommandLine(application.arguments().mid(1), 1, kUsage);
    if (command.exitCode >= 0) return command.exitCode;
    const int runs = command.runs;
    const QStringList &arguments = command.arguments;
    const QString work = arguments.value(0, QStringLiteral("/tmp/orvane-bench-install"));

    SigningKey key;
    QString message;
    bench::GeneratedTree tree;
    const QString older = work + QStringLiteral("/older-release");
    if (!bench::loadTestKey(key, &message) ||
        !bench::generateReleaseTree(bench::kSharedTreeDirectory, bench::ReleaseTreeShape{}, key, tree,
                                    &message) ||
        !makeOlderRelease(tree, older, key, &message)) {
        std::fprintf(stderr, "cannot prepare the releases: %s\n", qPrintable(message));
        return 1;
    }
    std::printf("new release %s: %lld files, %.1f MB; installed: 9.8.0, one file in twenty changed\n",
                qPrintable(tree.root), static_cast<long long>(tree.files.size()), double(tree.bytes) / 1e6);

    const LaunchCallback confirmAtOnce = [](const QString &, const QString &, QString *) { return true; };
    QList<bench::Timing> verifyTimes;
    QList<bench::Timing> installTimes;
    for (int round = 0; round < runs; ++round) {
        Layout layout;
        if (!makeLayout(work + QStringLiteral("/run"), older, tree.root, key, layout, &message)) {
            std::fprintf(stderr, "cannot build the job layout: %s\n", qPrintable(message));
            return 1;
        }
        qputenv("LOCALAPPDATA", layout.localAppData.toUtf8());

        // The baseline, with a hot cache: one untimed pass reads the staged tree in, the second is timed,
        // both on one core.
        VerifiedManifest manifest;
        const std::function<bool()> verify = [&] {
            return onOneCore([&] {
                return verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, layout.ready, manifest,
                                           &message);
            });
        };
        QList<bench::Timing> warmUp;
        if (!bench::timed(verify, warmUp) || !bench::timed(verify, verifyTimes)) {
            std::fprintf(stderr, "verifyInstalledTree failed: %s\n", qPrintable(message));
            return 1;
        }
        const std::function<bool()> install = [&] {
            return runInstall(embeddedTrustAnchor(), layout.jobDirectory, confirmAtOnce, &message);
        };
        if (!bench::timed(install, installTimes)) {
            std::fprintf(stderr, "runInstall failed: %s\n", qPrintable(message));
            return 1;
        }
        std::printf("run %d: verifyInstalledTree %.3f s, runInstall %.3f s, ratio %.2f (wall)\n", round + 1,
                    verifyTimes.last().wall, installTimes.last().wall,
                    installTimes.last().wall / verifyTimes.last().wall);
    }
    // The copies are made afresh on every start; only the shared generated tree stays for reuse.
    QDir(work).removeRecursively();

    const bench::Timing verify = bench::median(verifyTimes);
    const bench::Timing install = bench::median(installTimes);
    std::printf("median of %d run(s), hot cache                          wall s   processor s\n", runs);
    std::printf("verifyInstalledTree, one pass on one core, new release   %7.3f   %7.3f\n", verify.wall,
                verify.processor);
    std::printf("runInstall, the whole install, on %2d cores               %7.3f   %7.3f\n", workerCount(),
                install.wall, install.processor);
    const double ratio = install.wall / verify.wall;
    std::printf(
        "ratio                                                  %7.2f   %7.2f   (target: wall at most "
        "2.5 on two cores)\n",
        ratio, install.processor / verify.processor);
    return 0;
}
