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
#include <functional>
#include <span>
#include <string>
#include <utility>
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
    ~ProcessHandle() { close(); }
    ProcessHandle(ProcessHandle &&other) noexcept
        : handle_(std::exchange(other.handle_, kInvalid)), id_(std::exchange(other.id_, 0)) {}
    ProcessHandle &operator=(ProcessHandle &&other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, kInvalid);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    bool isOpen() const { return handle_ != kInvalid; }
    ProcessId id() const { return id_; }

  private:
    friend ProcessHandle openProcess(ProcessId, ProcessAccess);
    friend std::string processImagePath(const ProcessHandle &);
    friend WaitResult waitForProcessExit(const ProcessHandle &, std::uint32_t);
    static constexpr std::intptr_t kInvalid = -1;
    void close(); // the one member each backend defines; the moves above are shared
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
// as it stands. On Windows an event exists only while some process holds it open; a POSIX semaphore also
// outlives a killed helper, which is why each run of a job first discards what an earlier one left
// (discardStartEvent). Move-only; the destructor closes it (POSIX: and unlinks the name).
class StartEvent {
  public:
    StartEvent() = default;
    ~StartEvent() { close(); }
    StartEvent(StartEvent &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}
    StartEvent &operator=(StartEvent &&other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, nullptr);
            name_ = std::move(other.name_);
        }
        return *this;
    }
    StartEvent(const StartEvent &) = delete;
    StartEvent &operator=(const StartEvent &) = delete;

    bool isOpen() const { return handle_ != nullptr; }
    // Signalled once the event has been set. A failed wait counts as Failed, never as Signalled.
    WaitResult wait(std::uint32_t timeoutMs);

  private:
    friend StartEvent createStartEvent(const std::string &token);
    void close(); // the one member each backend defines, with wait(); the moves above are shared
    void *handle_ = nullptr;
    std::string name_;
};

// Creates the event for the token, not set, or opens it when it exists already. Closed on failure.
StartEvent createStartEvent(const std::string &token);

// The application's side: opens the event of the token by name and sets it. False when it does not exist
// or cannot be set.
[[nodiscard]] bool signalStartEvent(const std::string &token);

// Removes what a killed helper may have left of the token's event (POSIX: the named semaphore; Windows:
// nothing, an event ends with its last handle). For the next run of the same job, which holds its locks.
void discardStartEvent(const std::string &token);

// True only when the attribute query of the path succeeds and marks a reparse point (Windows: bit 0x400;
// POSIX: lstat says symbolic link). A failed query is not a reparse point. The path itself is examined,
// never what it links to, also when written with trailing separators ("link/").
bool isReparsePoint(const std::string &path);

// The size of the file at path when the path itself names a plain file: POSIX: lstat says a regular file
// (no link, directory, device or pipe); Windows: the attributes mark neither a directory, a device nor a
// reparse point. -1 for anything else, and when the query fails. One query: the check per file of a tree
// walk.
std::int64_t plainFileSize(const std::string &path);

// SHA-256 of the whole content of the file at path, read to its end through the caller's buffer. A link
// (reparse point) at the path itself is not followed: false then, and when the file cannot be opened or
// read. The walk's hash of each file, after plainFileSize: no copy, no allocation, and on POSIX no second
// question about the file's type (a pipe put in its place reads empty or fails, and never blocks).
// onBlock, when given, is handed every block right after it is hashed, in order, so that the one read can
// also copy the content; the bytes are the caller's buffer and valid during the call only. A false result
// may come after some blocks were handed over: they are then no proven content.
using ContentBlock = std::function<void(const char *data, std::size_t size)>;
[[nodiscard]] bool sha256OfPlainFile(const std::string &path, char *buffer, std::size_t bufferSize,
                                     std::array<std::uint8_t, 32> &digest, const ContentBlock &onBlock = {});

// ---- walking a tree through directory handles ---------------------------------------------------------

// A directory held open while a walk looks up the names in it, so that each name is found relative to the
// directory instead of by walking its whole path again, and so that what the walk reads lies in the very
// directory it examined, whatever is renamed or linked in its place meanwhile. POSIX: a descriptor opened
// with O_PATH (lookup rights only, as a path walk has), names looked up with openat/fstatat without
// following a link at the name. Windows: a directory handle opened without delete sharing, which keeps the
// directory from being renamed, removed or replaced while it is held, and names opened by the directory's
// path followed by the name (see platform_win.cpp for why). Move-only; closed by the destructor. Safe to
// use from several threads at once.
class PlainFile;
struct DirectoryEntry;
class DirectoryHandle {
  public:
    DirectoryHandle() = default;
    ~DirectoryHandle() { close(); }
    DirectoryHandle(DirectoryHandle &&other) noexcept
        : handle_(std::exchange(other.handle_, kInvalid)), path_(std::move(other.path_)) {}
    DirectoryHandle &operator=(DirectoryHandle &&other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, kInvalid);
            path_ = std::move(other.path_);
        }
        return *this;
    }
    DirectoryHandle(const DirectoryHandle &) = delete;
    DirectoryHandle &operator=(const DirectoryHandle &) = delete;

    bool isOpen() const { return handle_ != kInvalid; }

  private:
    friend DirectoryHandle openDirectory(const std::string &);
    friend DirectoryHandle openPlainSubdirectory(const DirectoryHandle &, const std::string &);
    friend PlainFile openPlainFileAt(const DirectoryHandle &, const std::string &);
    friend bool listDirectory(const DirectoryHandle &, std::vector<DirectoryEntry> &);
    friend DirectoryHandle makePlainSubdirectory(const DirectoryHandle &, const std::string &);
    friend bool copyPlainFileAt(const DirectoryHandle &, const std::string &, const DirectoryHandle &, int *);
    static constexpr std::intptr_t kInvalid = -1;
    void close(); // the one member each backend defines; the moves above are shared
    std::intptr_t handle_ = kInvalid;
    std::string path_; // as opened, UTF-8 (the Windows backend names entries by it)
};

// Opens the directory at path, following the path as written (whether it is reached through a link is the
// caller's question, isPlainDirectory's). Closed when the path names no directory or cannot be opened.
DirectoryHandle openDirectory(const std::string &path);

// Opens the entry name (one component, no separator) of parent when it is a directory and itself no
// reparse point (POSIX: no symbolic link), so that a directory opened this way below a plain directory is
// plain in turn. Closed when the entry is missing, no directory, a link, or cannot be opened.
DirectoryHandle openPlainSubdirectory(const DirectoryHandle &parent, const std::string &name);

// A file of a walk, opened for reading through its directory's handle. Move-only; closed by the
// destructor.
class PlainFile {
  public:
    enum class State {
        NotPlainFile, // missing, a directory, a link, a device, a pipe: what plainFileSize answers -1 for
        Unreadable,   // a plain file that cannot be opened for reading (no access, held without sharing)
        Open,         // a plain file, open at its start
    };

    PlainFile() = default;
    ~PlainFile() { close(); }
    PlainFile(PlainFile &&other) noexcept
        : handle_(std::exchange(other.handle_, kInvalid)), state_(other.state_), size_(other.size_) {}
    PlainFile &operator=(PlainFile &&other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, kInvalid);
            state_ = other.state_;
            size_ = other.size_;
        }
        return *this;
    }
    PlainFile(const PlainFile &) = delete;
    PlainFile &operator=(const PlainFile &) = delete;

    State state() const { return state_; }
    // The size the open handle reports; -1 unless Open.
    std::int64_t size() const { return size_; }

  private:
    friend PlainFile openPlainFileAt(const DirectoryHandle &, const std::string &);
    friend bool sha256OfOpenedFile(PlainFile &, char *, std::size_t, std::array<std::uint8_t, 32> &,
                                   const ContentBlock &);
    static constexpr std::intptr_t kInvalid = -1;
    void close(); // the one member each backend defines; the moves above are shared
    std::intptr_t handle_ = kInvalid;
    State state_ = State::NotPlainFile;
    std::int64_t size_ = -1;
};

// Opens the entry name of directory for reading, looked up relative to it. A link at the name is not
// followed, and the file's type and size are asked of the open handle, so that what is read is what was
// judged. POSIX: openat with O_NOFOLLOW and O_NONBLOCK (a pipe in a file's place never blocks), then
// fstat; where the open fails, fstatat without following tells an unreadable plain file from no plain
// file. Windows: see platform_win.cpp.
PlainFile openPlainFileAt(const DirectoryHandle &directory, const std::string &name);

// SHA-256 of an Open file's content from its start to its end, read through the caller's buffer, each block
// handed to onBlock as sha256OfPlainFile does; closes the file. False when the file is not Open or a read
// fails.
[[nodiscard]] bool sha256OfOpenedFile(PlainFile &file, char *buffer, std::size_t bufferSize,
                                      std::array<std::uint8_t, 32> &digest, const ContentBlock &onBlock = {});

// ---- copying a tree through directory handles ---------------------------------------------------------

// What a directory listing says an entry is, asked of the entry itself, never of what a link points to.
enum class EntryKind {
    Directory,
    PlainFile, // a regular file
    Link,      // POSIX: a symbolic link; Windows: any reparse point (symbolic link, junction, mount point)
    Other,     // a device, a pipe, a socket
};

struct DirectoryEntry {
    std::string name; // one name, UTF-8
    EntryKind kind;
};

// Every entry of directory but "." and "..", in the order the file system lists them, each with its kind
// as the listing reports it: no name is looked up again. POSIX: readdir of the directory opened for reading
// relative to its handle, the kind from d_type (fstatat without following where the file system leaves it
// unknown); Windows: FindFirstFileExW of the directory's path, the kind from each entry's attributes. False
// (entries then hold what was listed before the failure) when the directory cannot be listed, such as
// without read permission.
[[nodiscard]] bool listDirectory(const DirectoryHandle &directory, std::vector<DirectoryEntry> &entries);

// Creates the directory name (one name) in parent, unless something of that name exists, and opens it as
// openPlainSubdirectory does: closed when it cannot be created, or when what stands at the name is no
// directory or is a link, which is then neither followed nor replaced. An existing plain directory is
// opened as it is (merged into).
DirectoryHandle makePlainSubdirectory(const DirectoryHandle &parent, const std::string &name);

// Copies the entry name of from into to under the same name, as copyFileNoOverwrite copies by path: only
// a plain file that is itself no link (asked of the open file on POSIX, so nothing is created for a pipe
// or device), never over an existing entry of that name, with the source's permission bits (POSIX); a
// failed copy leaves no target behind. systemError, when given, gets the system's error of the step that
// failed (errno, GetLastError; EEXIST or ERROR_FILE_EXISTS for an existing target), or 0 when the source
// was refused for its kind or the name is not one name.
[[nodiscard]] bool copyPlainFileAt(const DirectoryHandle &from, const std::string &name,
                                   const DirectoryHandle &to, int *systemError = nullptr);

// ---- large buffers ---------------------------------------------------------------------------------------

// Memory for one large working buffer (a patch's window, up to a few hundred MiB), zero-filled, asking the
// system to back it with large pages where it can: filling it then costs one page fault per large page
// instead of one per 4 KiB page, and fewer TLB misses while it is read. POSIX: an anonymous mapping with
// madvise(MADV_HUGEPAGE); Windows: VirtualAlloc (large pages there need a privilege players lack). nullptr
// when the memory cannot be had. Give it back with releaseLargeBuffer and the same size.
void *allocateLargeBuffer(std::size_t size);
void releaseLargeBuffer(void *buffer, std::size_t size);

// Asks the system to bring a read-only view of a file (QFile::map) into this process's page tables at
// once, so that reading it does not fault page by page. Only a hint: nothing changes when it is refused.
// POSIX: madvise(MADV_POPULATE_READ); Windows: PrefetchVirtualMemory.
void prefetchMappedView(const void *view, std::size_t size);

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

// ---- free space -------------------------------------------------------------------------------------

// Bytes this user may still write on the volume that holds the existing directory, or -1 when that cannot
// be learnt. The directory itself is asked, not its drive or mount table entry, so a volume mounted on a
// folder answers for itself. POSIX: statvfs (f_bavail blocks of f_frsize bytes); Windows:
// GetDiskFreeSpaceExW of the directory (the caller's quota included).
std::int64_t availableDiskBytes(const std::string &directory);

// ---- durability --------------------------------------------------------------------------------------

// Makes the entries of a directory (names created, removed or renamed in it) durable on disk, so that a
// step recorded after it cannot reach the disk before the names it relies on. POSIX: fsync of the
// directory; Windows: FlushFileBuffers of the directory opened with backup semantics.
[[nodiscard]] bool flushDirectory(const std::string &path);

enum class RenameResult {
    NotMoved,        // nothing changed: the source is where it was
    Moved,           // moved, and both parent directories are flushed
    MovedNotFlushed, // moved, but a parent could not be flushed: the move may not survive a power loss
};

// Moves a file or a whole directory to a path that must not exist yet (never replaces, no copy fallback),
// then flushes the parent directories of both paths. POSIX: renameat2 with RENAME_NOREPLACE; Windows:
// MoveFileExW without MOVEFILE_REPLACE_EXISTING, tried again for up to about 1.3 s (waits of 20 ms doubling
// to 640 ms) while a file involved is held open by another process (a passing hold, such as a virus
// scanner's). systemError, when given, receives the system's error of the step that failed (POSIX: errno,
// such as EEXIST, EACCES or EBUSY; Windows: GetLastError, such as ERROR_ALREADY_EXISTS or
// ERROR_SHARING_VIOLATION), so that whoever reports the refusal can say why; 0 for Moved. For
// MovedNotFlushed it is the failed flush's.
RenameResult renameDurably(const std::string &from, const std::string &to, int *systemError = nullptr);

// How this platform's file systems compare names: true where names that differ only in letter case name
// one entry (Windows), false where they name two (POSIX).
bool fileNamesIgnoreCase();

// ---- lock files ----------------------------------------------------------------------------------------

// How long a lock file whose owner record cannot be read must exist before it counts as abandoned. This
// layer never shows a lock file without its record; an unreadable one was left by an older program that
// created the file before writing its record (and was killed in between, or is in between right now) or
// is a torn record after a power loss. A live writer of such a program needs microseconds between the two
// steps; 10 s leaves room for a stalled or heavily loaded machine and is still short for a user who starts
// the helper again.
inline constexpr std::uint32_t kUnreadableLockGraceMs = 10000;

// A lock file held by this process: its owner record names this process (id, start time, boot, program,
// host; the first lines read as a Qt lock file's, so older helpers understand it), and an operating-system
// lock on it lasts exactly as long as the process (POSIX: flock on the open file; Windows: the open handle
// denies deletion), so that a lock of a running owner is never removed whatever its record says.
// Move-only; the destructor releases it (the file is removed).
class LockFile {
  public:
    LockFile() = default;
    ~LockFile() { release(); }
    LockFile(LockFile &&other) noexcept
        : handle_(std::exchange(other.handle_, kInvalid)), path_(std::move(other.path_)),
          refusal_(other.refusal_), systemError_(other.systemError_) {}
    LockFile &operator=(LockFile &&other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, kInvalid);
            path_ = std::move(other.path_);
            refusal_ = other.refusal_;
            systemError_ = other.systemError_;
        }
        return *this;
    }
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    // Why a lock was not taken. A lock that is held and a lock file that cannot be written are different
    // facts for whoever must tell a user what to do.
    enum class Refusal {
        None,        // the lock is held by this process
        Held,        // another process holds it (or its record is still within the grace)
        CannotWrite, // the lock file cannot be created, written or taken over: systemError() says why
    };

    bool isLocked() const { return handle_ != kInvalid; }
    Refusal refusal() const { return refusal_; }
    // The system's error of the step that failed (POSIX: errno, such as ENOSPC, EROFS, EPERM or EACCES;
    // Windows: GetLastError, such as ERROR_DISK_FULL or ERROR_ACCESS_DENIED); 0 unless CannotWrite.
    int systemError() const { return systemError_; }
    // Removes the lock file, then closes it. Nothing happens when no lock is held.
    void release();

  private:
    friend LockFile tryLockFile(const std::string &, std::uint32_t);
    static constexpr std::intptr_t kInvalid = -1;
    std::intptr_t handle_ = kInvalid;
    std::string path_;
    Refusal refusal_ = Refusal::None;
    int systemError_ = 0;
};

// One attempt, never waiting. The record is written to a private file, flushed, and linked (POSIX) or
// renamed without replacing (Windows) into place, so the lock file is never visible without its record.
// An existing lock file is taken over only when no process holds its operating-system lock and its record
// names an owner that has ended (a process id now used by another process does not count as the owner),
// or its record cannot be read and the file is older than unreadableGraceMs. A closed LockFile when the
// lock is held by another process (Refusal::Held) or the file cannot be written or an abandoned one
// cannot be removed (Refusal::CannotWrite, with the system's error).
LockFile tryLockFile(const std::string &path, std::uint32_t unreadableGraceMs = kUnreadableLockGraceMs);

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
