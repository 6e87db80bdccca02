#include "tests/crashpoint/helper_under_interposer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

#include <mutex>
#include <shared_mutex>

#include <unistd.h>

namespace updater::test {

namespace {

// The points run on several threads, and a child forked on one of them holds every file this program has
// open until it executes its own program. A helper copy written meanwhile stays open for writing in that
// child, and executing the copy then fails with "text file busy". Starting a process takes this lock
// shared, writing a program to execute takes it alone.
std::shared_mutex &processStartLock() {
    static std::shared_mutex lock;
    return lock;
}

QProcessEnvironment helperEnvironment(const InstallJob &job) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LOCALAPPDATA"), job.localAppData());
    // The new release confirms its start and ends at once: nothing may run from the install root when the
    // next run's instance scan looks.
    environment.insert(QStringLiteral("ORVANE_STANDIN_MODE"), QStringLiteral("confirm"));
    environment.insert(QStringLiteral("ORVANE_STANDIN_LIFETIME_MS"), QStringLiteral("0"));
    for (const char *name : {"ORVANE_FSCALL_LOG", "ORVANE_FSCALL_KILL_BEFORE", "ORVANE_FSCALL_KILL_AFTER",
                             "ORVANE_FSCALL_FAIL", "ORVANE_FSCALL_ERRNO", "LD_PRELOAD"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

void applyControl(const FsControl &control, const QString &log, QProcessEnvironment &environment) {
    if (control.kind == FsControl::Kind::None) return;
    environment.insert(QStringLiteral("LD_PRELOAD"), fsInterposerLibrary());
    // The sanitizer runtime insists on coming first among the loaded libraries; the interposer must come
    // first to see the calls. Each forwards to the next, so the order is harmless.
    QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (!sanitizer.isEmpty()) sanitizer += QLatin1Char(':');
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       sanitizer + QStringLiteral("verify_asan_link_order=0"));
    environment.insert(QStringLiteral("ORVANE_FSCALL_LOG"), log);
    const QString number = QString::number(control.call);
    switch (control.kind) {
    case FsControl::Kind::KillBefore:
        environment.insert(QStringLiteral("ORVANE_FSCALL_KILL_BEFORE"), number);
        break;
    case FsControl::Kind::KillAfter:
        environment.insert(QStringLiteral("ORVANE_FSCALL_KILL_AFTER"), number);
        break;
    case FsControl::Kind::Fail:
        environment.insert(QStringLiteral("ORVANE_FSCALL_FAIL"), number);
        environment.insert(QStringLiteral("ORVANE_FSCALL_ERRNO"), QString::fromLatin1(control.errnoName));
        break;
    case FsControl::Kind::None:
    case FsControl::Kind::Count:
        break;
    }
}

QList<FsCall> readCalls(const QString &log) {
    QList<FsCall> calls;
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly)) return calls;
    static const QRegularExpression line(QStringLiteral(
        "^(\\d+) (.*?) ((?:= -?\\d+(?: errno \\d+)?(?: KILL-AFTER)?)|KILL-BEFORE|FAIL \\d+)$"));
    for (const QByteArray &bytes : file.readAll().split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(bytes));
        if (!match.hasMatch()) continue;
        calls.append({match.captured(1).toLong(), match.captured(2), match.captured(3)});
    }
    return calls;
}

// Waits for the started process's end with this thread's event loop turning; false when it is still
// running after limitMs.
bool finishServing(QProcess &process, int limitMs) {
    if (process.state() != QProcess::NotRunning) {
        QEventLoop loop;
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return process.state() == QProcess::NotRunning;
}

} // namespace

HelperRun runUnderInterposer(const QString &program, const QStringList &arguments,
                             QProcessEnvironment environment, const FsControl &control, bool serving) {
    HelperRun run;
    QTemporaryFile log(QDir::tempPath() + QStringLiteral("/orvane-fscalls-XXXXXX.log"));
    if (!log.open()) {
        run.program.standardError = "cannot create the interposer log";
        return run;
    }
    log.close();
    applyControl(control, log.fileName(), environment);

    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    {
        const std::shared_lock starting(processStartLock());
        process.start();
        if (!process.waitForStarted(kHelperRunLimitMs)) {
            run.program.standardError = "did not start: " + process.errorString().toUtf8();
            return run;
        }
    }
    if (!(serving ? finishServing(process, kHelperRunLimitMs) : process.waitForFinished(kHelperRunLimitMs))) {
        process.kill();
        process.waitForFinished(-1);
    } else {
        run.program.finished = true;
        run.program.crashed = process.exitStatus() == QProcess::CrashExit;
        run.program.exitCode = process.exitCode();
    }
    run.program.standardError = process.readAllStandardError();
    run.program.standardOutput = process.readAllStandardOutput();
    run.calls = readCalls(log.fileName());
    return run;
}

namespace {

HelperRun runHelper(const InstallJob &job, const QString &program, const QStringList &arguments,
                    const FsControl &control) {
    return runUnderInterposer(program, arguments, helperEnvironment(job), control);
}

} // namespace

QString FsControl::describe() const {
    switch (kind) {
    case Kind::None:
        return QStringLiteral("plain");
    case Kind::Count:
        return QStringLiteral("count");
    case Kind::KillBefore:
        return QStringLiteral("before ") + QString::number(call);
    case Kind::KillAfter:
        return QStringLiteral("after ") + QString::number(call);
    case Kind::Fail:
        return QString::fromLatin1(errnoName) + QStringLiteral(" at ") + QString::number(call);
    }
    return {};
}

QString HelperRun::summary() const {
    if (hung() && program.standardError.startsWith("did not start"))
        return QString::fromUtf8(program.standardError);
    if (hung())
        return QStringLiteral("hung (killed after ") + QString::number(kHelperRunLimitMs) +
               QStringLiteral(" ms)");
    if (killed()) return QStringLiteral("killed");
    QString text = QStringLiteral("exit ") + QString::number(program.exitCode);
    const QString error = program.errorText().trimmed();
    if (!error.isEmpty())
        text += QStringLiteral(": ") + QString(error).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

QString fsInterposerLibrary() {
    return buildDirectory() + QStringLiteral("/tests/crashpoint/liborvane-test-fs-interposer.so");
}

HelperRun runInstallMode(const InstallJob &job, const FsControl &control) {
    return runHelper(job, helperProgram(), {QStringLiteral("--install"), job.jobFile()}, control);
}

HelperRun runRecoveryMode(const InstallJob &job, const FsControl &control) {
    const QString directory = job.jobDirectory() + QStringLiteral("/helper");
    const QString copy = directory + QStringLiteral("/orvane-updater-testkey");
    if (!QFileInfo::exists(copy)) {
        const std::unique_lock writing(processStartLock());
        // A hard link, not a symbolic one: the helper finds its job directory through /proc/self/exe, which
        // resolves symbolic links. A copy where the build lies on another file system.
        if (!QDir().mkpath(directory) || (::link(QFile::encodeName(helperProgram()).constData(),
                                                 QFile::encodeName(copy).constData()) != 0 &&
                                          !QFile::copy(helperProgram(), copy))) {
            HelperRun run;
            run.program.standardError = "cannot install the recovery helper";
            return run;
        }
    }
    return runHelper(job, copy, {}, control);
}

bool waitUntilNothingRunsFrom(const QString &directory, int limitMs) {
    const QString prefix = directory + QLatin1Char('/');
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        bool running = false;
        const QStringList ids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &id : ids) {
            if (!id.front().isDigit()) continue;
            const QString executable =
                QFile::symLinkTarget(QStringLiteral("/proc/") + id + QStringLiteral("/exe"));
            // A moved tree shows its new place; one whose tree was renamed away shows the old path.
            if (executable.startsWith(prefix)) {
                running = true;
                break;
            }
        }
        if (!running) return true;
        if (timer.elapsed() > limitMs) return false;
        QThread::msleep(10);
    }
}

QString normalisedCall(const InstallJob &job, const QString &text) {
    static const QRegularExpression temporarySuffix(QStringLiteral("\\.[A-Za-z0-9]{6}(?=[ /]|$)"));
    QString normalised = text;
    normalised.replace(job.parent(), QStringLiteral("P"));
    normalised.replace(job.token(), QStringLiteral("T"));
    normalised.replace(temporarySuffix, QStringLiteral(".XXXXXX"));
    return normalised;
}

} // namespace updater::test
