#pragma once
// Real processes for the tests of the process guards and the launcher: the stand-in application (see
// tests/standin/standin.cpp for what its environment variables do), child processes that are always
// stopped again, and scoped environment variables that the helper's children inherit. The build directory
// comes from helper_process.h.

#include "release/manifest.h"
#include "tests/support/helper_process.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace updater::test {

QString standinProgram();   // the stand-in application as built
QString appDriverProgram(); // orvane-app-driver as built

// Copies the stand-in application to directory/fileName, creating the directory. False on failure.
[[nodiscard]] bool installStandin(const QString &directory, const QString &fileName = kApplicationFileName);

// True while the process with this id exists and has not ended.
bool isProcessRunning(qint64 id);

// A process whose executable lies directly in a directory, found through the platform layer's process list
// and image paths (letter case ignored on Windows), with the arguments it reported at its start in the
// stand-in application's start log (ORVANE_STANDIN_LOG); a process not in the log has none.
struct RunningProcess {
    qint64 id = 0;
    QStringList arguments; // without the program
};
QList<RunningProcess> processesRunningFrom(const QString &directory, const QString &startLog);

// Ends the process at once (SIGKILL; TerminateProcess on Windows). Used to clean up after a test.
void stopProcess(qint64 id);

// Sets an environment variable of the test process (and so of every child it starts) for the lifetime of
// the object; the previous value or absence is restored afterwards.
class ScopedEnvironmentVariable {
  public:
    ScopedEnvironmentVariable(const char *name, const QByteArray &value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable &) = delete;
    ScopedEnvironmentVariable &operator=(const ScopedEnvironmentVariable &) = delete;

  private:
    const char *name_;
    std::optional<QByteArray> previous_;
};

// A process that has ended but can still be opened by its id, as a helper may meet its parent: on POSIX a
// child that has exited and is not reaped yet (a zombie), on Windows an ended process whose handle this
// object holds. Reaped or closed on destruction.
class EndedProcess {
  public:
    EndedProcess(); // id() is 0 when no such process could be made
    ~EndedProcess();
    EndedProcess(const EndedProcess &) = delete;
    EndedProcess &operator=(const EndedProcess &) = delete;
    qint64 id() const { return id_; }

  private:
    qint64 id_ = 0;
    void *handle_ = nullptr; // Windows: the process handle
};

// A child process started by the test. The destructor kills it if it still runs and reaps it, so no test
// leaves a process behind.
class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess &&) = default;
    ChildProcess &operator=(ChildProcess &&) = default;

    // Starts the program with the test's environment plus the given variables ("NAME=value") and waits
    // for the start. False when it did not start.
    [[nodiscard]] bool start(const QString &program, const QStringList &arguments = {},
                             const QStringList &environment = {});
    qint64 id() const { return process_ ? process_->processId() : 0; }
    QProcess &process() { return *process_; }

  private:
    std::unique_ptr<QProcess> process_;
};

} // namespace updater::test
