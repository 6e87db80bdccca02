#pragma once
// The two process guards that run before an install root is touched. They only look and wait: they never
// signal, close or stop another process.
//
// - The parent guard (install mode): the application that wrote the job record names its own process id in
//   "parentPid". If that process still runs it must be "orvane.exe" directly in the install root, and the
//   helper waits a bounded time for it to end.
// - The instance scan (both modes): no other process whose executable lies directly in the install root
//   may run, whatever the executable's name.
//
// Paths are compared after QFileInfo has made them absolute and clean with "/" separators: the parent's
// executable as the file system names entries (ignoring letter case on Windows, exactly on POSIX), the
// instance scan's directories ignoring letter case everywhere (a needless refusal is the safe error
// there). The install root is the job record's "root" text as stored (already absolute and clean).

#include "app/entry.h"
#include "base/platform.h"

#include <QJsonValue>
#include <QString>

#include <cstdint>

namespace updater {

// guardMessage() of each outcome but Clear.
extern const QString kParentMismatch;
extern const QString kParentStillRunning;
extern const QString kInstanceRunning;

// What a guard found. For every outcome but Clear the run ends with guardExitCode() after guardMessage()
// has been shown as a warning.
enum class GuardOutcome {
    Clear,
    ParentMismatch,     // the parent's executable is not "orvane.exe" in the install root, or it stays
                        // unreadable while the parent keeps running
    ParentStillRunning, // the parent did not end within the wait, or the wait failed
    InstanceRunning,    // a process runs from the install root, or the process list cannot be taken
};

ExitCode guardExitCode(GuardOutcome outcome); // Success for Clear
QString guardMessage(GuardOutcome outcome);   // empty for Clear

inline constexpr std::uint32_t kParentExitWaitMs = 60000;

// How long a parent whose executable can no longer be read may take to end and so count as gone: an
// application that ends right after handing over is caught this way while the system tears down its
// memory (about 0.1 s per GiB on Linux, more under load). A parent still running after it is a mismatch.
inline constexpr std::uint32_t kParentEndingWaitMs = 3000;

// Full path of the process's executable as the operating system reports it (native separators), or empty
// text when it cannot be read. The handle stays open.
QString processImagePath(const platform::ProcessHandle &process);

// The process id that a "parentPid" member names: the number truncated toward zero to 64 bits, low 32 bits
// kept. A missing or non-numeric member, and a number outside the 64-bit range, name no process (0).
platform::ProcessId parentProcessId(const QJsonValue &parentPid);

// The parent guard. A parent that cannot be opened (ended, id 0, access refused) needs no waiting: Clear;
// so does one whose executable cannot be read and that ends within kParentEndingWaitMs.
[[nodiscard]] GuardOutcome guardParentProcess(const QJsonValue &parentPid, const QString &installRoot,
                                              std::uint32_t exitWaitMs = kParentExitWaitMs);

// The instance scan. The helper's own process never counts; processes that cannot be opened or whose
// executable cannot be read are skipped.
[[nodiscard]] GuardOutcome scanForInstances(const QString &installRoot);

} // namespace updater
