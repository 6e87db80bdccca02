#pragma once
// Timing shared by the benchmarks: wall-clock and processor seconds of one piece of work, medians over
// interleaved runs, and running a baseline program quietly.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace updater::bench {

// Wall-clock and processor seconds of one piece of work (processor time of this process and of the
// children it waited for, so that a busy machine shows in the one and not the other).
struct Timing {
    double wall = 0;
    double processor = 0;
};

// Runs the work and, when it succeeds, appends its timing.
[[nodiscard]] bool timed(const std::function<bool()> &work, QList<Timing> &timings);

// The median wall time and the median processor time (each taken on its own). timings must not be empty.
Timing median(QList<Timing> timings);

// The command line of a benchmark: "[--runs N] [arguments...]" or "--help". usage is the benchmark's own
// text ("usage: ..." and what it measures).
struct CommandLine {
    int runs = 1;          // N (at least 1), or the benchmark's default when not given
    QStringList arguments; // the rest, in order
    int exitCode = -1;     // 0 after --help, 2 after an option it does not know (usage printed): exit now
};
CommandLine readCommandLine(QStringList arguments, int defaultRuns, const char *usage);

// This process's resident high-water mark (VmHWM) in MiB, 0 when it cannot be read; and its reset to what
// is resident now, so that the mark that follows is that of the work after it.
double ownPeakResidentMiB();
void resetOwnPeakResident();

// Runs the program to its end with standard output discarded; true when it exited normally with 0.
[[nodiscard]] bool runQuietly(const QString &program, const QStringList &arguments);

} // namespace updater::bench
