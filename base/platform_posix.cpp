// POSIX backend of the platform layer (Linux). It stands in for the Windows operations with the closest
// Linux facilities: pidfds for process handles, /proc for image paths and the process list, a named
// semaphore for the start-confirmation event, lstat for reparse points, standard error for message boxes,
// flock for the lock files' operating-system lock, fsync of directories for durability, and OpenSSL
// libcrypto for ECDSA and SHA-256.

#include "base/platform.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <poll.h>
#include <semaphore.h>
#include <stdio.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace updater::platform {

namespace {

constexpr char kStartEventPrefix[] = "/OrvaneUpdated-";

int pidfdOpen(ProcessId id) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
}

} // namespace

// ---- processes -------------------------------------------------------------------------------------

void ProcessHandle::close() {
    if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
    handle_ = kInvalid;
}

ProcessHandle openProcess(ProcessId id, ProcessAccess) {
    ProcessHandle process;
    // Id 0 names no process here; on Linux it would address the caller's own process group.
    if (id == 0 || id > static_cast<ProcessId>(INT_MAX)) return process;
    const int fd = pidfdOpen(id);
    if (fd < 0) return process;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    process.handle_ = fd;
    process.id_ = id;
    return process;
}

std::string processImagePath(const ProcessHandle &process) {
    if (!process.isOpen()) return {};
    const std::string link = "/proc/" + std::to_string(process.id_) + "/exe";
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(length));
    // The id may have been reused after the process behind the handle ended; the pidfd still names
    // the original process, so a path read for an ended process is not trusted.
    if (waitForProcessExit(process, 0) != WaitResult::TimedOut) return {};
    return path;
}

WaitResult waitForProcessExit(const ProcessHandle &process, std::uint32_t timeoutMs) {
    if (!process.isOpen()) return WaitResult::Failed;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // poll takes an int, and a negative one means forever: a wait longer than INT_MAX ms is made of
        // several polls.
        const std::int64_t leftMs = std::max<std::int64_t>(0, left.count());
        const int sliceMs = static_cast<int>(std::min<std::int64_t>(leftMs, INT_MAX));
        pollfd entry{static_cast<int>(process.handle_), POLLIN, 0};
        const int ready = ::poll(&entry, 1, sliceMs);
        if (ready > 0) return WaitResult::Signalled;
        if (ready == 0) {
            if (sliceMs == leftMs) return WaitResult::TimedOut;
            continue;
        }
        if (errno != EINTR) return WaitResult::Failed;
    }
}

bool listProcessIds(std::vector<ProcessId> &ids) {
    ids.clear();
    std::unique_ptr<DIR, int (*)(DIR *)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return false;
    while (const dirent *entry = ::readdir(proc.get())) {
        char *end = nullptr;
        const unsigned long id = std::strtoul(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && id > 0 && id <= UINT32_MAX)
            ids.push_back(static_cast<ProcessId>(id));
    }
    return true;
}

ProcessId currentProcessId() {
    return static_cast<ProcessId>(::getpid());
}

// ---- start-confirmation event ------------------------------------------------------------------------

void StartEvent::close() {
    if (!handle_) return;
    ::sem_close(static_cast<sem_t *>(handle_));
    // A semaphore outlives its processes until it is unlinked; the event of a token is gone once the
    // helper has closed it, as a Windows event is once its last handle is closed.
    ::sem_unlink(name_.c_str());
    handle_ = nullptr;
}

WaitResult StartEvent::wait(std::uint32_t timeoutMs) {
    if (!handle_) return WaitResult::Failed;
    auto *semaphore = static_cast<sem_t *>(handle_);
    // The deadline is on the monotonic clock, as a Windows wait is: a wall-clock step (a time sync right
    // after boot) must neither cut the wait short nor stretch it by the size of the step.
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (::sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline) == 0) {
            // A Windows manual-reset event stays set once set; give the count back so the same holds here.
            ::sem_post(semaphore);
            return WaitResult::Signalled;
        }
        if (errno == ETIMEDOUT) return WaitResult::TimedOut;
        if (errno != EINTR) return WaitResult::Failed;
    }
}

StartEvent createStartEvent(const std::string &token) {
    StartEvent event;
    const std::string name = kStartEventPrefix + token;
    sem_t *semaphore = ::sem_open(name.c_str(), O_CREAT, 0600, 0);
    if (semaphore == SEM_FAILED) return event;
    event.handle_ = semaphore;
    event.name_ = name;
    return event;
}

bool signalStartEvent(const std::string &token) {
    const std::string name = kStartEventPrefix + token;
    sem_t *semaphore = ::sem_open(name.c_str(), 0);
    if (semaphore == SEM_FAILED) return false;
    const bool posted = ::sem_post(semaphore) == 0;
    ::sem_close(semaphore);
    return posted;
}

void discardStartEvent(const std::string &token) {
    const std::string name = kStartEventPrefix + token;
    ::sem_unlink(name.c_str());
}

// ---- files ---------------------------------------------------------------------------------------------

bool isReparsePoint(const std::string &path) {
    // lstat follows a link named with a trailing separator ("link/" means the directory it points to);
    // without them the path names the link itself, as on Windows. The root keeps its one separator.
    const std::size_t end = path.find_last_not_of('/');
    const std::string itself = end == std::string::npos ? path.substr(0, 1) : path.substr(0, end + 1);
    struct stat info {};
    return ::lstat(itself.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::int64_t plainFileSize(const std::string &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return std::int64_t(info.st_size);
}

namespace {

// Hashes what is left to read of an open descriptor, handing each block over; closes it.
bool hashToEnd(int descriptor, char *buffer, std::size_t bufferSize, std::array<std::uint8_t, 32> &digest,
               const ContentBlock &onBlock) {
    bool whole = true;
    Sha256 hash;
    while (whole) {
        const ssize_t got = ::read(descriptor, buffer, bufferSize);
        if (got == 0) break;
        if (got < 0) {
            whole = errno == EINTR;
            continue;
        }
        hash.update(buffer, std::size_t(got));
        if (onBlock) onBlock(buffer, std::size_t(got));
        // A regular file reads short only at its end: POSIX allows a shorter read otherwise only when a
        // signal interrupts it, and Linux interrupts reads of local files for fatal signals alone. Most
        // release files take one read this way, not two.
        if (std::size_t(got) < bufferSize) break;
    }
    ::close(descriptor);
    if (whole) digest = hash.finish();
    return whole;
}

// O_NOFOLLOW refuses a link at the name itself; O_NONBLOCK keeps a pipe put in a file's place from
// blocking the open or the read.
constexpr int kPlainFileOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

} // namespace

bool sha256OfPlainFile(const std::string &path, char *buffer, std::size_t bufferSize,
                       std::array<std::uint8_t, 32> &digest, const ContentBlock &onBlock) {
    // The type is not asked again: the walk has just asked it (plainFileSize), and what could take the
    // file's place since reads as no content of its (a directory fails to read; a pipe reads empty or
    // fails).
    const int descriptor = ::open(path.c_str(), kPlainFileOpenFlags);
    if (descriptor < 0) return false;
    return hashToEnd(descriptor, buffer, bufferSize, digest, onBlock);
}

// ---- walking a tree through directory handles ---------------------------------------------------------

void DirectoryHandle::close() {
    if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
    handle_ = kInvalid;
}

DirectoryHandle openDirectory(const std::string &path) {
    DirectoryHandle directory;
    const int descriptor = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return directory;
    directory.handle_ = descriptor;
    directory.path_ = path;
    return directory;
}

DirectoryHandle openPlainSubdirectory(const DirectoryHandle &parent, const std::string &name) {
    DirectoryHandle directory;
    if (!parent.isOpen() || name.empty() || name.find('/') != std::string::npos) return directory;
    // With O_NOFOLLOW and O_DIRECTORY a link at the name fails (ENOTDIR) instead of being followed.
    const int descriptor = ::openat(static_cast<int>(parent.handle_), name.c_str(),
                                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return directory;
    directory.handle_ = descriptor;
    directory.path_ = parent.path_ + '/' + name;
    return directory;
}

void PlainFile::close() {
    if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
    handle_ = kInvalid;
}

PlainFile openPlainFileAt(const DirectoryHandle &directory, const std::string &name) {
    PlainFile file;
    if (!directory.isOpen() || name.empty() || name.find('/') != std::string::npos) return file;
    const int at = static_cast<int>(directory.handle_);
    const int descriptor = ::openat(at, name.c_str(), kPlainFileOpenFlags);
    struct stat info {};
    if (descriptor < 0) {
        // A link (ELOOP), a missing entry and the like are no plain file; a plain file that refuses to be
        // opened is one that cannot be read.
        if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            file.state_ = PlainFile::State::Unreadable;
        return file;
    }
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return file;
    }
    file.handle_ = descriptor;
    file.state_ = PlainFile::State::Open;
    file.size_ = std::int64_t(info.st_size);
    return file;
}

bool sha256OfOpenedFile(PlainFile &file, char *buffer, std::size_t bufferSize,
                        std::array<std::uint8_t, 32> &digest, const ContentBlock &onBlock) {
    if (file.state_ != PlainFile::State::Open || file.handle_ == PlainFile::kInvalid) return false;
    const int descriptor = static_cast<int>(std::exchange(file.handle_, PlainFile::kInvalid));
    return hashToEnd(descriptor, buffer, bufferSize, digest, onBlock);
}

bool setReleaseFileMode(int fileDescriptor, bool program) {
    return ::fchmod(fileDescriptor, program ? 0755 : 0644) == 0;
}

bool flushFilesToDisk(const std::vector<std::string> &paths) {
    if (paths.empty()) return true;
    const int descriptor = ::open(paths.front().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) return false;
    const bool flushed = ::syncfs(descriptor) == 0;
    ::close(descriptor);
    return flushed;
}

namespace {

// Copies the open file in to a new entry target of the directory targetDirectory (or a path, with
// AT_FDCWD), which must not exist yet; closes in. A half-written target is removed: it must not pass for
// the file. error gets the errno of the step that failed, 0 when the source is no regular file.
bool copyOpenFileTo(int in, int targetDirectory, const char *target, int &error) {
    error = 0;
    struct stat info {};
    if (::fstat(in, &info) != 0) {
        error = errno;
        ::close(in);
        return false;
    }
    if (!S_ISREG(info.st_mode)) { // refused for its kind: no system error
        ::close(in);
        return false;
    }
    const int out = ::openat(targetDirectory, target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        error = errno;
        ::close(in);
        return false;
    }
    bool ok = ::fchmod(out, info.st_mode & 07777) == 0;
    if (!ok) error = errno;
    bool kernelCopy = true;
    while (ok) {
        ssize_t copied = -1;
        if (kernelCopy) {
            copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                continue;
            }
        } else {
            char buffer[1 << 16];
            copied = ::read(in, buffer, sizeof buffer);
            for (ssize_t written = 0; copied > 0 && written < copied;) {
                const ssize_t step =
                    ::write(out, buffer + written, static_cast<std::size_t>(copied - written));
                if (step < 0 && errno == EINTR) continue;
                if (step <= 0) {
                    error = step < 0 ? errno : ENOSPC; // a write of nothing: the volume is full
                    copied = -1;
                    break;
                }
                written += step;
            }
        }
        if (copied == 0) break;
        if (copied < 0 && errno != EINTR) {
            if (error == 0) error = errno;
            ok = false;
        }
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
        error = errno;
        ok = false;
    }
    // The target was created by this call alone.
    if (!ok) ::unlinkat(targetDirectory, target, 0);
    return ok;
}

bool isOneName(const std::string &name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

} // namespace

bool copyFileNoOverwrite(const std::string &source, const std::string &target) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    int error = 0;
    return copyOpenFileTo(in, AT_FDCWD, target.c_str(), error);
}

// ---- copying a tree through directory handles ---------------------------------------------------------

bool listDirectory(const DirectoryHandle &directory, std::vector<DirectoryEntry> &entries) {
    entries.clear();
    if (!directory.isOpen()) return false;
    // The handle has lookup rights only; the listing needs the directory itself opened for reading.
    const int descriptor =
        ::openat(static_cast<int>(directory.handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    DIR *const listing = ::fdopendir(descriptor);
    if (listing == nullptr) {
        ::close(descriptor);
        return false;
    }
    for (;;) {
        errno = 0;
        const struct dirent *const entry = ::readdir(listing);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(info.st_mode)   ? DT_DIR
                       : S_ISREG(info.st_mode) ? DT_REG
                       : S_ISLNK(info.st_mode) ? DT_LNK
                                               : DT_UNKNOWN;
        }
        const EntryKind kind = type == DT_DIR   ? EntryKind::Directory
                               : type == DT_REG ? EntryKind::PlainFile
                               : type == DT_LNK ? EntryKind::Link
                                                : EntryKind::Other;
        entries.push_back({std::string(name), kind});
    }
    const bool whole = errno == 0;
    ::closedir(listing);
    return whole;
}

DirectoryHandle makePlainSubdirectory(const DirectoryHandle &parent, const std::string &name) {
    if (!parent.isOpen() || !isOneName(name)) return DirectoryHandle();
    // An existing entry fails with EEXIST and is judged by the open below; a link there is never followed.
    ::mkdirat(static_cast<int>(parent.handle_), name.c_str(), 0777);
    return openPlainSubdirectory(parent, name);
}

bool copyPlainFileAt(const DirectoryHandle &from, const std::string &name, const DirectoryHandle &to,
                     int *systemError) {
    int error = 0;
    const auto done = [&](bool copied) {
        if (systemError != nullptr) *systemError = copied ? 0 : error;
        return copied;
    };
    if (!from.isOpen() || !to.isOpen() || !isOneName(name)) return done(false);
    // A link at the name fails the open; a pipe or device opens without blocking and is refused by its type
    // before the target is created.
    const int in = ::openat(static_cast<int>(from.handle_), name.c_str(), kPlainFileOpenFlags);
    if (in < 0) {
        error = errno;
        return done(false);
    }
    return done(copyOpenFileTo(in, static_cast<int>(to.handle_), name.c_str(), error));
}

// ---- durability ----------------------------------------------------------------------------------------

namespace {

// The directory that holds the entry a path names ("." for a bare name, "/" for a top-level entry).
std::string parentDirectory(const std::string &path) {
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    const std::size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return ".";
    const std::size_t parentEnd = path.find_last_not_of('/', slash);
    return parentEnd == std::string::npos ? "/" : path.substr(0, parentEnd + 1);
}

bool syncDescriptor(int descriptor) {
    int result = 0;
    do {
        result = ::fsync(descriptor);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

} // namespace

std::int64_t availableDiskBytes(const std::string &directory) {
    struct statvfs volume {};
    if (::statvfs(directory.c_str(), &volume) != 0) return -1;
    return std::int64_t(volume.f_bavail) * std::int64_t(volume.f_frsize);
}

bool flushDirectory(const std::string &path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool flushed = syncDescriptor(descriptor);
    ::close(descriptor);
    return flushed;
}

RenameResult renameDurably(const std::string &from, const std::string &to, int *systemError) {
    const auto refused = [&](int error) {
        if (systemError) *systemError = error;
        return RenameResult::NotMoved;
    };
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return refused(errno);
        // A file system without RENAME_NOREPLACE: a plain rename, and only while the target is free.
        struct stat target {};
        if (::lstat(to.c_str(), &target) == 0) return refused(EEXIST);
        if (errno != ENOENT) return refused(errno);
        if (::rename(from.c_str(), to.c_str()) != 0) return refused(errno);
    }
    const std::string fromParent = parentDirectory(from);
    const std::string toParent = parentDirectory(to);
    int flushError = 0;
    if (!flushDirectory(toParent)) flushError = errno;
    if (fromParent != toParent && !flushDirectory(fromParent) && flushError == 0) flushError = errno;
    if (systemError) *systemError = flushError;
    return flushError == 0 ? RenameResult::Moved : RenameResult::MovedNotFlushed;
}

bool fileNamesIgnoreCase() {
    return false;
}

// ---- large buffers ---------------------------------------------------------------------------------------

void *allocateLargeBuffer(std::size_t size) {
    void *const buffer = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) return nullptr;
    (void)::madvise(buffer, size, MADV_HUGEPAGE); // a hint: refused where large pages are off
    return buffer;
}

void releaseLargeBuffer(void *buffer, std::size_t size) {
    if (buffer) (void)::munmap(buffer, size);
}

void prefetchMappedView(const void *view, std::size_t size) {
#ifdef MADV_POPULATE_READ
    // madvise wants the start of a page; a view from QFile::map at offset 0 starts at one.
    (void)::madvise(const_cast<void *>(view), size, MADV_POPULATE_READ);
#else
    (void)view;
    (void)size;
#endif
}

// ---- lock files ----------------------------------------------------------------------------------------

namespace {

// An owner record is a few short lines; anything longer is not one.
constexpr std::size_t kLockRecordCap = 4096;

std::string readSmallFile(const std::string &path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    char buffer[256];
    const ssize_t length = ::read(descriptor, buffer, sizeof buffer);
    ::close(descriptor);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

std::string firstLine(std::string text) {
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

std::string hostName() {
    utsname names{};
    return ::uname(&names) == 0 ? std::string(names.nodename) : std::string();
}

std::string bootId() {
    return firstLine(readSmallFile("/proc/sys/kernel/random/boot_id"));
}

// The file name of a process's executable, as a Qt lock file records its owner's program.
std::string programName(const std::string &exeLink) {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink(exeLink.c_str(), path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path.substr(path.rfind('/') + 1);
}

// A process's start time in clock ticks after boot (field 22 of /proc/<pid>/stat): with the boot id, it
// tells a process apart from a later one that was given the same id. Empty when the process is gone or
// has ended (a zombie).
std::string processStartTime(std::uint64_t id) {
    const int descriptor = ::open(("/proc/" + std::to_string(id) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    char buffer[1024];
    const ssize_t length = ::read(descriptor, buffer, sizeof buffer - 1);
    ::close(descriptor);
    if (length <= 0) return {};
    const std::string stat(buffer, static_cast<std::size_t>(length));
    // The program name in parentheses may hold anything, spaces and parentheses included.
    std::size_t position = stat.rfind(')');
    if (position == std::string::npos) return {};
    std::vector<std::string> fields;
    while (fields.size() < 20) {
        const std::size_t begin = stat.find_first_not_of(' ', position + 1);
        if (begin == std::string::npos) return {};
        position = stat.find(' ', begin);
        fields.push_back(
            stat.substr(begin, position == std::string::npos ? std::string::npos : position - begin));
        if (position == std::string::npos) break;
    }
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return {};
    return fields[19];
}

std::string ownLockRecord() {
    const ProcessId self = currentProcessId();
    // The first three lines are what a Qt lock file holds (process id, program, host); a Qt reader also
    // takes the fourth (machine id, empty: any) and the fifth (boot id). The sixth is the start time.
    return std::to_string(self) + '\n' + programName("/proc/self/exe") + '\n' + hostName() + "\n\n" +
           bootId() + '\n' + processStartTime(self) + '\n';
}

enum class Owner { Running, Ended, Unreadable };

// Only complete lines count: a record cut short in a line (a torn write) must not pass for a shorter id.
std::vector<std::string> recordLines(const std::string &record) {
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin < record.size();) {
        const std::size_t end = record.find('\n', begin);
        if (end == std::string::npos) break;
        lines.push_back(record.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

Owner recordedOwner(const std::string &record) {
    const std::vector<std::string> lines = recordLines(record);
    if (lines.size() < 3 || lines[0].empty() || lines[0].size() > 10 ||
        lines[0].find_first_not_of("0123456789") != std::string::npos)
        return Owner::Unreadable;
    const std::uint64_t id = std::stoull(lines[0]);
    if (id == 0 || id > static_cast<std::uint64_t>(INT_MAX)) return Owner::Unreadable;
    // An owner on another machine (a shared drive) cannot be looked up from here.
    if (!lines[2].empty() && lines[2] != hostName()) return Owner::Running;
    if (lines.size() >= 5 && !lines[4].empty() && lines[4] != bootId()) return Owner::Ended;
    if (lines.size() >= 6 && !lines[5].empty()) {
        return processStartTime(id) == lines[5] ? Owner::Running : Owner::Ended;
    }
    // A record without a start time (a Qt lock file): the owner runs while its id is in use by a program
    // of the recorded name.
    if (processStartTime(id).empty()) return Owner::Ended;
    const std::string running = programName("/proc/" + std::to_string(id) + "/exe");
    return !running.empty() && !lines[1].empty() && running != lines[1] ? Owner::Ended : Owner::Running;
}

bool writeAll(int descriptor, const std::string &bytes) {
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t step = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (step < 0 && errno == EINTR) continue;
        if (step <= 0) return false;
        written += static_cast<std::size_t>(step);
    }
    return true;
}

// Writes the record to a file no one else can see, flushes it, takes its flock, and links it to the
// lock path, which fails with EEXIST when a lock file is there. The open, locked descriptor, or -1 with
// errno set. The private file is unnamed (O_TMPFILE); where the file system has none, it is named after
// this process's id, which no running process shares, and removed again on every path.
int publishLockRecord(const std::string &path, const std::string &record) {
    int descriptor = ::open(parentDirectory(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    std::string temporary;
    if (descriptor < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
        temporary = path + '.' + std::to_string(currentProcessId()) + ".new";
        ::unlink(temporary.c_str()); // left by an ended process that had this id
        descriptor = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (descriptor < 0) return -1;
    }
    bool ok = writeAll(descriptor, record) && ::fdatasync(descriptor) == 0 &&
              ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    if (ok && temporary.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
        ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    } else if (ok) {
        ok = ::link(temporary.c_str(), path.c_str()) == 0;
    }
    const int error = errno;
    if (!temporary.empty()) ::unlink(temporary.c_str());
    if (ok) return descriptor;
    ::close(descriptor);
    errno = error;
    return -1;
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the lock file at path if it is abandoned. The decision and the removal happen while this process
// holds the file's flock, which its owner holds for as long as it runs, and only after making sure that
// the path still names the file that was read: no second process can remove or replace it meanwhile.
// The answer of removeAbandonedLock for a lock file that stays: nothing failed.
bool notAbandoned() {
    errno = 0;
    return false;
}

// True when it was removed or is gone already. False with errno 0 when it is not abandoned (or cannot be
// judged), and with errno set when an abandoned one cannot be removed.
bool removeAbandonedLock(const std::string &path, std::uint32_t unreadableGraceMs) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return errno == ENOENT || notAbandoned();
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) return notAbandoned();
    struct stat opened {};
    struct stat named {};
    if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode) || ::lstat(path.c_str(), &named) != 0 ||
        !sameFile(opened, named))
        return notAbandoned();
    char buffer[kLockRecordCap];
    const ssize_t length = ::pread(descriptor, buffer, sizeof buffer, 0);
    if (length < 0) return notAbandoned();
    switch (recordedOwner(std::string(buffer, static_cast<std::size_t>(length)))) {
    case Owner::Running:
        return notAbandoned();
    case Owner::Unreadable: {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t ageMs = (static_cast<std::int64_t>(now.tv_sec) - opened.st_mtim.tv_sec) * 1000 +
                                   (now.tv_nsec - opened.st_mtim.tv_nsec) / 1000000;
        // A modification time ahead of the clock (a clock set back) counts by its distance, as age does.
        if (std::llabs(ageMs) < static_cast<std::int64_t>(unreadableGraceMs)) return notAbandoned();
        break;
    }
    case Owner::Ended:
        break;
    }
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

} // namespace

void LockFile::release() {
    if (handle_ == kInvalid) return;
    const int descriptor = static_cast<int>(handle_);
    // Only the file this lock published is removed; the flock is given up after the name is gone, so no
    // other process can judge the file abandoned while it is still there.
    struct stat opened {};
    struct stat named {};
    if (::fstat(descriptor, &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 && sameFile(opened, named))
        ::unlink(path_.c_str());
    ::close(descriptor);
    handle_ = kInvalid;
}

LockFile tryLockFile(const std::string &path, std::uint32_t unreadableGraceMs) {
    LockFile lock;
    const std::string record = ownLockRecord();
    // One attempt: publish; if a lock file is there and abandoned, remove it and publish once more.
    for (int round = 0; round < 2; ++round) {
        const int descriptor = publishLockRecord(path, record);
        if (descriptor >= 0) {
            lock.handle_ = descriptor;
            lock.path_ = path;
            return lock;
        }
        if (errno != EEXIST) {
            // No lock file could be made: a full or read-only file system, no access, no such folder.
            lock.refusal_ = LockFile::Refusal::CannotWrite;
            lock.systemError_ = errno;
            return lock;
        }
        // Losing the second publish to another process means the lock is held.
        if (round == 1 || !removeAbandonedLock(path, unreadableGraceMs)) {
            const int error = round == 1 ? 0 : errno;
            lock.refusal_ = error == 0 ? LockFile::Refusal::Held : LockFile::Refusal::CannotWrite;
            lock.systemError_ = error;
            return lock;
        }
    }
    return lock;
}

// ---- message box ---------------------------------------------------------------------------------------

void showMessageBox(const std::string &title, const std::string &text, MessageKind kind) {
    const char *kindName = kind == MessageKind::Information ? "information" : "warning";
    std::fprintf(stderr, "%s [%s]\n%s\n", title.c_str(), kindName, text.c_str());
    std::fflush(stderr);
}

// ---- cryptography --------------------------------------------------------------------------------------

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *context) const { EVP_PKEY_CTX_free(context); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD *builder) const { OSSL_PARAM_BLD_free(builder); }
};
struct ParamFree {
    void operator()(OSSL_PARAM *params) const { OSSL_PARAM_free(params); }
};
struct SigFree {
    void operator()(ECDSA_SIG *signature) const { ECDSA_SIG_free(signature); }
};

constexpr std::uint8_t kP256PublicMagic[4] = {0x45, 0x43, 0x53, 0x31}; // "ECS1", little-endian 0x31534345
constexpr std::size_t kCoordinateSize = 32;

// The public key of a CNG blob as an OpenSSL key, or null when the blob or the point is not valid.
std::unique_ptr<EVP_PKEY, PkeyFree> importPublicBlob(std::span<const std::uint8_t> blob) {
    if (blob.size() != 8 + 2 * kCoordinateSize ||
        !std::equal(blob.begin(), blob.begin() + 4, kP256PublicMagic) || blob[4] != kCoordinateSize ||
        blob[5] != 0 || blob[6] != 0 || blob[7] != 0)
        return nullptr;
    std::uint8_t point[1 + 2 * kCoordinateSize];
    point[0] = 0x04; // uncompressed point: X then Y
    std::copy(blob.begin() + 8, blob.end(), point + 1);

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    std::unique_ptr<EVP_PKEY, PkeyFree> owned(key);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return owned;
}

} // namespace

bool verifyEcdsaP256(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> keyBlob,
                     std::span<const std::uint8_t> signature) {
    if (digest.size() != 32 || signature.size() != 2 * kCoordinateSize) return false;
    const auto key = importPublicBlob(keyBlob);
    if (!key) return false;

    // OpenSSL takes DER; r and s are re-encoded from the fixed-width form, and its verifier refuses r or s
    // outside 1..n-1 as CNG does.
    std::unique_ptr<ECDSA_SIG, SigFree> parsed(ECDSA_SIG_new());
    BIGNUM *r = BN_bin2bn(signature.data(), kCoordinateSize, nullptr);
    BIGNUM *s = BN_bin2bn(signature.data() + kCoordinateSize, kCoordinateSize, nullptr);
    if (!parsed || !r || !s || ECDSA_SIG_set0(parsed.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char *der = nullptr;
    const int derLength = i2d_ECDSA_SIG(parsed.get(), &der);
    if (derLength <= 0) return false;
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> derOwner(
        der, [](unsigned char *bytes) { OPENSSL_free(bytes); });

    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(derLength), digest.data(),
                           digest.size()) == 1;
}

namespace {

// Fetched once: naming the method by EVP_sha256() makes every initialisation look it up again in the
// library's method store, under its lock, which a walk over many small files would pay once per file.
const EVP_MD *sha256Method() {
    static EVP_MD *const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method;
}

} // namespace

Sha256::Sha256() : state_(EVP_MD_CTX_new()) {
    if (!state_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(state_), sha256Method(), nullptr) != 1)
        std::abort(); // only when out of memory: there is no meaningful way on
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(state_));
}

void Sha256::update(const void *data, std::size_t size) {
    if (size > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(state_), data, size);
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(state_), digest.data(), &length);
    return digest;
}

} // namespace updater::platform
