/*
 * Brackets a callback with clock readings and reduces the collected pairs to medians; the rest
 * serves the benchmark programs around that: options, peak memory and child programs. Processor
 * time is the difference of two running totals that include finished children, so a program run
 * through runQuietly, which waits for it, counts towards the timed call around it. Failed work
 * leaves no entry in the list.
 */
#include "bench/timing.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>

namespace updater::bench {
namespace {

double processorSeconds() {
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    const auto seconds = [](const timeval &time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
           seconds(children.ru_stime);
}

} // namespace

bool timed(const std::function<bool()> &work, QList<Timing> &timings) {
    QElapsedTimer timer;
    // Read before the timer starts, and again after the elapsed time is taken (braces evaluate
    // left to right), so neither reading adds to the wall time.
    const double processorBefore = processorSeconds();
    timer.start();
    if (!work()) return false;
    timings.append({double(timer.nsecsElapsed()) / 1e9, processorSeconds() - processorBefore});
    return true;
}

Timing median(QList<Timing> timings) {
    Timing result;
    std::sort(timings.begin(), timings.end(),
              [](const Timing &a, const Timing &b) { return a.wall < b.wall; });
    // An even count takes the upper middle value: of four runs, index 2, the third smallest.
    result.wall = timings[timings.size() / 2].wall;
    std::sort(timings.begin(), timings.end(),
              [](const Timing &a, const Timing &b) { return a.processor < b.processor; });
    result.processor = timings[timings.size() / 2].processor;
    return result;
}

CommandLine readCommandLine(QStringList arguments, int defaultRuns, const char *usage) {
    CommandLine command;
    command.runs = defaultRuns;
    if (arguments.value(0) == QStringLiteral("--help") || arguments.value(0) == QStringLiteral("-h")) {
        std::printf("%s\n", usage);
        command.exitCode = 0;
        return command;
    }
    if (arguments.size() >= 2 && arguments.first() == QStringLiteral("--runs")) {
        bool isNumber = false;
        command.runs = std::max(1, arguments.at(1).toInt(&isNumber));
        // After "--runs abc" nothing is dropped, so "--runs" itself meets the dash check below and
        // ends in exit code 2; "--runs 0" becomes one run.
        arguments = arguments.mid(isNumber ? 2 : 0);
    }
    // Whatever else starts with a dash is a mistyped option, not a directory to write into.
    if (!arguments.isEmpty() && arguments.first().startsWith(u'-')) {
        std::fprintf(stderr, "%s\n", usage);
        command.exitCode = 2;
        return command;
    }
    command.arguments = arguments;
    return command;
}

double ownPeakResidentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    // The kernel reports kB: "VmHWM: 20480 kB" gives 20.0.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

void resetOwnPeakResident() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

bool runQuietly(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    // -1 waits without a time limit; a program that cannot start makes the wait return false.
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace updater::bench
