// Windows backend of the platform layer: Win32 for processes, the start-confirmation event, file attributes,
// copies and message boxes; CNG (bcrypt) for ECDSA P-256 and SHA-256.
//
// Text crosses this file's boundary as UTF-8 and is converted to UTF-16 only for the wide-character calls.
// Paths and names must convert strictly (invalid UTF-8 or an embedded NUL would make a native call act on
// another object than the one meant); texts that are only shown convert leniently.

#include "base/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace updater::platform {

namespace {

// The values the callers and the protocol with the released application depend on.
static_assert(SYNCHRONIZE == 0x100000 && PROCESS_QUERY_LIMITED_INFORMATION == 0x1000);
static_assert(FILE_ATTRIBUTE_REPARSE_POINT == 0x400 && INVALID_FILE_ATTRIBUTES == 0xFFFFFFFF);
static_assert(MB_ICONWARNING == 0x30 && MB_ICONINFORMATION == 0x40 && MB_OK == 0);
// The helper is a 64-bit program; its Toolhelp entry record is 568 bytes.
static_assert(sizeof(PROCESSENTRY32W) == 568);
static_assert(sizeof(wchar_t) == 2);

constexpr wchar_t kStartEventPrefix[] = L"Local\\OrvaneUpdated-";
constexpr DWORD kImagePathUnits = 32768; // the longest Win32 path, terminating zero included

constexpr std::size_t kCoordinateSize = 32;
constexpr std::size_t kPublicBlobSize = sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinateSize;
static_assert(sizeof(BCRYPT_ECCKEY_BLOB) == 8 && BCRYPT_ECDSA_PUBLIC_P256_MAGIC == 0x31534345);

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// UTF-8 to UTF-16. Strict: invalid UTF-8 and embedded NULs fail. Lenient: both are let through, invalid
// sequences as U+FFFD.
bool toWide(std::string_view text, std::wstring &wide, bool strict) {
    wide.clear();
    if (text.empty()) return true;
    if (strict && text.find('\0') != std::string_view::npos) return false;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    const int length = static_cast<int>(text.size());
    const int units = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0);
    if (units <= 0) return false;
    wide.resize(static_cast<std::size_t>(units));
    return ::MultiByteToWideChar(CP_UTF8, flags, text.data(), length, wide.data(), units) == units;
}

// UTF-16 to UTF-8. File names may hold unpaired surrogates; they become U+FFFD rather than failing, so
// that the rest of a path (its directory, say) can still be compared.
std::string toUtf8(const wchar_t *wide, std::size_t units) {
    if (units == 0 || units > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
    const int length = static_cast<int>(units);
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string text(static_cast<std::size_t>(bytes), '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), bytes, nullptr, nullptr) != bytes)
        return {};
    return text;
}

bool isDriveAbsolute(const std::wstring &path) {
    return path.size() >= 3 &&
           ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
           path[1] == L':' && path[2] == L'\\';
}

bool isUncPath(const std::wstring &path) {
    return path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.';
}

enum class TrailingSeparators { Keep, Drop };

// A UTF-8 path as the wide path that native calls take: "/" becomes "\". An absolute path too long for
// the plain Win32 form is normalised and given the "\\?\" prefix, so that a deep file is examined rather
// than reported as a failed query (which would read as "not a reparse point").

bool toNativePath(const std::string &path, std::wstring &native,
                  TrailingSeparators trailing = TrailingSeparators::Keep) {
    if (path.empty() || !toWide(path, native, true)) return false;
    std::replace(native.begin(), native.end(), L'/', L'\\');
    // A trailing separator makes a query resolve a link and describe its target. Where the path itself is
    // meant, it is dropped; the root of a drive ("C:\") and of the current drive ("\") keep theirs.
    if (trailing == TrailingSeparators::Drop) {
        while (native.size() > 1 && native.back() == L'\\' && native[native.size() - 2] != L':')
            native.pop_back();
    }
    if (native.size() < MAX_PATH || !(isDriveAbsolute(native) || isUncPath(native))) return true;
    const DWORD needed = ::GetFullPathNameW(native.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return false;
    std::wstring full(needed, L'\0');
    const DWORD written = ::GetFullPathNameW(native.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed) return false;
    full.resize(written);
    if (isDriveAbsolute(full))
        native = L"\\\\?\\" + full;
    else if (isUncPath(full))
        native = L"\\\\?\\UNC\\" + full.substr(2);
    else
        native = std::move(full);
    return true;
}

HANDLE nativeHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// The wait functions read the largest DWORD as INFINITE; every wait of this layer ends, so the largest
// timeout is taken one millisecond short of it.
DWORD finiteTimeout(std::uint32_t timeoutMs) {
    static_assert(INFINITE == 0xFFFFFFFF);
    return timeoutMs < INFINITE ? timeoutMs : INFINITE - 1;
}

} // namespace

// ---- processes -------------------------------------------------------------------------------------

void ProcessHandle::close() {
    if (handle_ != kInvalid) ::CloseHandle(nativeHandle(handle_));
    handle_ = kInvalid;
}

ProcessHandle openProcess(ProcessId id, ProcessAccess access) {
    ProcessHandle process;
    // Id 0 is the idle process, never a program the helper waits for or compares.
    if (id == 0) return process;
    const DWORD rights = access == ProcessAccess::WaitAndQuery
                             ? SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
                             : PROCESS_QUERY_LIMITED_INFORMATION;
    // OpenProcess fails with a null handle; INVALID_HANDLE_VALUE is never its result.
    const HANDLE handle = ::OpenProcess(rights, FALSE, id);
    if (handle == nullptr) return process;
    process.handle_ = reinterpret_cast<std::intptr_t>(handle);
    process.id_ = id;
    return process;
}

std::string processImagePath(const ProcessHandle &process) {
    if (!process.isOpen()) return {};
    std::wstring buffer(kImagePathUnits, L'\0');
    DWORD units = kImagePathUnits;
    if (!::QueryFullProcessImageNameW(nativeHandle(process.handle_), 0, buffer.data(), &units) ||
        units == 0 || units >= kImagePathUnits)
        return {};
    return toUtf8(buffer.data(), units);
}

WaitResult waitForProcessExit(const ProcessHandle &process, std::uint32_t timeoutMs) {
    if (!process.isOpen()) return WaitResult::Failed;
    switch (::WaitForSingleObject(nativeHandle(process.handle_), finiteTimeout(timeoutMs))) {
    case WAIT_OBJECT_0:
        return WaitResult::Signalled;
    case WAIT_TIMEOUT:
        return WaitResult::TimedOut;
    default:
        return WaitResult::Failed;
    }
}

bool listProcessIds(std::vector<ProcessId> &ids) {
    ids.clear();
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    BOOL more = ::Process32FirstW(snapshot, &entry);
    while (more) {
        ids.push_back(entry.th32ProcessID);
        more = ::Process32NextW(snapshot, &entry);
    }
    // A walk that stops for any other reason than its end has not seen every process: the callers
    // must not take a partial list for the whole system.
    const bool complete = ::GetLastError() == ERROR_NO_MORE_FILES;
    ::CloseHandle(snapshot);
    if (!complete) ids.clear();
    return complete;
}

ProcessId currentProcessId() {
    return ::GetCurrentProcessId();
}

// ---- start-confirmation event ------------------------------------------------------------------------

void StartEvent::close() {
    // The event object itself goes away with the last handle, the release's as well as this one.
    if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

WaitResult StartEvent::wait(std::uint32_t timeoutMs) {
    if (!handle_) return WaitResult::Failed;
    switch (::WaitForSingleObject(static_cast<HANDLE>(handle_), finiteTimeout(timeoutMs))) {
    case WAIT_OBJECT_0:
        return WaitResult::Signalled;
    case WAIT_TIMEOUT:
        return WaitResult::TimedOut;
    default:
        return WaitResult::Failed;
    }
}

StartEvent createStartEvent(const std::string &token) {
    StartEvent event;
    std::wstring wideToken;
    if (!toWide(token, wideToken, true)) return event;
    const std::wstring name = kStartEventPrefix + wideToken;
    // Manual reset, not set, default security, not inheritable. An existing event of the name is opened
    // as it stands (ERROR_ALREADY_EXISTS), set or not; an object of another type under the name fails.
    const HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (handle == nullptr) return event;
    event.handle_ = handle;
    event.name_ = toUtf8(name.data(), name.size());
    return event;
}

bool signalStartEvent(const std::string &token) {
    std::wstring wideToken;
    if (!toWide(token, wideToken, true)) return false;
    const std::wstring name = kStartEventPrefix + wideToken;
    const HANDLE handle = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (handle == nullptr) return false;
    const bool set = ::SetEvent(handle) != FALSE;
    ::CloseHandle(handle);
    return set;
}

// An event ends with its last handle: a killed helper leaves nothing behind.
void discardStartEvent(const std::string &) {}

// ---- files ---------------------------------------------------------------------------------------------

bool isReparsePoint(const std::string &path) {
    std::wstring native;
    if (!toNativePath(path, native, TrailingSeparators::Drop)) return false;
    const DWORD attributes = ::GetFileAttributesW(native.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::int64_t plainFileSize(const std::string &path) {
    std::wstring native;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!toNativePath(path, native) || !::GetFileAttributesExW(native.c_str(), GetFileExInfoStandard, &data))
        return -1;
    if (data.dwFileAttributes &
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT))
        return -1;
    return std::int64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

namespace {

// Hashes what is left to read of an open file, handing each block over; the caller closes it.
bool hashToEnd(HANDLE file, char *buffer, std::size_t bufferSize, std::array<std::uint8_t, 32> &digest,
               const ContentBlock &onBlock) {
    const DWORD blockSize = static_cast<DWORD>(std::min<std::size_t>(bufferSize, 1u << 30));
    Sha256 hash;
    for (;;) {
        DWORD got = 0;
        if (::ReadFile(file, buffer, blockSize, &got, nullptr) == 0) return false;
        if (got == 0) break;
        hash.update(buffer, got);
        if (onBlock) onBlock(buffer, got);
        if (got < blockSize) break; // a file reads short only at its end, as on POSIX
    }
    digest = hash.finish();
    return true;
}

} // namespace

bool sha256OfPlainFile(const std::string &path, char *buffer, std::size_t bufferSize,
                       std::array<std::uint8_t, 32> &digest, const ContentBlock &onBlock) {
    std::wstring native;
    if (!toNativePath(path, native)) return false;
    // The reparse point itself is opened, never its target, and then refused by its attributes. The
    // sharing is QFile's, so that verification meets no other sharing conflict than before.
    const HANDLE file =
        ::CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool whole =
        ::GetFileInformationByHandle(file, &information) &&
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        hashToEnd(file, buffer, bufferSize, digest, onBlock);
    ::CloseHandle(file);
    return whole;
}

// ---- walking a tree through directory handles ---------------------------------------------------------
//
// Win32 opens a file only by its path; opening relative to a directory handle takes the native API
// (NtCreateFile with OBJECT_ATTRIBUTES.RootDirectory). The walk keeps to Win32 paths here instead: every
// directory it passes through stays open without delete sharing, and Windows refuses to rename, remove or
// replace a directory while such a handle is open, so the path of a held directory keeps naming exactly
// that directory and a path-based open reaches the same file a relative one would. What a relative open
// would save is the name lookup of the ancestors, which NTFS answers from its cache; the cost of an open
// on Windows lies in creating the file object and in the file-system filters (virus scanners) that see
// every open, relative or not. That keeps this backend on documented Win32 calls.

namespace {

bool isOneName(const std::string &name) {
    return !name.empty() && name.find_first_of("/\\") == std::string::npos && name != "." && name != "..";
}

// A directory handle for a walk: attributes readable, every sharing but deletion. Closed when the path
// names no directory, or (refuseReparsePoint) when it is a reparse point itself, whose target is then
// never opened.
HANDLE openWalkDirectory(const std::string &path, bool refuseReparsePoint) {
    std::wstring native;
    if (!toNativePath(path, native, TrailingSeparators::Drop)) return INVALID_HANDLE_VALUE;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (refuseReparsePoint ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE directory =
        ::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, flags, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return directory;
    BY_HANDLE_FILE_INFORMATION information{};
    const DWORD refused = refuseReparsePoint ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
    // The path's own attributes are asked as well, as isReparsePoint asks them: some implementations of
    // the Win32 API (Wine) open a link's target despite FILE_FLAG_OPEN_REPARSE_POINT. Asked after the open,
    // they describe the opened directory, which the handle keeps from being renamed or replaced.
    const DWORD attributes = refuseReparsePoint ? ::GetFileAttributesW(native.c_str()) : 0;
    if (!::GetFileInformationByHandle(directory, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (information.dwFileAttributes & refused) != 0 ||
        (attributes != INVALID_FILE_ATTRIBUTES && (attributes & refused) != 0)) {
        ::CloseHandle(directory);
        return INVALID_HANDLE_VALUE;
    }
    return directory;
}

} // namespace

void DirectoryHandle::close() {
    if (handle_ != kInvalid) ::CloseHandle(nativeHandle(handle_));
    handle_ = kInvalid;
}

DirectoryHandle openDirectory(const std::string &path) {
    DirectoryHandle directory;
    const HANDLE handle = openWalkDirectory(path, false);
    if (handle == INVALID_HANDLE_VALUE) return directory;
    directory.handle_ = reinterpret_cast<std::intptr_t>(handle);
    directory.path_ = path;
    return directory;
}

DirectoryHandle openPlainSubdirectory(const DirectoryHandle &parent, const std::string &name) {
    DirectoryHandle directory;
    if (!parent.isOpen() || !isOneName(name)) return directory;
    std::string path = parent.path_ + '/' + name;
    const HANDLE handle = openWalkDirectory(path, true);
    if (handle == INVALID_HANDLE_VALUE) return directory;
    directory.handle_ = reinterpret_cast<std::intptr_t>(handle);
    directory.path_ = std::move(path);
    return directory;
}

void PlainFile::close() {
    if (handle_ != kInvalid) ::CloseHandle(nativeHandle(handle_));
    handle_ = kInvalid;
}

PlainFile openPlainFileAt(const DirectoryHandle &directory, const std::string &name) {
    PlainFile file;
    if (!directory.isOpen() || !isOneName(name)) return file;
    const std::string path = directory.path_ + '/' + name;
    std::wstring native;
    if (!toNativePath(path, native)) return file;
    // The reparse point itself is opened, never its target, and then refused by its attributes. The
    // sharing is QFile's, so that verification meets no other sharing conflict than before.
    const HANDLE handle =
        ::CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // A plain file held open by another process without read sharing, or closed to this user, is one
        // that cannot be read; anything else that fails to open is no plain file.
        if (plainFileSize(path) >= 0) file.state_ = PlainFile::State::Unreadable;
        return file;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle, &information) || ::GetFileType(handle) != FILE_TYPE_DISK ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        ::CloseHandle(handle);
        return file;
    }
    file.handle_ = reinterpret_cast<std::intptr_t>(handle);
    file.state_ = PlainFile::State::Open;
    file.size_ = std::int64_t(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
    return file;
}

bool sha256OfOpenedFile(PlainFile &file, char *buffer, std::size_t bufferSize,
                        std::array<std::uint8_t, 32> &digest, const ContentBlock &onBlock) {
    if (file.state_ != PlainFile::State::Open || file.handle_ == PlainFile::kInvalid) return false;
    const HANDLE handle = nativeHandle(std::exchange(file.handle_, PlainFile::kInvalid));
    const bool whole = hashToEnd(handle, buffer, bufferSize, digest, onBlock);
    ::CloseHandle(handle);
    return whole;
}

// ---- copying a tree through directory handles ---------------------------------------------------------
//
// Names are created and copied by the held directory's path followed by the name, as the walk above opens
// them: a held directory cannot be renamed or replaced, so that path names the directory examined.

bool listDirectory(const DirectoryHandle &directory, std::vector<DirectoryEntry> &entries) {
    entries.clear();
    std::wstring pattern;
    if (!directory.isOpen() || !toNativePath(directory.path_ + "/*", pattern)) return false;
    // The basic information level leaves out the short names; each entry brings its attributes, so no
    // name is asked about again.
    WIN32_FIND_DATAW data{};
    const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const DWORD attributes = data.dwFileAttributes;
        const EntryKind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::Link
                               : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::Directory
                               : (attributes & FILE_ATTRIBUTE_DEVICE)      ? EntryKind::Other
                                                                           : EntryKind::PlainFile;
        entries.push_back({toUtf8(name.data(), name.size()), kind});
    } while (::FindNextFileW(find, &data));
    const bool whole = ::GetLastError() == ERROR_NO_MORE_FILES;
    ::FindClose(find);
    return whole;
}

DirectoryHandle makePlainSubdirectory(const DirectoryHandle &parent, const std::string &name) {
    std::wstring native;
    if (!parent.isOpen() || !isOneName(name) || !toNativePath(parent.path_ + '/' + name, native))
        return DirectoryHandle();
    // An existing entry fails with ERROR_ALREADY_EXISTS and is judged by the open below, which refuses a
    // reparse point without following it.
    ::CreateDirectoryW(native.c_str(), nullptr);
    return openPlainSubdirectory(parent, name);
}

bool copyPlainFileAt(const DirectoryHandle &from, const std::string &name, const DirectoryHandle &to,
                     int *systemError) {
    if (systemError != nullptr) *systemError = 0;
    if (!from.isOpen() || !to.isOpen() || !isOneName(name)) return false;
    ::SetLastError(ERROR_SUCCESS); // a refusal for the source's kind sets no error
    if (copyFileNoOverwrite(from.path_ + '/' + name, to.path_ + '/' + name)) return true;
    if (systemError != nullptr) *systemError = int(::GetLastError());
    return false;
}

// Whether a file runs is not a file mode on Windows: staged programs need nothing.
bool setReleaseFileMode(int, bool) {
    return true;
}

bool flushFilesToDisk(const std::vector<std::string> &paths) {
    for (const std::string &path : paths) {
        std::wstring native;
        if (!toNativePath(path, native)) return false;
        // FlushFileBuffers writes out the file's cached data whichever handle wrote it; it needs write
        // access.
        const HANDLE file = ::CreateFileW(native.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        const bool flushed = ::FlushFileBuffers(file) != 0;
        ::CloseHandle(file);
        if (!flushed) return false;
    }
    return true;
}

bool copyFileNoOverwrite(const std::string &source, const std::string &target) {
    std::wstring nativeSource;
    std::wstring nativeTarget;
    if (!toNativePath(source, nativeSource) || !toNativePath(target, nativeTarget)) return false;
    // CopyFileW would follow a link and copy what it points to; only a plain file is copied, as on POSIX.
    const DWORD attributes = ::GetFileAttributesW(nativeSource.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        ::SetLastError(ERROR_SUCCESS); // refused for its kind, not by the system
        return false;
    }
    // bFailIfExists: an existing target is never replaced. CopyFileW removes a partial target itself.
    return ::CopyFileW(nativeSource.c_str(), nativeTarget.c_str(), TRUE) != FALSE;
}

// ---- durability ----------------------------------------------------------------------------------------

namespace {

// The directory that holds the entry a native path names; empty when there is none to flush (a bare name
// in the current directory is flushed as ".").
std::wstring nativeParent(const std::wstring &native) {
    std::size_t end = native.find_last_not_of(L'\\');
    if (end == std::wstring::npos) return {};
    const std::size_t slash = native.rfind(L'\\', end);
    if (slash == std::wstring::npos) return L".";
    // "C:\name": the parent is the drive's root and keeps its separator.
    if (slash == 2 && native[1] == L':') return native.substr(0, 3);
    return native.substr(0, slash);
}

bool flushNativeDirectory(const std::wstring &native) {
    // A directory opens only with backup semantics; FlushFileBuffers needs write access.
    const HANDLE directory = ::CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return false;
    const bool flushed = ::FlushFileBuffers(directory) != FALSE;
    const DWORD error = ::GetLastError();
    ::CloseHandle(directory);
    if (!flushed) ::SetLastError(error); // the flush's error, for whoever reports it
    return flushed;
}

// Windows refuses to move a file, or a folder with a file inside, while a process holds that file open
// without sharing its deletion: a virus scanner or indexer reading a release just written, or the image of
// a program that has just ended and is still being released. Such holds pass within moments, so a move
// refused with one of their errors is tried again, waiting twice as long each time, before it counts as
// refused (at most about 1.3 s in all). Any other error is final at once.
constexpr DWORD kFirstMoveRetryMs = 20;
constexpr DWORD kLastMoveRetryMs = 640;

// ERROR_SUCCESS when moved; otherwise the error of the last attempt.
DWORD moveWithoutReplacing(const std::wstring &from, const std::wstring &to) {
    for (DWORD wait = kFirstMoveRetryMs;; wait *= 2) {
        // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move; without
        // MOVEFILE_COPY_ALLOWED a move to another volume fails rather than copies. Write-through: the move
        // is on disk when it returns.
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return ERROR_SUCCESS;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || wait > kLastMoveRetryMs)
            return error;
        ::Sleep(wait);
    }
}

} // namespace

std::int64_t availableDiskBytes(const std::string &directory) {
    std::wstring native;
    ULARGE_INTEGER available{};
    if (!toNativePath(directory, native, TrailingSeparators::Keep)) return -1;
    if (native.back() != L'\\') native.push_back(L'\\'); // the call wants a directory name
    if (!::GetDiskFreeSpaceExW(native.c_str(), &available, nullptr, nullptr)) return -1;
    return std::int64_t(available.QuadPart);
}

bool flushDirectory(const std::string &path) {
    std::wstring native;
    return toNativePath(path, native, TrailingSeparators::Drop) && flushNativeDirectory(native);
}

RenameResult renameDurably(const std::string &from, const std::string &to, int *systemError) {
    const auto answer = [&](RenameResult result, DWORD error) {
        if (systemError) *systemError = int(error);
        return result;
    };
    std::wstring nativeFrom;
    std::wstring nativeTo;
    if (!toNativePath(from, nativeFrom, TrailingSeparators::Drop) ||
        !toNativePath(to, nativeTo, TrailingSeparators::Drop))
        return answer(RenameResult::NotMoved, ERROR_INVALID_NAME);
    if (const DWORD error = moveWithoutReplacing(nativeFrom, nativeTo); error != ERROR_SUCCESS)
        return answer(RenameResult::NotMoved, error);
    const std::wstring fromParent = nativeParent(nativeFrom);
    const std::wstring toParent = nativeParent(nativeTo);
    DWORD flushError = ERROR_SUCCESS;
    if (!flushNativeDirectory(toParent)) flushError = ::GetLastError();
    if (fromParent != toParent && !flushNativeDirectory(fromParent) && flushError == ERROR_SUCCESS)
        flushError = ::GetLastError();
    return answer(flushError == ERROR_SUCCESS ? RenameResult::Moved : RenameResult::MovedNotFlushed,
                  flushError);
}

bool fileNamesIgnoreCase() {
    return true;
}

// ---- large buffers ---------------------------------------------------------------------------------------

void *allocateLargeBuffer(std::size_t size) {
    return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void releaseLargeBuffer(void *buffer, std::size_t) {
    if (buffer) (void)::VirtualFree(buffer, 0, MEM_RELEASE);
}

void prefetchMappedView(const void *view, std::size_t size) {
    WIN32_MEMORY_RANGE_ENTRY range{const_cast<void *>(view), size};
    (void)::PrefetchVirtualMemory(::GetCurrentProcess(), 1, &range, 0);
}

// ---- lock files ----------------------------------------------------------------------------------------

namespace {

// An owner record is a few short lines; anything longer is not one.
constexpr DWORD kLockRecordCap = 4096;

std::string computerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD units = MAX_COMPUTERNAME_LENGTH + 1;
    return ::GetComputerNameW(name, &units) ? toUtf8(name, units) : std::string();
}

// The file name of a process's executable, as a Qt lock file records its owner's program.
std::string programName(HANDLE process) {
    std::wstring buffer(kImagePathUnits, L'\0');
    DWORD units = kImagePathUnits;
    if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &units) || units == 0) return {};
    buffer.resize(units);
    return toUtf8(buffer.data() + buffer.rfind(L'\\') + 1, buffer.size() - buffer.rfind(L'\\') - 1);
}

// The creation time of a process (100 ns units since 1601): it tells a process apart from a later one that
// was given the same id.
std::string creationTime(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
    return std::to_string((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

bool equalIgnoringAsciiCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

std::string ownLockRecord() {
    // The first three lines are what a Qt lock file holds (process id, program, host); a Qt reader also
    // takes the fourth (machine id) and fifth (boot id), both empty: any. The sixth is the start time.
    const HANDLE self = ::GetCurrentProcess();
    return std::to_string(currentProcessId()) + '\n' + programName(self) + '\n' + computerName() + "\n\n\n" +
           creationTime(self) + '\n';
}

enum class Owner { Running, Ended, Unreadable };

// Only complete lines count: a record cut short in a line (a torn write) must not pass for a shorter id.
std::vector<std::string> recordLines(const std::string &record) {
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin < record.size();) {
        const std::size_t end = record.find('\n', begin);
        if (end == std::string::npos) break;
        std::string line = record.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back(); // written in text mode
        lines.push_back(std::move(line));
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
    if (id == 0 || id > 0xFFFFFFFFull) return Owner::Unreadable;
    // An owner on another machine (a shared drive) cannot be looked up from here.
    if (!lines[2].empty() && !equalIgnoringAsciiCase(lines[2], computerName())) return Owner::Running;
    const HANDLE process =
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) {
        // No process has the id; any other refusal (access denied) means one does.
        return ::GetLastError() == ERROR_INVALID_PARAMETER ? Owner::Ended : Owner::Running;
    }
    Owner owner = Owner::Running;
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        owner = Owner::Ended; // ended, its object kept alive by some handle
    } else if (lines.size() >= 6 && !lines[5].empty()) {
        if (creationTime(process) != lines[5]) owner = Owner::Ended;
    } else {
        // A record without a start time (a Qt lock file): the program must still be the recorded one.
        const std::string running = programName(process);
        if (!running.empty() && !lines[1].empty() && !equalIgnoringAsciiCase(running, lines[1]))
            owner = Owner::Ended;
    }
    ::CloseHandle(process);
    return owner;
}

bool setDeleteDisposition(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

// The full native path that a rename by handle takes.
bool fullNativePath(const std::wstring &native, std::wstring &full) {
    const DWORD needed = ::GetFullPathNameW(native.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return false;
    full.assign(needed, L'\0');
    const DWORD written = ::GetFullPathNameW(native.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed) return false;
    full.resize(written);
    return true;
}

// Writes the record to a private file beside the lock (named after this process's id, which no running
// process shares), flushes it, and renames it by its handle to the lock path without replacing. The handle
// stays open without delete sharing: while this process runs, no one can delete or replace the lock file.
// The handle, or INVALID_HANDLE_VALUE with the last error set (ERROR_ALREADY_EXISTS or ERROR_FILE_EXISTS
// when a lock file is there).
HANDLE publishLockRecord(const std::wstring &native, const std::string &record) {
    std::wstring full;
    if (!fullNativePath(native, full)) return INVALID_HANDLE_VALUE;
    const std::wstring temporary = full + L"." + std::to_wstring(currentProcessId()) + L".new";
    // CREATE_ALWAYS: a file of that name is a left-over of an ended process that had this id.
    const HANDLE file =
        ::CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    DWORD written = 0;
    bool ok = ::WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr) &&
              written == record.size() && ::FlushFileBuffers(file);
    if (ok) {
        const std::size_t nameBytes = full.size() * sizeof(wchar_t);
        std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + nameBytes + sizeof(wchar_t), 0);
        auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
        rename->ReplaceIfExists = FALSE;
        rename->RootDirectory = nullptr;
        rename->FileNameLength = static_cast<DWORD>(nameBytes);
        std::copy(full.begin(), full.end(), rename->FileName);
        ok = ::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()));
    }
    if (ok) return file;
    const DWORD error = ::GetLastError();
    (void)setDeleteDisposition(file);
    ::CloseHandle(file);
    ::SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// Removes the lock file if it is abandoned. It is opened for deletion without delete sharing, which fails
// while its owner runs (the owner's handle denies it) and keeps every other process from removing or
// replacing it until the decision is made; the file read is the file removed. True when it was removed or
// is gone already.
// error: 0 when the file stays because it is not abandoned (or cannot be judged: a running owner's open
// handle refuses this one); the system's error when an abandoned file cannot be removed.
bool removeAbandonedLock(const std::wstring &native, std::uint32_t unreadableGraceMs, DWORD &error) {
    error = 0;
    const HANDLE file = ::CreateFileW(native.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    BY_HANDLE_FILE_INFORMATION information{};
    bool abandoned =
        ::GetFileInformationByHandle(file, &information) &&
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    char buffer[kLockRecordCap];
    DWORD length = 0;
    abandoned = abandoned && ::ReadFile(file, buffer, sizeof buffer, &length, nullptr);
    if (abandoned) {
        switch (recordedOwner(std::string(buffer, length))) {
        case Owner::Running:
            abandoned = false;
            break;
        case Owner::Unreadable: {
            FILETIME now{};
            ::GetSystemTimeAsFileTime(&now);
            const auto ticks = [](const FILETIME &time) {
                return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                                 time.dwLowDateTime);
            };
            const std::int64_t ageMs = (ticks(now) - ticks(information.ftLastWriteTime)) / 10000;
            // A write time ahead of the clock (a clock set back) counts by its distance, as age does.
            abandoned = std::llabs(ageMs) >= static_cast<std::int64_t>(unreadableGraceMs);
            break;
        }
        case Owner::Ended:
            break;
        }
    }
    if (abandoned && !setDeleteDisposition(file)) {
        error = ::GetLastError();
        abandoned = false;
    }
    ::CloseHandle(file);
    return abandoned;
}

} // namespace

void LockFile::release() {
    if (handle_ == kInvalid) return;
    // Deleted through the lock's own handle: the file removed is the one this lock published.
    const HANDLE file = nativeHandle(handle_);
    (void)setDeleteDisposition(file);
    ::CloseHandle(file);
    handle_ = kInvalid;
}

LockFile tryLockFile(const std::string &path, std::uint32_t unreadableGraceMs) {
    LockFile lock;
    std::wstring native;
    if (!toNativePath(path, native, TrailingSeparators::Drop)) {
        lock.refusal_ = LockFile::Refusal::CannotWrite;
        lock.systemError_ = ERROR_INVALID_NAME;
        return lock;
    }
    const std::string record = ownLockRecord();
    // One attempt: publish; if a lock file is there and abandoned, remove it and publish once more.
    for (int round = 0; round < 2; ++round) {
        const HANDLE file = publishLockRecord(native, record);
        if (file != INVALID_HANDLE_VALUE) {
            lock.handle_ = reinterpret_cast<std::intptr_t>(file);
            lock.path_ = path;
            return lock;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
            // No lock file could be made: a full or write-protected volume, no access, no such folder.
            lock.refusal_ = LockFile::Refusal::CannotWrite;
            lock.systemError_ = static_cast<int>(error);
            return lock;
        }
        // Losing the second publish to another process means the lock is held.
        DWORD removalError = 0;
        if (round == 1 || !removeAbandonedLock(native, unreadableGraceMs, removalError)) {
            lock.refusal_ = removalError == 0 ? LockFile::Refusal::Held : LockFile::Refusal::CannotWrite;
            lock.systemError_ = static_cast<int>(removalError);
            return lock;
        }
    }
    return lock;
}

// ---- message box ---------------------------------------------------------------------------------------

void showMessageBox(const std::string &title, const std::string &text, MessageKind kind) {
    // A GUI-subsystem program started normally has no standard error. When the starting process did hand
    // one over (a console, a pipe, a file), the box's title, kind and text also go there, in the POSIX
    // backend's form, so that whoever started the helper can read what it told the user.
    const HANDLE standardError = ::GetStdHandle(STD_ERROR_HANDLE);
    if (standardError != nullptr && standardError != INVALID_HANDLE_VALUE) {
        const std::string copy =
            title + (kind == MessageKind::Information ? " [information]\n" : " [warning]\n") + text + "\n";
        DWORD written = 0;
        if (copy.size() <= std::numeric_limits<DWORD>::max())
            (void)::WriteFile(standardError, copy.data(), static_cast<DWORD>(copy.size()), &written, nullptr);
    }
    std::wstring wideTitle;
    std::wstring wideText;
    // A box is shown whatever the text holds; undecodable bytes appear as replacement characters.
    toWide(title, wideTitle, false);
    toWide(text, wideText, false);
    const UINT icon = kind == MessageKind::Information ? MB_ICONINFORMATION : MB_ICONWARNING;
    ::MessageBoxW(nullptr, wideText.c_str(), wideTitle.c_str(), MB_OK | icon);
}

// ---- cryptography --------------------------------------------------------------------------------------

bool verifyEcdsaP256(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> keyBlob,
                     std::span<const std::uint8_t> signature) {
    // CNG verifies a digest of any length; only a SHA-256 digest is meant here, as in the other backend.
    if (digest.size() != 32 || keyBlob.size() != kPublicBlobSize || signature.size() != 2 * kCoordinateSize)
        return false;
    BCRYPT_ECCKEY_BLOB header{};
    std::copy_n(keyBlob.data(), sizeof header, reinterpret_cast<std::uint8_t *>(&header));
    if (header.dwMagic != BCRYPT_ECDSA_PUBLIC_P256_MAGIC || header.cbKey != kCoordinateSize) return false;

    BCRYPT_ALG_HANDLE provider = nullptr;
    if (!succeeded(::BCryptOpenAlgorithmProvider(&provider, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)))
        return false;
    BCRYPT_KEY_HANDLE key = nullptr;
    bool valid = false;
    // CNG takes non-const buffers but reads them only.
    if (succeeded(::BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key,
                                        const_cast<PUCHAR>(keyBlob.data()),
                                        static_cast<ULONG>(keyBlob.size()), 0))) {
        valid = succeeded(::BCryptVerifySignature(
            key, nullptr, const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
            const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), 0));
        ::BCryptDestroyKey(key);
    }
    ::BCryptCloseAlgorithmProvider(provider, 0);
    return valid;
}

namespace {

// The CNG objects of one running hash. The hash object's memory is ours: Vista requires the caller to
// provide it, and later versions accept it.
struct HashState {
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::unique_ptr<UCHAR[]> object;
};

// Hashing only fails in CNG when memory or the provider is gone; a digest that silently differs from the
// data would be worse than stopping, so any failure ends the process.
void require(NTSTATUS status) {
    if (!succeeded(status)) std::abort();
}

} // namespace

Sha256::Sha256() {
    auto state = std::make_unique<HashState>();
    require(::BCryptOpenAlgorithmProvider(&state->provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    DWORD objectSize = 0;
    ULONG written = 0;
    require(::BCryptGetProperty(state->provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                                sizeof objectSize, &written, 0));
    state->object = std::make_unique<UCHAR[]>(objectSize);
    require(
        ::BCryptCreateHash(state->provider, &state->hash, state->object.get(), objectSize, nullptr, 0, 0));
    state_ = state.release();
}

Sha256::~Sha256() {
    auto *state = static_cast<HashState *>(state_);
    ::BCryptDestroyHash(state->hash);
    ::BCryptCloseAlgorithmProvider(state->provider, 0);
    delete state;
}

void Sha256::update(const void *data, std::size_t size) {
    auto *state = static_cast<HashState *>(state_);
    auto *bytes = static_cast<const UCHAR *>(data);
    // BCryptHashData takes a 32-bit length; larger blocks go in pieces.
    constexpr std::size_t kMaxPiece = std::numeric_limits<ULONG>::max();
    while (size > 0) {
        const std::size_t piece = std::min(size, kMaxPiece);
        require(::BCryptHashData(state->hash, const_cast<PUCHAR>(bytes), static_cast<ULONG>(piece), 0));
        bytes += piece;
        size -= piece;
    }
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    require(::BCryptFinishHash(static_cast<HashState *>(state_)->hash, digest.data(),
                               static_cast<ULONG>(digest.size()), 0));
    return digest;
}

} // namespace updater::platform
