#include "bench/timing.h"

#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>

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
    result.wall = timings[timings.size() / 2].wall;
    std::sort(timings.begin(), timings.end(),
              [](const Timing &a, const Timing &b) { return a.processor < b.processor; });
    result.processor = timings[timings.size() / 2].processor;
    return result;
}

int takeRunsOption(QStringList &arguments, int defaultRuns) {
    if (arguments.size() < 2 || arguments.first() != QStringLiteral("--runs")) return defaultRuns;
    const int runs = std::max(1, arguments.at(1).toInt());
    arguments = arguments.mid(2);
    return runs;
}

bool runQuietly(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace updater::bench
