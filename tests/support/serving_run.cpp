/*
 * Runs the child from a local event loop that its exit, a process error or the timer can end, then
 * tells these apart by the process state and reads the output files back.
 */
#include "tests/support/serving_run.h"

#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <utility>

namespace updater::test {

ProgramResult runProgramServing(const QString &program, const QStringList &arguments,
                                const QString &outputDirectory, int timeoutMs) {
    const QString out = outputDirectory + QStringLiteral("/stdout.txt");
    const QString err = outputDirectory + QStringLiteral("/stderr.txt");
    QProcess process;
    process.setStandardOutputFile(out);
    process.setStandardErrorFile(err);
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // QProcess does not emit finished for a program that could not start.
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    process.start(program, arguments);
    loop.exec();
    ProgramResult result;
    // NotRunning is also the state after a failed start, so the error is checked as well.
    result.finished = process.state() == QProcess::NotRunning && process.error() != QProcess::FailedToStart;
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    for (const auto &[path, bytes] :
         {std::pair{out, &result.standardOutput}, std::pair{err, &result.standardError}}) {
        QFile file(path);
        // An output file that cannot be opened leaves its bytes empty.
        if (file.open(QIODevice::ReadOnly)) *bytes = file.readAll();
    }
    return result;
}

} // namespace updater::test
