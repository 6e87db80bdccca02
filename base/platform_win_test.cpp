// Tests of the Windows backend of the platform layer against the real Win32 and CNG calls. The suite is
// cross-built with MinGW-w64 and runs under Wine here (scripts/test-windows); it brings its own main because
// it starts itself again as the child process that the process and event tests need.
//
// Beside the test program lie its data ("testdata") and a directory prepared from outside with plain
// directories and directory links ("reparse-fixture"; Wine cannot create links itself).

#include "base/platform.h"

#include "tests/windows/mini_json.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace updater::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr char kChildFlag[] = "--child";

// ---- text and file helpers -----------------------------------------------------------------------------

std::wstring wide(const std::string &utf8) {
    if (utf8.empty()) return {};
    const int units =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), units);
    return text;
}

std::string utf8(const std::wstring &text) {
    if (text.empty()) return {};
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                            0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes, nullptr,
                          nullptr);
    return out;
}

std::string ownImagePath() {
    std::wstring path(32768, L'\0');
    const DWORD units = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(units);
    return utf8(path);
}

// The directory of the test program, with backslashes.
std::string ownDirectory() {
    const std::string path = ownImagePath();
    return path.substr(0, path.find_last_of('\\'));
}

Bytes fromHex(const std::string &hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string toHex(const std::array<std::uint8_t, 32> &digest) {
    std::string hex;
    char pair[3];
    for (const std::uint8_t byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

// Whole-file helpers on wide paths, so that they do not depend on the code under test.
bool writeFile(const std::wstring &path, const std::string &content) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    ::CloseHandle(file);
    return ok && written == content.size();
}

std::string readFile(const std::wstring &path) {
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string content;
    char buffer[4096];
    DWORD read = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
        content.append(buffer, read);
    ::CloseHandle(file);
    return content;
}

std::string withSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string withBackslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

bool exists(const std::wstring &path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ---- child processes -------------------------------------------------------------------------------------

// This test program started again in one of the child modes of main(). The destructor ends a child that
// is still running, so that no test leaves one behind.
class Child {
  public:
    explicit Child(const std::string &arguments) {
        std::wstring commandLine =
            L"\"" + wide(ownImagePath()) + L"\" " + wide(kChildFlag) + L" " + wide(arguments);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &info_)) {
            ::CloseHandle(info_.hThread);
            info_.hThread = nullptr;
        }
    }
    ~Child() {
        if (info_.hProcess) {
            ::TerminateProcess(info_.hProcess, 99);
            ::WaitForSingleObject(info_.hProcess, 10000);
            release();
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return info_.hProcess != nullptr; }
    ProcessId id() const { return info_.dwProcessId; }

    // Waits for the child to end and gives its exit code; -1 when it did not end in time.
    long long exitCode(DWORD timeoutMs = 20000) {
        DWORD code = 0;
        if (::WaitForSingleObject(info_.hProcess, timeoutMs) != WAIT_OBJECT_0 ||
            !::GetExitCodeProcess(info_.hProcess, &code))
            return -1;
        return code;
    }
    void terminate() { ::TerminateProcess(info_.hProcess, 1); }
    // Closes the creator's handle: only then can the process object go away once the process has ended.
    void release() {
        ::CloseHandle(info_.hProcess);
        info_.hProcess = nullptr;
    }

  private:
    PROCESS_INFORMATION info_{};
};

int runChild(const std::string &mode, const std::string &argument) {
    if (mode == "sleep") {
        ::Sleep(60000); // a bound in case the test that started it fails to end it
        return 0;
    }
    if (mode == "report-id") return static_cast<int>(currentProcessId());
    if (mode == "signal") return signalStartEvent(argument) ? 0 : 1;
    if (mode == "lock-hold" || mode == "lock-abandon") {
        LockFile lock = tryLockFile(argument);
        if (!lock.isLocked()) return 1;
        // Ends holding the lock, as a killed run would: ExitProcess runs no destructor.
        if (mode == "lock-abandon") ::ExitProcess(0);
        ::Sleep(60000); // a bound in case the test that started it fails to end it
        return 0;
    }
    return 2;
}

// ---- processes -------------------------------------------------------------------------------------------

class PlatformWinProcess : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(child.started()); }
    Child child{"sleep"};
};

TEST_F(PlatformWinProcess, ChildOpenedWithEitherRightsGivesItsImagePath) {
    for (const ProcessAccess access : {ProcessAccess::WaitAndQuery, ProcessAccess::Query}) {
        const ProcessHandle process = openProcess(child.id(), access);
        ASSERT_TRUE(process.isOpen());
        EXPECT_EQ(process.id(), child.id());
        const std::string path = processImagePath(process);
        EXPECT_EQ(path, ownImagePath());
        // The platform's own form: drive letter and backslashes.
        ASSERT_GE(path.size(), 3u);
        EXPECT_EQ(path.substr(1, 2), ":\\");
        EXPECT_EQ(path.find('/'), std::string::npos);
    }
}

TEST_F(PlatformWinProcess, WaitTimesOutWhileRunningAndSucceedsOnceEnded) {
    const ProcessHandle process = openProcess(child.id(), ProcessAccess::WaitAndQuery);
    ASSERT_TRUE(process.isOpen());
    const auto start = Clock::now();
    EXPECT_EQ(waitForProcessExit(process, 200), WaitResult::TimedOut);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(waitForProcessExit(process, 0), WaitResult::TimedOut);

    child.terminate();
    EXPECT_EQ(waitForProcessExit(process, 10000), WaitResult::Signalled);
    // An ended process stays signalled for as long as the handle is open.
    EXPECT_EQ(waitForProcessExit(process, 0), WaitResult::Signalled);
}

// The instance scan's rights are query only: such a handle cannot be waited on, which proves that the two
// kinds of access really open the process with different rights.
TEST_F(PlatformWinProcess, QueryOnlyHandleCannotWait) {
    const ProcessHandle queryOnly = openProcess(child.id(), ProcessAccess::Query);
    ASSERT_TRUE(queryOnly.isOpen());
    EXPECT_EQ(waitForProcessExit(queryOnly, 0), WaitResult::Failed);
    const ProcessHandle waitable = openProcess(child.id(), ProcessAccess::WaitAndQuery);
    EXPECT_EQ(waitForProcessExit(waitable, 0), WaitResult::TimedOut);
}

TEST_F(PlatformWinProcess, SnapshotHoldsTheChildAndTheOwnId) {
    std::vector<ProcessId> ids{12345};
    ASSERT_TRUE(listProcessIds(ids));
    EXPECT_NE(std::find(ids.begin(), ids.end(), child.id()), ids.end());
    // The own id is in the list; the instance scan is the one that skips it.
    EXPECT_NE(std::find(ids.begin(), ids.end(), currentProcessId()), ids.end());
    std::vector<ProcessId> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an id listed twice";
    EXPECT_GE(ids.size(), 2u);
}

TEST_F(PlatformWinProcess, MovedHandleKeepsTheProcess) {
    ProcessHandle first = openProcess(child.id(), ProcessAccess::WaitAndQuery);
    ProcessHandle second(std::move(first));
    EXPECT_FALSE(first.isOpen());
    EXPECT_EQ(first.id(), 0u);
    EXPECT_EQ(waitForProcessExit(first, 0), WaitResult::Failed);
    ASSERT_TRUE(second.isOpen());
    EXPECT_EQ(second.id(), child.id());

    ProcessHandle third;
    third = std::move(second);
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(waitForProcessExit(third, 0), WaitResult::TimedOut);
    child.terminate();
    EXPECT_EQ(waitForProcessExit(third, 10000), WaitResult::Signalled);
}

TEST(PlatformWinProcessId, ChildSeesTheIdItWasStartedWith) {
    Child child("report-id");
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.exitCode(), static_cast<long long>(child.id()));
}

TEST(PlatformWinProcessId, IdZeroAndAnEndedProcessCannotBeOpened) {
    for (const ProcessAccess access : {ProcessAccess::WaitAndQuery, ProcessAccess::Query}) {
        const ProcessHandle none = openProcess(0, access);
        EXPECT_FALSE(none.isOpen());
        EXPECT_EQ(processImagePath(none), "");
        EXPECT_EQ(waitForProcessExit(none, 0), WaitResult::Failed);
    }

    Child child("report-id");
    ASSERT_TRUE(child.started());
    const ProcessId id = child.id();
    ASSERT_NE(child.exitCode(), -1);
    child.release();
    // Windows removes the process object once the last handle is closed; Wine keeps it for about half a
    // second more. Until it is gone a handle may still be had, but only to a process that has ended.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    bool gone = false;
    while (!gone && Clock::now() < deadline) {
        const ProcessHandle ended = openProcess(id, ProcessAccess::WaitAndQuery);
        gone = !ended.isOpen();
        if (!gone) {
            ASSERT_EQ(waitForProcessExit(ended, 0), WaitResult::Signalled);
            ::Sleep(50);
        }
    }
    EXPECT_TRUE(gone) << "the ended process " << id << " can still be opened";
    EXPECT_FALSE(openProcess(id, ProcessAccess::Query).isOpen());
}

// ---- start-confirmation event
// ------------------------------------------------------------------------------

class PlatformWinEvent : public ::testing::Test {
  protected:
    // A token of the job record's form, different for every test and every run.
    void SetUp() override {
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        Sha256 hash;
        const std::string seed = std::string(test->name()) + std::to_string(::GetCurrentProcessId()) +
                                 std::to_string(Clock::now().time_since_epoch().count());
        hash.update(seed.data(), seed.size());
        token = toHex(hash.finish()).substr(0, 32);
        name = L"Local\\OrvaneUpdated-" + wide(token);
    }
    std::string token;
    std::wstring name;
};

TEST_F(PlatformWinEvent, CreatedUnsetAndSetByAnotherProcess) {
    StartEvent event = createStartEvent(token);
    ASSERT_TRUE(event.isOpen());
    EXPECT_EQ(event.wait(100), WaitResult::TimedOut);

    // The name is exactly the agreed one: the release finds the event under it.
    const HANDLE byName = ::OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    EXPECT_NE(byName, nullptr);
    if (byName) ::CloseHandle(byName);

    Child release("signal " + token);
    ASSERT_TRUE(release.started());
    EXPECT_EQ(release.exitCode(), 0);
    EXPECT_EQ(event.wait(5000), WaitResult::Signalled);
    // Manual reset: it stays set for every later wait.
    EXPECT_EQ(event.wait(0), WaitResult::Signalled);
}

TEST_F(PlatformWinEvent, ExistingSetEventIsUsedAsItStands) {
    const HANDLE existing = ::CreateEventW(nullptr, TRUE, TRUE, name.c_str());
    ASSERT_NE(existing, nullptr);
    {
        StartEvent event = createStartEvent(token);
        ASSERT_TRUE(event.isOpen());
        EXPECT_EQ(event.wait(0), WaitResult::Signalled);
    }
    ::CloseHandle(existing);
}

TEST_F(PlatformWinEvent, ExistingUnsetEventIsSharedWithItsCreator) {
    const HANDLE existing = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(existing, nullptr);
    StartEvent event = createStartEvent(token);
    ASSERT_TRUE(event.isOpen());
    EXPECT_EQ(event.wait(0), WaitResult::TimedOut);
    ::SetEvent(existing);
    EXPECT_EQ(event.wait(0), WaitResult::Signalled);
    ::CloseHandle(existing);
}

TEST_F(PlatformWinEvent, SettingNeedsTheEventToExist) {
    EXPECT_FALSE(signalStartEvent(token));
    {
        StartEvent event = createStartEvent(token);
        ASSERT_TRUE(event.isOpen());
        EXPECT_TRUE(signalStartEvent(token));
        StartEvent moved(std::move(event));
        EXPECT_FALSE(event.isOpen());
        EXPECT_EQ(event.wait(0), WaitResult::Failed);
        EXPECT_EQ(moved.wait(0), WaitResult::Signalled);
    }
    // The last handle is closed: the event is gone, for this process and for any other.
    EXPECT_FALSE(signalStartEvent(token));
    Child release("signal " + token);
    ASSERT_TRUE(release.started());
    EXPECT_EQ(release.exitCode(), 1);
}

TEST_F(PlatformWinEvent, NameTakenByAnotherKindOfObject) {
    const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    StartEvent event = createStartEvent(token);
    EXPECT_FALSE(event.isOpen());
    EXPECT_EQ(event.wait(0), WaitResult::Failed);
    EXPECT_FALSE(signalStartEvent(token));
    ::CloseHandle(mutex);
}

TEST_F(PlatformWinEvent, TokensThatCannotNameAnEvent) {
    const struct {
        const char *what;
        std::string token;
    } cases[] = {
        {"backslash", token + "\\x"},
        {"invalid UTF-8", token + "\xff"},
        {"embedded NUL", token + std::string(1, '\0') + "x"},
    };
    // With NUL, a careless conversion would reach the event of the plain token.
    StartEvent plain = createStartEvent(token);
    ASSERT_TRUE(plain.isOpen());
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.what);
        StartEvent event = createStartEvent(entry.token);
        EXPECT_FALSE(event.isOpen());
        EXPECT_FALSE(signalStartEvent(entry.token));
    }
    EXPECT_EQ(plain.wait(0), WaitResult::TimedOut);
}

// ---- files -----------------------------------------------------------------------------------------------

// A fresh directory under the temporary directory, holding only plain files and directories; the clean-up
// removes exactly what the tests created there and never follows or removes a link.
class PlatformWinFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::wstring temp(MAX_PATH + 1, L'\0');
        temp.resize(::GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
        root = temp + L"orvane-platform-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(::GetTickCount64());
        ASSERT_TRUE(::CreateDirectoryW(root.c_str(), nullptr));
        made.push_back(root);
        // Given with "/" so that the backend's conversion of separators is used throughout.
        fixture = withSlashes(ownDirectory() + "\\reparse-fixture");
        ASSERT_TRUE(exists(wide(fixture + "/link/inner"))) << "the link fixture is missing: " << fixture;
    }
    void TearDown() override {
        for (auto path = made.rbegin(); path != made.rend(); ++path) {
            const DWORD attributes = ::GetFileAttributesW(path->c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                continue;
            if (attributes & FILE_ATTRIBUTE_DIRECTORY)
                ::RemoveDirectoryW(path->c_str());
            else
                ::DeleteFileW(path->c_str());
        }
    }
    std::wstring makeDirectory(const std::wstring &path) {
        EXPECT_TRUE(::CreateDirectoryW(path.c_str(), nullptr));
        made.push_back(path);
        return path;
    }
    std::wstring makeFile(const std::wstring &path, const std::string &content) {
        EXPECT_TRUE(writeFile(path, content));
        made.push_back(path);
        return path;
    }
    // A path made by the code under test, to be removed as well.
    std::wstring expect(const std::wstring &path) {
        made.push_back(path);
        return path;
    }

    std::wstring root;
    std::string fixture;
    std::vector<std::wstring> made;
};

// ---- durability ----------------------------------------------------------------------------------------

TEST_F(PlatformWinFiles, FlushesDirectoriesAndRenamesWithoutReplacing) {
    const std::string base = withSlashes(utf8(root));
    makeDirectory(root + L"\\a");
    makeDirectory(root + L"\\b");
    makeDirectory(root + L"\\b\\empty");
    makeFile(root + L"\\b\\taken", "other");
    const std::wstring tree = makeDirectory(root + L"\\tree");
    makeFile(tree + L"\\file", "content");

    EXPECT_TRUE(flushDirectory(base + "/a"));
    EXPECT_FALSE(flushDirectory(base + "/missing"));

    EXPECT_EQ(renameDurably(base + "/tree", base + "/a/moved"), RenameResult::Moved);
    expect(root + L"\\a\\moved");
    expect(root + L"\\a\\moved\\file");
    EXPECT_EQ(readFile(root + L"\\a\\moved\\file"), "content");
    EXPECT_FALSE(exists(tree));
    // An existing target, file or (even empty) directory, is never replaced.
    EXPECT_EQ(renameDurably(base + "/a/moved", base + "/b/taken"), RenameResult::NotMoved);
    EXPECT_EQ(renameDurably(base + "/a/moved", base + "/b/empty"), RenameResult::NotMoved);
    EXPECT_EQ(readFile(root + L"\\b\\taken"), "other");
    EXPECT_EQ(readFile(root + L"\\a\\moved\\file"), "content");
    EXPECT_EQ(renameDurably(base + "/missing", base + "/b/new"), RenameResult::NotMoved);
    // The system's reason comes with the answer, for whoever reports the refusal.
    int error = -1;
    EXPECT_EQ(renameDurably(base + "/a/moved", base + "/b/taken", &error), RenameResult::NotMoved);
    EXPECT_EQ(error, int(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(renameDurably(base + "/missing", base + "/b/new", &error), RenameResult::NotMoved);
    EXPECT_EQ(error, int(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(renameDurably(base + "/a/moved", base + "/b/moved", &error), RenameResult::Moved);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(fileNamesIgnoreCase());
}

// A file held open without sharing its deletion cannot be moved. A hold that passes within moments (a virus
// scanner's) only delays the move; one that lasts refuses it and leaves the file where it was.
TEST_F(PlatformWinFiles, RenameWaitsOutAPassingHoldAndRefusesALastingOne) {
    const std::string base = withSlashes(utf8(root));
    const std::wstring file = makeFile(root + L"\\held", "content");
    const auto hold = [&] {
        return ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    };

    const HANDLE lasting = hold();
    ASSERT_NE(lasting, INVALID_HANDLE_VALUE);
    int error = 0;
    EXPECT_EQ(renameDurably(base + "/held", base + "/moved", &error), RenameResult::NotMoved);
    EXPECT_EQ(error, int(ERROR_SHARING_VIOLATION));
    ::CloseHandle(lasting);
    EXPECT_EQ(readFile(file), "content");

    const HANDLE passing = hold();
    ASSERT_NE(passing, INVALID_HANDLE_VALUE);
    std::thread scanner([passing] {
        ::Sleep(150);
        ::CloseHandle(passing);
    });
    EXPECT_EQ(renameDurably(base + "/held", base + "/moved"), RenameResult::Moved);
    scanner.join();
    EXPECT_EQ(readFile(expect(root + L"\\moved")), "content");
}

// ---- lock files ----------------------------------------------------------------------------------------

std::vector<std::string> recordLines(const std::string &text) {
    std::vector<std::string> result;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        result.push_back(text.substr(begin, end - begin));
    return result;
}

// The whole content of a lock file, read beside its owner's handle (which writes, so a reader must share
// writing).
std::string readLockFile(const std::wstring &path) {
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string content;
    char buffer[4096];
    DWORD read = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
        content.append(buffer, read);
    ::CloseHandle(file);
    return content;
}

// Every entry of a directory but "." and "..".
std::vector<std::wstring> entries(const std::wstring &directory) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileW((directory + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return names;
}

// Sets the last write time of a file the given number of seconds into the past.
bool age(const std::wstring &path, int seconds) {
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER time{};
    time.LowPart = now.dwLowDateTime;
    time.HighPart = now.dwHighDateTime;
    time.QuadPart -= static_cast<ULONGLONG>(seconds) * 10000000ull;
    FILETIME past{};
    past.dwLowDateTime = time.LowPart;
    past.dwHighDateTime = time.HighPart;
    const bool set = ::SetFileTime(file, nullptr, nullptr, &past) != FALSE;
    ::CloseHandle(file);
    return set;
}

bool waitUntilExists(const std::wstring &path) {
    for (int i = 0; i < 400 && !exists(path); ++i)
        ::Sleep(25);
    return exists(path);
}

TEST_F(PlatformWinFiles, LockHeldByAnotherProcessUntilItIsKilled) {
    const std::wstring lockPath = expect(root + L"\\update.lock");
    Child holder("lock-hold " + utf8(lockPath));
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(waitUntilExists(lockPath));
    const std::vector<std::string> record = recordLines(readLockFile(lockPath));
    ASSERT_EQ(record.size(), 6u) << "the file is never visible without its whole record";
    EXPECT_EQ(record[0], std::to_string(holder.id()));
    const LockFile refused = tryLockFile(utf8(lockPath));
    EXPECT_FALSE(refused.isLocked());
    EXPECT_EQ(refused.refusal(), LockFile::Refusal::Held);
    EXPECT_EQ(refused.systemError(), 0);
    EXPECT_FALSE(tryLockFile(utf8(lockPath), 0).isLocked()) << "no grace lets a running owner's lock go";
    // Nobody can remove or replace the lock file of a running owner.
    EXPECT_FALSE(::DeleteFileW(lockPath.c_str()));
    EXPECT_TRUE(exists(lockPath));

    holder.terminate();
    EXPECT_EQ(holder.exitCode(), 1);
    holder.release();
    LockFile lock = tryLockFile(withSlashes(utf8(lockPath)));
    ASSERT_TRUE(lock.isLocked()) << "the lock of a killed owner is taken over";
    EXPECT_EQ(readLockFile(lockPath).substr(0, readLockFile(lockPath).find('\n')),
              std::to_string(::GetCurrentProcessId()));
    EXPECT_EQ(entries(root), std::vector<std::wstring>{L"update.lock"}) << "no private file or marker left";
    lock.release();
    EXPECT_FALSE(exists(lockPath)) << "releasing removes the file";
    const LockFile missing = tryLockFile(utf8(root + L"\\missing\\update.lock"));
    EXPECT_FALSE(missing.isLocked());
    EXPECT_EQ(missing.refusal(), LockFile::Refusal::CannotWrite) << "no lock file can be made: not held";
    EXPECT_EQ(missing.systemError(), int(ERROR_PATH_NOT_FOUND));
}

TEST_F(PlatformWinFiles, LockLeftByAnEndedProcessIsTakenOver) {
    const std::wstring lockPath = expect(root + L"\\update.lock");
    Child left("lock-abandon " + utf8(lockPath));
    ASSERT_TRUE(left.started());
    EXPECT_EQ(left.exitCode(), 0);
    ASSERT_TRUE(exists(lockPath));
    LockFile lock = tryLockFile(utf8(lockPath));
    ASSERT_TRUE(lock.isLocked());
    EXPECT_EQ(readLockFile(lockPath).substr(0, readLockFile(lockPath).find('\n')),
              std::to_string(::GetCurrentProcessId()));
}

// Lock files whose owner is not running, as older programs, torn writes and reused process ids leave them.
// Files without a readable record count as abandoned only after the grace.
TEST_F(PlatformWinFiles, LockRecordsOfOwnersThatAreGone) {
    std::vector<std::string> own;
    {
        const std::wstring ownPath = root + L"\\own.lock";
        LockFile lock = tryLockFile(utf8(ownPath));
        ASSERT_TRUE(lock.isLocked());
        own = recordLines(readLockFile(ownPath));
    }
    ASSERT_EQ(own.size(), 6u);
    Child ended("report-id");
    ASSERT_TRUE(ended.started());
    const std::string endedId = std::to_string(ended.exitCode());
    ended.release();
    const int grace = static_cast<int>(kUnreadableLockGraceMs / 1000);
    const struct {
        const char *name;
        std::string record;
        int ageSeconds;
        bool takenOver;
    } cases[] = {
        {"empty, within the grace", "", grace - 2, false},
        {"empty, older than the grace", "", grace + 2, true},
        {"id cut short, older than the grace", own[0].substr(0, 1), grace + 2, true},
        {"this process's id with another start time (a reused id)",
         own[0] + "\n" + own[1] + "\n" + own[2] + "\n\n\n1\n", 0, true},
        {"Qt record of a running process of the recorded program",
         own[0] + "\n" + own[1] + "\n" + own[2] + "\n", grace + 60, false},
        {"Qt record of an ended process", endedId + "\n" + own[1] + "\n" + own[2] + "\n", 0, true},
        {"an owner on another host", endedId + "\n" + own[1] + "\nANOTHER-HOST\n", grace + 60, false},
    };
    const std::wstring lockPath = expect(root + L"\\update.lock");
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(writeFile(lockPath, test.record));
        ASSERT_TRUE(age(lockPath, test.ageSeconds));
        LockFile lock = tryLockFile(utf8(lockPath));
        EXPECT_EQ(lock.isLocked(), test.takenOver);
        if (test.takenOver)
            EXPECT_EQ(recordLines(readLockFile(lockPath)), own);
        else
            EXPECT_EQ(readLockFile(lockPath), test.record);
        EXPECT_EQ(entries(root), std::vector<std::wstring>{L"update.lock"});
        lock.release();
    }
}

TEST_F(PlatformWinFiles, ReparsePointQuery) {
    const std::string link = fixture + "/link";
    const std::string file = utf8(makeFile(root + L"\\file.txt", "x"));
    const struct {
        const char *what;
        std::string path;
        bool reparse;
    } cases[] = {
        {"plain directory", fixture + "/plain", false},
        {"target of the link", fixture + "/target", false},
        {"directory link", link, true},
        {"directory link, backslashes", withBackslashes(link), true},
        {"directory link, trailing separator", link + "/", true},
        {"directory link, non-ASCII name", fixture + "/链接", true},
        {"inside the link", link + "/inner", false},
        {"regular file", file, false},
        {"missing", fixture + "/missing", false},
        {"empty", "", false},
        {"invalid UTF-8", fixture + "/\xff", false},
        // A conversion that stopped at the NUL would examine the link.
        {"embedded NUL", link + std::string(1, '\0') + "/x", false},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.what);
        EXPECT_EQ(isReparsePoint(entry.path), entry.reparse);
    }
    // The fixture is what the cases rely on: the link does lead to the target's content.
    EXPECT_TRUE(exists(wide(withBackslashes(link + "/inner"))));
}

// A walk through directory handles never passes through a directory link. (That Windows keeps a held
// directory from being renamed is not checked here: Wine does not enforce sharing on directories.)
TEST_F(PlatformWinFiles, DirectoryHandlesRefuseLinks) {
    const DirectoryHandle fixtureHandle = openDirectory(fixture);
    ASSERT_TRUE(fixtureHandle.isOpen());
    EXPECT_TRUE(openPlainSubdirectory(fixtureHandle, "plain").isOpen());
    EXPECT_TRUE(openPlainSubdirectory(fixtureHandle, "target").isOpen());
    EXPECT_FALSE(openPlainSubdirectory(fixtureHandle, "link").isOpen());
    EXPECT_FALSE(openPlainSubdirectory(fixtureHandle, "链接").isOpen());
    EXPECT_EQ(openPlainFileAt(fixtureHandle, "link").state(), PlainFile::State::NotPlainFile);
    EXPECT_TRUE(openDirectory(fixture + "/link").isOpen()) << "a path is followed as written";

    // A copy through the handles sees the links as links, merges into no link and copies none.
    std::vector<DirectoryEntry> entries;
    ASSERT_TRUE(listDirectory(fixtureHandle, entries));
    std::map<std::string, EntryKind> listed;
    for (const DirectoryEntry &entry : entries)
        listed.emplace(entry.name, entry.kind);
    const std::map<std::string, EntryKind> expected{{"deep", EntryKind::Directory},
                                                    {"link", EntryKind::Link},
                                                    {"plain", EntryKind::Directory},
                                                    {"target", EntryKind::Directory},
                                                    {"链接", EntryKind::Link}};
    EXPECT_EQ(listed, expected);
    EXPECT_FALSE(makePlainSubdirectory(fixtureHandle, "link").isOpen());
    EXPECT_TRUE(makePlainSubdirectory(fixtureHandle, "plain").isOpen());
    const DirectoryHandle scratch = openDirectory(utf8(root));
    EXPECT_FALSE(copyPlainFileAt(fixtureHandle, "link", scratch));
    EXPECT_FALSE(exists(root + L"\\link"));

    const std::wstring folder = root + L"\\held";
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    makeFile(folder + L"\\file.txt", "abc");
    const DirectoryHandle rootHandle = openDirectory(utf8(root));
    {
        const DirectoryHandle held = openPlainSubdirectory(rootHandle, "held");
        ASSERT_TRUE(held.isOpen());
        PlainFile file = openPlainFileAt(held, "file.txt");
        EXPECT_EQ(file.state(), PlainFile::State::Open);
        EXPECT_EQ(file.size(), 3);
    }
    EXPECT_TRUE(::MoveFileExW(folder.c_str(), (root + L"\\moved").c_str(), 0)) << "free once closed";
}

// Paths longer than the plain Win32 form allows are examined too; a failed query there would let a link
// pass for a plain directory.
TEST_F(PlatformWinFiles, LongPaths) {
    const std::string deep = fixture + "/deep/" + std::string(100, 'd') + "/" + std::string(100, 'e') + "/" +
                             std::string(100, 'f');
    const std::string deepLink = deep + "/link";
    ASSERT_GT(deepLink.size(), static_cast<std::size_t>(MAX_PATH));
    EXPECT_TRUE(isReparsePoint(deepLink));
    EXPECT_TRUE(isReparsePoint(withBackslashes(deepLink)));
    EXPECT_FALSE(isReparsePoint(deep + "/target"));
    // "." and ".." are resolved as for a short path before the long form is used.
    EXPECT_TRUE(isReparsePoint(fixture + "/deep/./" + std::string(100, 'd') + "/../" + std::string(100, 'd') +
                               "/" + std::string(100, 'e') + "/" + std::string(100, 'f') + "/link"));

    std::wstring directory = root;
    for (const wchar_t letter : {L'a', L'b', L'c'})
        directory = makeDirectory(directory + L"\\" + std::wstring(90, letter));
    const std::string source = utf8(makeFile(root + L"\\source.txt", "long"));
    const std::wstring target = expect(directory + L"\\target.txt");
    ASSERT_GT(target.size(), static_cast<std::size_t>(MAX_PATH));
    EXPECT_TRUE(copyFileNoOverwrite(source, withSlashes(utf8(target))));
    EXPECT_EQ(readFile(L"\\\\?\\" + target), "long");
    EXPECT_FALSE(copyFileNoOverwrite(source, utf8(target)));
}

TEST_F(PlatformWinFiles, CopyNeverOverwrites) {
    const std::wstring directory = makeDirectory(root + L"\\更新");
    const std::wstring source = makeFile(directory + L"\\数据.bin", std::string("first\0\xff", 7));
    const std::wstring target = expect(directory + L"\\副本.bin");

    ASSERT_TRUE(copyFileNoOverwrite(withSlashes(utf8(source)), withSlashes(utf8(target))));
    EXPECT_EQ(readFile(target), std::string("first\0\xff", 7));

    ASSERT_TRUE(writeFile(source, "second"));
    EXPECT_FALSE(copyFileNoOverwrite(utf8(source), utf8(target)));
    EXPECT_EQ(readFile(target), std::string("first\0\xff", 7));
}

// Staged release files are flushed one by one (there is no unprivileged flush of a volume); the mode of a
// release file is no concern on Windows.
TEST_F(PlatformWinFiles, FlushesStagedFilesAndLeavesTheirMode) {
    const std::wstring directory = makeDirectory(root + L"\\暂存");
    const std::string first = utf8(makeFile(directory + L"\\orvane.exe", "MZ"));
    const std::string second = withSlashes(utf8(makeFile(directory + L"\\数据.bin", "data")));
    EXPECT_TRUE(flushFilesToDisk({}));
    EXPECT_TRUE(flushFilesToDisk({first, second}));
    EXPECT_EQ(readFile(directory + L"\\数据.bin"), "data");
    EXPECT_FALSE(flushFilesToDisk({first, utf8(directory + L"\\missing.bin")}));
    EXPECT_TRUE(setReleaseFileMode(-1, true));
}

TEST_F(PlatformWinFiles, CopyRefusesWhatIsNotAPlainFile) {
    const std::string source = utf8(makeFile(root + L"\\source.txt", "content"));
    const std::wstring target = expect(root + L"\\target.txt");
    const struct {
        const char *what;
        std::string source;
        std::string target;
    } cases[] = {
        {"missing source", utf8(root) + "\\missing.txt", utf8(target)},
        {"directory", fixture + "/plain", utf8(target)},
        {"directory link", fixture + "/link", utf8(target)},
        {"target in a missing directory", source, utf8(root) + "\\missing\\target.txt"},
        {"target names an existing directory", source, fixture + "/plain"},
        {"invalid UTF-8 target", source, utf8(root) + "\\\xff"},
        {"target with embedded NUL", source, utf8(target) + std::string(1, '\0') + ".x"},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.what);
        EXPECT_FALSE(copyFileNoOverwrite(entry.source, entry.target));
        EXPECT_FALSE(exists(target));
    }
}

// ---- message box ---------------------------------------------------------------------------------------

// Where the starting process handed over a standard error, the box's title, kind and text are written
// there as well (a display-less Wine closes the box itself at once); without one nothing is written.
TEST_F(PlatformWinFiles, MessageBoxAlsoGoesToAGivenStandardError) {
    const std::wstring capture = expect(root + L"\\stderr.txt");
    // Shared for reading and writing: under Wine the first box starts the desktop process, which may be
    // handed the standard handles of the moment and keep this file open.
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE file = ::CreateFileW(capture.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_TRUE(::SetStdHandle(STD_ERROR_HANDLE, file));
    showMessageBox("Orvane 软件更新", "恢复检查完成。", MessageKind::Information);
    showMessageBox("Orvane 软件更新", "此目录已有更新正在执行。", MessageKind::Warning);
    ASSERT_TRUE(::SetStdHandle(STD_ERROR_HANDLE, nullptr));
    showMessageBox("Orvane 软件更新", "not written anywhere", MessageKind::Warning);
    ::SetStdHandle(STD_ERROR_HANDLE, saved);
    ::CloseHandle(file);
    const HANDLE reader =
        ::CreateFileW(capture.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::string written(4096, '\0');
    DWORD size = 0;
    ASSERT_TRUE(::ReadFile(reader, written.data(), static_cast<DWORD>(written.size()), &size, nullptr));
    ::CloseHandle(reader);
    written.resize(size);
    EXPECT_EQ(written, "Orvane 软件更新 [information]\n恢复检查完成。\n"
                       "Orvane 软件更新 [warning]\n此目录已有更新正在执行。\n");
}

// ---- cryptography ----------------------------------------------------------------------------------------

std::array<std::uint8_t, 32> sha256Of(const Bytes &bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finish();
}

Bytes keyBlobFromUncompressed(const Bytes &point) {
    Bytes blob = {0x45, 0x43, 0x53, 0x31, 32, 0, 0, 0};
    blob.insert(blob.end(), point.begin() + 1, point.end());
    return blob;
}

struct Vector {
    int id = 0;
    std::string comment;
    Bytes key;
    Bytes digest;
    Bytes signature;
    bool valid = false;
};

std::vector<Vector> loadWycheproof(std::string &error) {
    const std::string path = ownDirectory() + "\\testdata\\ecdsa_secp256r1_sha256_p1363_test.json";
    const std::string text = readFile(wide(path));
    minijson::Value root;
    if (!minijson::Reader(text).read(root)) {
        error = "cannot read " + path;
        return {};
    }
    std::vector<Vector> vectors;
    for (const minijson::Value &group : root["testGroups"].array) {
        const Bytes point = fromHex(group["publicKey"]["uncompressed"].string);
        if (point.size() != 65 || point[0] != 0x04 || group["sha"].string != "SHA-256") {
            error = "unexpected key or hash in a test group";
            return {};
        }
        for (const minijson::Value &test : group["tests"].array) {
            Vector vector;
            vector.id = static_cast<int>(test["tcId"].number);
            vector.comment = test["comment"].string;
            vector.key = keyBlobFromUncompressed(point);
            vector.digest.resize(32);
            const auto digest = sha256Of(fromHex(test["msg"].string));
            std::copy(digest.begin(), digest.end(), vector.digest.begin());
            vector.signature = fromHex(test["sig"].string);
            const std::string result = test["result"].string;
            if (result != "valid" && result != "invalid") {
                error = "unexpected result \"" + result + "\"";
                return {};
            }
            vector.valid = result == "valid";
            vectors.push_back(std::move(vector));
        }
    }
    if (vectors.size() != static_cast<std::size_t>(root["numberOfTests"].number))
        error = "the table holds another number of tests than it declares";
    return vectors;
}

bool runningUnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(PlatformWinCrypto, EcdsaWycheproofTable) {
    std::string error;
    const std::vector<Vector> vectors = loadWycheproof(error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(vectors.size(), 262u);
    // Wine's CNG verifies through GnuTLS and Nettle, whose final point addition does not handle two equal
    // points: it refuses this one valid signature, where the two halves of the verification equation meet
    // in the same point. Windows's CNG and the POSIX backend accept it. Refusing is the safe side, and a
    // genuine signature lands there with negligible probability; the exception is pinned so that a change
    // in Wine shows.
    const bool wine = runningUnderWine();
    constexpr int kWinePointDuplication = 204;
    int valid = 0;
    for (const Vector &vector : vectors) {
        SCOPED_TRACE("tcId " + std::to_string(vector.id) + ": " + vector.comment);
        const bool expected = wine && vector.id == kWinePointDuplication ? false : vector.valid;
        EXPECT_EQ(verifyEcdsaP256(vector.digest, vector.key, vector.signature), expected);
        valid += vector.valid ? 1 : 0;
    }
    EXPECT_EQ(valid, 173);
}

TEST(PlatformWinCrypto, EcdsaMalformedInputsAreNeverValid) {
    std::string error;
    const std::vector<Vector> vectors = loadWycheproof(error);
    ASSERT_EQ(error, "");
    const auto good = std::find_if(vectors.begin(), vectors.end(), [](const Vector &v) { return v.valid; });
    ASSERT_NE(good, vectors.end());
    ASSERT_TRUE(verifyEcdsaP256(good->digest, good->key, good->signature));

    const auto changed = [](Bytes bytes, std::size_t index, std::uint8_t value) {
        bytes[index] = value;
        return bytes;
    };
    const auto resized = [](Bytes bytes, std::size_t size) {
        bytes.resize(size, 0);
        return bytes;
    };
    const struct {
        const char *what;
        Bytes digest, key, signature;
    } cases[] = {
        {"digest of 31 bytes", resized(good->digest, 31), good->key, good->signature},
        {"digest of 33 bytes", resized(good->digest, 33), good->key, good->signature},
        {"key blob of 71 bytes", good->digest, resized(good->key, 71), good->signature},
        {"key blob of 73 bytes", good->digest, resized(good->key, 73), good->signature},
        {"private-key magic", good->digest, changed(good->key, 3, 0x32), good->signature},
        {"key-exchange magic", good->digest, changed(good->key, 2, 0x4B), good->signature},
        {"key length 48", good->digest, changed(good->key, 4, 48), good->signature},
        {"point off the curve", good->digest,
         changed(good->key, 71, static_cast<std::uint8_t>(good->key[71] ^ 1)), good->signature},
        {"signature of 63 bytes", good->digest, good->key, resized(good->signature, 63)},
        {"signature of 65 bytes", good->digest, good->key, resized(good->signature, 65)},
        {"empty signature", good->digest, good->key, {}},
        {"last byte of s changed", good->digest, good->key,
         changed(good->signature, 63, static_cast<std::uint8_t>(good->signature[63] ^ 1))},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.what);
        EXPECT_FALSE(verifyEcdsaP256(entry.digest, entry.key, entry.signature));
    }
}

struct HashVector {
    const char *what;
    std::string input;
    const char *digest;
};

const std::vector<HashVector> &hashVectors() {
    static const std::vector<HashVector> vectors = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"one million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"NUL and high bytes", std::string("\0\x80\xff", 3),
         "5240672d7b51756b829ad0ef8d9468b7a078afa2f410484fd3892dab47becb72"},
    };
    return vectors;
}

TEST(PlatformWinCrypto, Sha256KnownVectorsFedInBlocks) {
    for (const HashVector &vector : hashVectors()) {
        for (const std::size_t block : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{63},
                                        std::size_t{64}, std::size_t{65}, std::size_t{4096}}) {
            if (block == 1 && vector.input.size() > 100000)
                continue; // a million single-byte calls prove nothing the other sizes do not
            SCOPED_TRACE(std::string(vector.what) + ", blocks of " + std::to_string(block));
            Sha256 hash;
            hash.update(nullptr, 0);
            if (block == 0) {
                hash.update(vector.input.data(), vector.input.size());
            } else {
                for (std::size_t offset = 0; offset < vector.input.size(); offset += block)
                    hash.update(vector.input.data() + offset, std::min(block, vector.input.size() - offset));
            }
            EXPECT_EQ(toHex(hash.finish()), vector.digest);
        }
    }
}

} // namespace
} // namespace updater::platform

int main(int argc, char **argv) {
    if (argc >= 3 && std::string_view(argv[1]) == updater::platform::kChildFlag)
        return updater::platform::runChild(argv[2], argc >= 4 ? argv[3] : "");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
