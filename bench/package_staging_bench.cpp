// How long stagePackage takes to unpack the package of a release-sized tree, against "unzip -q" of an
// equivalent zip archive of the same files (deflate, made by "zip -r" at its default level, the level the
// package writer uses too), and the peak resident memory of each. Both run as child processes started the
// same way, each into a fresh directory after the page cache's dirty data has been written out; the
// staging child is this program itself. The median of several interleaved runs is reported, with a hot
// cache for the package and the archive (both were just written).
//
// Staging ends with the staged tree flushed to disk (a release must not be marked complete before its
// files are durable), which "unzip -q" never does. So that this difference is visible, the write-back of
// each unzipped tree is timed as well ("sync" right after it) and a second ratio is printed against unzip
// plus that write-back, the same durability. The target applies to the first ratio.
//
// Two trees are measured, alike but for their largest file: the generated tree that the other benchmarks
// share (largest file 140 MB) and one whose largest file is 256 MiB, the largest an entry may unpack to.
// The same peak memory for both shows that staging's memory does not grow with the largest entry.
// Targets on two cores: wall ratio at most 0.35 for the tree with the 256 MiB file (the shared tree's ratio
// is printed too), peak resident memory at most 16 MiB for both.
//
// Usage: orvane-bench-package [--runs N] [work directory]

#include "base/digest.h"
#include "base/worker_pool.h"
#include "bench/release_tree_generator.h"
#include "bench/timing.h"
#include "package/package_staging.h"
#include "publish/package_writer.h"
#include "release/tree_verification.h"
#include "trust/offer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace updater;

namespace {

const char kUsage[] =
    "usage: orvane-bench-package [--runs N] [work directory]\n"
    "Staging a full package against \"unzip -q\" of the equivalent zip, on two release trees (wall and\n"
    "processor, medians of N interleaved runs, 3 unless given), and peak resident memory. The work\n"
    "directory is /tmp/orvane-bench-package unless given.";

// The generator's release identity, which the offer must state.
const QString kVersion = QStringLiteral("9.9.0");
constexpr qint64 kBuild = 990;

struct Measurement {
    double seconds = 0;   // wall clock
    double processor = 0; // user and system time of the child
    double peakMiB = 0;
};

// The high-water mark of the resident memory of a live process (VmHWM), in MiB; 0 when it has ended. It
// belongs to the process's own address space, made afresh by exec, so unlike the rusage of a child it does
// not start from the memory of the parent that spawned it.
double peakResidentMiB(pid_t process) {
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Runs the program to its end in workingDirectory (or here) and measures its wall time and the peak of its
// resident memory, sampled every 10 ms (the mark only grows, so the samples miss at most the growth of its
// last 10 ms; sparse, so that the sampling takes little from a child that uses both cores). Its standard
// output goes to outputFile when one is named. False unless it exited with 0.
bool runMeasured(const std::vector<std::string> &arguments, Measurement &measurement,
                 const QString &workingDirectory = {}, const QString &outputFile = {}) {
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    const QByteArray directory = QFile::encodeName(workingDirectory);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!directory.isEmpty()) posix_spawn_file_actions_addchdir_np(&actions, directory.constData());
    const QByteArray output = QFile::encodeName(outputFile);
    if (!output.isEmpty())
        posix_spawn_file_actions_addopen(&actions, 1, output.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    ::sync(); // neither side pays for the other's write-back
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    double peak = 0;
    for (;;) {
        // Waited for without reaping, so that its /proc entry is still its own when sampled.
        siginfo_t info{};
        if (::waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
        peak = std::max(peak, peakResidentMiB(child));
        if (info.si_pid == child) break;
        ::usleep(10000);
    }
    const auto end = std::chrono::steady_clock::now();
    struct rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child) return false;
    const auto seconds = [](const timeval &time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    measurement = {std::chrono::duration<double>(end - start).count(),
                   seconds(usage.ru_utime) + seconds(usage.ru_stime), peak};
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string text(const QString &value) {
    return value.toStdString();
}

// Child mode: stages one package with the offer given on the command line, and nothing else. Its own peak
// resident memory, exact, goes to standard output.
int stageOnly(char **argv) {
    UpdateOffer offer;
    offer.version = kVersion;
    offer.build = kBuild;
    offer.sizeBytes = std::atoll(argv[4]);
    offer.sha256 = QByteArray(argv[5]);
    offer.expandedBytes = std::atoll(argv[6]);
    offer.manifestSha256 = QByteArray(argv[7]);
    QString message;
    if (!stagePackage(embeddedTrustAnchor(), QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]), offer,
                      &message)) {
        std::fprintf(stderr, "stagePackage: %s\n", message.toUtf8().constData());
        return 1;
    }
    std::printf("%.2f\n", peakResidentMiB(::getpid()));
    return 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct TreeResult {
    std::vector<double> unzipSeconds, unzipDurableSeconds, unzipWriteBackSeconds, stageSeconds,
        unzipProcessor, stageProcessor, unzipPeak, stagePeak;
};

// Packs the tree both ways, then unpacks each runs times, interleaved, into fresh directories.
bool measureTree(const std::string &program, const QString &work, const bench::GeneratedTree &tree, int runs,
                 TreeResult &result) {
    const QString package = work + QStringLiteral("/tree.pkg");
    const QString zip = work + QStringLiteral("/tree.zip");
    const QString unzipped = work + QStringLiteral("/unzipped");
    const QString staged = work + QStringLiteral("/staged");
    const QString report = work + QStringLiteral("/stage-peak.txt");

    PackageSummary summary;
    QString message;
    if (!writePackage(tree.root, package, summary, &message)) {
        std::fprintf(stderr, "writePackage: %s\n", qPrintable(message));
        return false;
    }
    // Exactly what the package holds: the listed files and the manifest pair (not the generator's stamp).
    std::vector<std::string> zipCommand{"zip",
                                        "-q",
                                        "-X",
                                        text(zip),
                                        text(QString(kReleaseManifestFileName)),
                                        text(QString(kReleaseSignatureFileName))};
    const QDir root(tree.root);
    for (const QString &file : tree.files)
        zipCommand.push_back(text(root.relativeFilePath(file)));
    Measurement ignored;
    QFile::remove(zip);
    if (!runMeasured(zipCommand, ignored, tree.root)) {
        std::fprintf(stderr, "zip failed\n");
        return false;
    }
    const QByteArray manifestSha256 = fileSha256Hex(root.filePath(kReleaseManifestFileName));

    for (int run = 0; run < runs; ++run) {
        Measurement unzip;
        Measurement stage;
        double unzipWriteBack = 0;
        const auto timedSync = [&unzipWriteBack] {
            const auto start = std::chrono::steady_clock::now();
            ::sync();
            unzipWriteBack = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return true;
        };
        if (!QDir(unzipped).removeRecursively() || !QDir(staged).removeRecursively() ||
            !runMeasured({"unzip", "-q", text(zip), "-d", text(unzipped)}, unzip) || !timedSync() ||
            !runMeasured({program, "--stage", text(package), text(staged), std::to_string(summary.sizeBytes),
                          summary.sha256.toStdString(), std::to_string(summary.expandedBytes),
                          manifestSha256.toStdString()},
                         stage, {}, report)) {
            std::fprintf(stderr, "a run failed\n");
            return false;
        }
        QFile reported(report); // the child's own exact figure, beside the sampled one
        if (reported.open(QIODevice::ReadOnly))
            stage.peakMiB = std::max(stage.peakMiB, reported.readAll().trimmed().toDouble());
        result.unzipSeconds.push_back(unzip.seconds);
        result.unzipDurableSeconds.push_back(unzip.seconds + unzipWriteBack);
        result.unzipWriteBackSeconds.push_back(unzipWriteBack);
        result.unzipProcessor.push_back(unzip.processor);
        result.stageProcessor.push_back(stage.processor);
        result.unzipPeak.push_back(unzip.peakMiB);
        result.stageSeconds.push_back(stage.seconds);
        result.stagePeak.push_back(stage.peakMiB);
    }
    // The last staged tree must be the release itself.
    VerifiedManifest verified;
    if (!verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, staged, verified, &message)) {
        std::fprintf(stderr, "the staged tree does not verify: %s\n", qPrintable(message));
        return false;
    }
    std::printf("  package %.1f MB, zip %.1f MB\n", double(summary.sizeBytes) / 1e6,
                double(QFileInfo(zip).size()) / 1e6);
    QDir(unzipped).removeRecursively();
    QDir(staged).removeRecursively();
    QFile::remove(zip);
    QFile::remove(package);
    QFile::remove(report);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 8 && std::string(argv[1]) == "--stage") return stageOnly(argv);

    QCoreApplication application(argc, argv);
    const bench::CommandLine command = bench::readCommandLine(application.arguments().mid(1), 3, kUsage);
    if (command.exitCode >= 0) return command.exitCode;
    const int runs = command.runs;
    const QStringList &arguments = command.arguments;
    const QString work = arguments.value(0, QStringLiteral("/tmp/orvane-bench-package"));
    if (!QDir().mkpath(work)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(work));
        return 1;
    }

    SigningKey key;
    QString message;
    if (!bench::loadTestKey(key, &message)) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return 1;
    }
    bench::ReleaseTreeShape largest256MiB;
    largest256MiB.largeFileSizes = {268'435'456, 140'000'000, 60'000'000, 60'000'000, 25'000'000};
    const struct {
        const char *name;
        QString directory;
        bench::ReleaseTreeShape shape;
        bool ratioTarget;
    } trees[] = {
        {"shared generated tree", bench::kSharedTreeDirectory, bench::ReleaseTreeShape{}, false},
        {"tree with a 256 MiB file", QStringLiteral("/tmp/orvane-bench-release-tree-256mib"), largest256MiB,
         true},
    };

    bool met = true;
    std::vector<double> peaks;
    std::printf("%d interleaved runs each, medians; both as child processes, after a sync; stagePackage on "
                "%d cores, unzip on one\n",
                runs, workerCount());
    for (const auto &each : trees) {
        bench::GeneratedTree tree;
        if (!bench::generateReleaseTree(each.directory, each.shape, key, tree, &message)) {
            std::fprintf(stderr, "%s\n", qPrintable(message));
            return 1;
        }
        const qint64 largest =
            *std::max_element(each.shape.largeFileSizes.begin(), each.shape.largeFileSizes.end());
        std::printf("%s (%s): %lld files, %.1f MB, largest file %.1f MiB\n", each.name, qPrintable(tree.root),
                    static_cast<long long>(tree.files.size()), double(tree.bytes) / 1e6,
                    double(largest) / 1048576.0);
        TreeResult result;
        if (!measureTree(text(QCoreApplication::applicationFilePath()), work, tree, runs, result)) return 1;
        const double ratio = median(result.stageSeconds) / median(result.unzipSeconds);
        const double peak = *std::max_element(result.stagePeak.begin(), result.stagePeak.end());
        std::printf("  unzip -q       %6.2f s wall  %6.2f s processor   peak RSS %5.1f MiB\n",
                    median(result.unzipSeconds), median(result.unzipProcessor), median(result.unzipPeak));
        std::printf("  stagePackage   %6.2f s wall  %6.2f s processor   peak RSS %5.1f MiB (highest run)\n",
                    median(result.stageSeconds), median(result.stageProcessor), peak);
        std::printf("  ratio stagePackage / unzip -q: %.2f wall%s, %.2f processor\n", ratio,
                    each.ratioTarget ? " (target at most 0.35)" : "",
                    median(result.stageProcessor) / median(result.unzipProcessor));
        std::printf("  ratio stagePackage / (unzip -q, then sync %.2f s): %.2f wall, the same durability\n",
                    median(result.unzipWriteBackSeconds),
                    median(result.stageSeconds) / median(result.unzipDurableSeconds));
        met = met && (!each.ratioTarget || ratio <= 0.35) && peak <= 16.0;
        peaks.push_back(peak);
    }
    std::printf("peak memory with the 256 MiB entry against the other tree: %+.1f MiB\n",
                peaks[1] - peaks[0]);
    std::printf("%s\n", met ? "targets met" : "targets NOT met");
    return met ? 0 : 1;
}
