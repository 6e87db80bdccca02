/*
 * Starts, finds, checks and stops the real processes that tests need, and restores changed
 * environment variables. Lookups go through the platform layer, while stopping a process and
 * producing an ended one use each system's own calls. Processes are matched to a test by the
 * directory of their executable, and a start log supplies the arguments they reported. The guard
 * classes release what they hold in their destructors, so they must outlive the checks that rely
 * on them.
 */
#include "tests/support/processes.h"

#include "base/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcessEnvironment>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace updater::test {

QString standinProgram() {
    return buildDirectory() + QStringLiteral("/tests/standin/orvane-standin") + executableSuffix();
}

QString appDriverProgram() {
    return buildDirectory() + QStringLiteral("/tests/standin/orvane-app-driver") + executableSuffix();
}

// Fails when the file already exists, because QFile::copy does not overwrite.
bool installStandin(const QString &directory, const QString &fileName) {
    // QFile::copy keeps the permission bits, so the copy is executable as the original is.
    return QDir().mkpath(directory) && QFile::copy(standinProgram(), directory + QLatin1Char('/') + fileName);
}

bool isProcessRunning(qint64 id) {
    // Refused before the cast, which could otherwise turn an id out of range into that of another
    // process.
    if (id <= 0 || id > 0xFFFFFFFFLL) return false;
    const platform::ProcessHandle process =
        platform::openProcess(static_cast<platform::ProcessId>(id), platform::ProcessAccess::WaitAndQuery);
    // A wait of zero length only polls: timing out means the process has not exited. Any other
    // result, or a process that cannot be opened, counts as not running.
    return process.isOpen() && platform::waitForProcessExit(process, 0) == platform::WaitResult::TimedOut;
}

// Matches executables directly in the directory, not in its subdirectories. The path is compared
// as text, so pass it absolute, with forward slashes and no trailing one.
QList<RunningProcess> processesRunningFrom(const QString &directory, const QString &startLog) {
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity kCase = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity kCase = Qt::CaseSensitive;
#endif
    QMap<qint64, QStringList> reported;
    QFile log(startLog);
    if (log.open(QIODevice::ReadOnly)) {
        while (!log.atEnd()) {
            // The line "4321 --wait 5" gives id 4321 and the fields "--wait" and "5". An argument
            // with spaces comes apart into several fields.
            QStringList fields = QString::fromUtf8(log.readLine()).trimmed().split(QLatin1Char(' '));
            const qint64 id = fields.takeFirst().toLongLong();
            // A later line with the same id replaces the earlier one, so a reused id shows its
            // latest start.
            reported.insert(id, fields);
        }
    }
    QList<RunningProcess> found;
    std::vector<platform::ProcessId> ids;
    if (!platform::listProcessIds(ids)) return found;
    for (const platform::ProcessId id : ids) {
        const platform::ProcessHandle process = platform::openProcess(id, platform::ProcessAccess::Query);
        // A process may end between the listing and this call, or refuse access; it is skipped.
        if (!process.isOpen()) continue;
        const QString image =
            QDir::fromNativeSeparators(QString::fromStdString(platform::processImagePath(process)));
        if (image.isEmpty() || QFileInfo(image).absolutePath().compare(directory, kCase) != 0) continue;
        // A process without a line in the log is still reported, with an empty argument list.
        found.append({id, reported.value(id)});
    }
    return found;
}

// Asks for the end without waiting for it, so the process may still be seen running just after the
// call.
void stopProcess(qint64 id) {
#ifdef Q_OS_WIN
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
    if (!process) return;
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
#else
    ::kill(static_cast<pid_t>(id), SIGKILL);
#endif
}

#ifdef Q_OS_WIN

// The open process handle keeps Windows from giving the id to a new process while this object
// lives.
EndedProcess::EndedProcess() {
    // The stand-in started without arguments ends at once.
    std::wstring commandLine = L"\"" + QDir::toNativeSeparators(standinProgram()).toStdWString() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &started))
        return;
    ::CloseHandle(started.hThread);
    // Stored before the wait, so the destructor closes it even when the wait fails and id_ stays
    // 0.
    handle_ = started.hProcess;
    if (::WaitForSingleObject(started.hProcess, 30000) == WAIT_OBJECT_0) id_ = started.dwProcessId;
}

EndedProcess::~EndedProcess() {
    if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
}

#else

// A child that has exited but is not reaped still occupies its id, so the system cannot hand that
// id to another process before the destructor runs.
EndedProcess::EndedProcess() {
    const pid_t child = ::fork();
    // Leaves without exit handlers or flushing buffers copied from the test program, whose output
    // would otherwise appear twice.
    if (child == 0) ::_exit(0);
    if (child < 0) return;
    // Exited, and left unreaped until the destructor. Should the wait fail, the child is reaped and id()
    // stays 0: a test must never take a child that may still run for an ended one.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
        ::waitpid(child, nullptr, 0);
        return;
    }
    id_ = child;
}

EndedProcess::~EndedProcess() {
    if (id_ > 0) ::waitpid(static_cast<pid_t>(id_), nullptr, 0);
}

#endif

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char *name, const QByteArray &value)
    : name_(name) {
    // Records an earlier value only if the variable was set, so that the destructor can tell an
    // empty variable from an absent one.
    if (qEnvironmentVariableIsSet(name)) previous_ = qgetenv(name);
    qputenv(name, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    if (previous_)
        qputenv(name_, *previous_);
    else
        qunsetenv(name_);
}

ChildProcess::~ChildProcess() {
    // Kills a program that outlives its test and waits up to 15 seconds for its end.
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(15000);
    }
}

bool ChildProcess::start(const QString &program, const QStringList &arguments,
                         const QStringList &environment) {
    // A repeated start() discards the former QProcess, which kills its program if that still runs.
    process_ = std::make_unique<QProcess>();
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const QString &entry : environment) {
        // Splits at the first equals sign, so "A=b=c" sets A to "b=c". Entries are added to the
        // inherited environment and override variables of the same name.
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        variables.insert(entry.left(equals), entry.mid(equals + 1));
    }
    process_->setProcessEnvironment(variables);
    process_->setProgram(program);
    process_->setArguments(arguments);
    // A program that reads its input meets the end at once instead of waiting on a pipe.
    process_->setStandardInputFile(QProcess::nullDevice());
    process_->start();
    return process_->waitForStarted(15000);
}

} // namespace updater::test
