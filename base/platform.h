#pragma once
// Every operating-system operation the helper needs, behind plain C++ types (UTF-8 std::string, fixed-width
// integers, small move-only handle classes; no Qt), so that the Windows backend can be built and tested on
// its own. CMake compiles exactly one backend: platform_win.cpp (Win32 and CNG) or platform_posix.cpp.
// Callers never use #ifdef; they convert between QString and UTF-8 at the call site.
//
// Paths handed to this layer are UTF-8 and separated by '/', which both backends accept. The Windows
// backend also takes a backslash as a separator and converts every path to its native form; on POSIX a
// backslash is an ordinary character of a name and paths are used as they are.
//
// Every timeout is in milliseconds and finite: the largest value waits about 49.7 days, never forever.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace updater::platform {

using ProcessId = std::uint32_t;

enum class WaitResult { Signalled, TimedOut, Failed };

// Rights asked for when opening another process.
enum class ProcessAccess {
    WaitAndQuery, // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION: the parent guard
    Query,        // PROCESS_QUERY_LIMITED_INFORMATION only: the instance scan
};

// An open, non-inheritable handle to another process (Windows: a process HANDLE; POSIX: a pidfd).
// Move-only; closed by the destructor.
class ProcessHandle {
  public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(ProcessHandle &&other) noexcept;
    ProcessHandle &operator=(ProcessHandle &&other) noexcept;
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    bool isOpen() const { return handle_ != kInvalid; }
    ProcessId id() const { return id_; }

  private:
    friend ProcessHandle openProcess(ProcessId, ProcessAccess);
    friend std::string processImagePath(const ProcessHandle &);
    friend WaitResult waitForProcessExit(const ProcessHandle &, std::uint32_t);
    static constexpr std::intptr_t kInvalid = -1;
    void close();
    std::intptr_t handle_ = kInvalid;
    ProcessId id_ = 0;
};

// Opens the process with the given id; a closed handle when it is gone, the id is 0, or access is refused.
ProcessHandle openProcess(ProcessId id, ProcessAccess access);

// Full path of the process's executable in the platform's own form (Windows: drive letter and
// backslashes), or empty text when it cannot be read. Does not close the handle.
std::string processImagePath(const ProcessHandle &process);

// Waits up to timeoutMs for the process to end. Signalled means it has ended.
WaitResult waitForProcessExit(const ProcessHandle &process, std::uint32_t timeoutMs);

// Every process id of the system at this moment. False when no snapshot can be taken.
[[nodiscard]] bool listProcessIds(std::vector<ProcessId> &ids);

ProcessId currentProcessId();

// The named start-confirmation event shared by the helper and the release it starts, one per token.
// Windows: the manual-reset event "Local\OrvaneUpdated-" + token; POSIX: the named semaphore
// "/OrvaneUpdated-" + token with mode 0600. An event of that name that already exists is opened and used
// as it stands. Move-only; the destructor closes it (POSIX: and unlinks the name).
class StartEvent {
  public:
    StartEvent() = default;
    ~StartEvent();
    StartEvent(StartEvent &&other) noexcept;
    StartEvent &operator=(StartEvent &&other) noexcept;
    StartEvent(const StartEvent &) = delete;
    StartEvent &operator=(const StartEvent &) = delete;

    bool isOpen() const { return handle_ != nullptr; }
    // Signalled once the event has been set. A failed wait counts as Failed, never as Signalled.
    WaitResult wait(std::uint32_t timeoutMs);

  private:
    friend StartEvent createStartEvent(const std::string &token);
    void close();
    void *handle_ = nullptr;
    std::string name_;
};

// Creates the event for the token, not set, or opens it when it exists already. Closed on failure.
StartEvent createStartEvent(const std::string &token);

// The application's side: opens the event of the token by name and sets it. False when it does not exist
// or cannot be set.
[[nodiscard]] bool signalStartEvent(const std::string &token);

// True only when the attribute query of the path succeeds and marks a reparse point (Windows: bit 0x400;
// POSIX: lstat says symbolic link). A failed query is not a reparse point. The path itself is examined,
// never what it links to, also when written with trailing separators ("link/").
bool isReparsePoint(const std::string &path);

enum class MessageKind { Information, Warning };

// A modal message box with no owner, one OK button and the kind's icon; returns when it has been closed.
// POSIX: title, kind and text are written to standard error.
void showMessageBox(const std::string &title, const std::string &text, MessageKind kind);

// Copies one regular file to a path that must not exist yet; never overwrites. The target gets the
// source's permission bits (POSIX). False when the target exists or anything fails.
[[nodiscard]] bool copyFileNoOverwrite(const std::string &source, const std::string &target);

// Gives an open file, just written as part of a release tree, the mode of a release file (POSIX: fchmod of
// the descriptor, as QFileDevice::handle() returns it): 0755 for a program, 0644 for anything else, as a
// package manager installs them. Windows: whether a file runs is not a file mode there; nothing is done
// and the result is true.
[[nodiscard]] bool setReleaseFileMode(int fileDescriptor, bool program);

// Makes the content of files just written durable on disk, so that a tree is complete on disk before it
// is marked complete. POSIX: one syncfs of the file system that holds the first path, one journal commit
// for all of them instead of one per file; Windows (no unprivileged flush of a whole volume):
// FlushFileBuffers of each file in turn. True for an empty list.
[[nodiscard]] bool flushFilesToDisk(const std::vector<std::string> &paths);

// ECDSA P-256 verification of a SHA-256 digest. The key is the 72-byte CNG "ECCPUBLICBLOB" (magic
// 0x31534345 and length 32 little-endian, then X and Y big-endian); the signature is r then s, 32 bytes
// each, big-endian. Every backend accepts exactly what CNG accepts: r and s in 1..n-1 and a key on the
// curve; any malformed input is simply not valid.
[[nodiscard]] bool verifyEcdsaP256(std::span<const std::uint8_t> digest,
                                   std::span<const std::uint8_t> keyBlob,
                                   std::span<const std::uint8_t> signature);

// Incremental SHA-256 (FIPS 180-4). Feed any number of blocks, then finish once.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(const void *data, std::size_t size);
    std::array<std::uint8_t, 32> finish();

  private:
    void *state_ = nullptr;
};

} // namespace updater::platform
