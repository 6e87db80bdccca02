// Tests of the POSIX backend of the platform layer with real child processes, real symbolic links, real
// named semaphores and real files. No Qt: the layer below it has none either.

#include "base/platform.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace updater::platform {
namespace {

constexpr char kSleep[] = "/bin/sleep";

// A child process running argv; killed and reaped by the destructor if still there.
class Child {
  public:
    explicit Child(std::vector<std::string> arguments, int standardOutput = -1) {
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (standardOutput >= 0) posix_spawn_file_actions_adddup2(&actions, standardOutput, STDOUT_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    ProcessId id() const { return static_cast<ProcessId>(pid_); }
    bool started() const { return pid_ > 0; }
    void signal(int number) const { ::kill(pid_, number); }
    // Waits for the end and collects it; the id is then free for reuse.
    int reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
};

// A fresh directory under the system's temporary directory, removed with everything in it.
class TemporaryDirectory {
  public:
    TemporaryDirectory() {
        std::string pattern =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/orvane-platform-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TemporaryDirectory() {
        if (!path_.empty())
            ::nftw(
                path_.c_str(),
                [](const char *path, const struct stat *, int, FTW *) { return ::remove(path); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    std::string path(const std::string &name) const { return path_ + "/" + name; }
    bool isValid() const { return !path_.empty(); }

  private:
    std::string path_;
};

bool writeFile(const std::string &path, const std::string &content, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && written;
}

std::string readFile(const std::string &path) {
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<unreadable>";
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return content;
}

bool exists(const std::string &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string canonical(const char *path) {
    char resolved[PATH_MAX];
    return ::realpath(path, resolved) ? resolved : "";
}

// ---- processes -----------------------------------------------------------------------------------------

TEST(PosixProcess, OpensWaitsAndReadsTheImageOfALiveChild) {
    Child child({kSleep, "30"});
    ASSERT_TRUE(child.started());

    ProcessHandle process = openProcess(child.id(), ProcessAccess::WaitAndQuery);
    ASSERT_TRUE(process.isOpen());
    EXPECT_EQ(process.id(), child.id());
    EXPECT_EQ(processImagePath(process), canonical(kSleep));
    EXPECT_EQ(waitForProcessExit(process, 50), WaitResult::TimedOut);

    // The handle can be moved; the moved-from one is closed.
    ProcessHandle moved = std::move(process);
    EXPECT_FALSE(process.isOpen());
    EXPECT_EQ(moved.id(), child.id());

    child.signal(SIGTERM);
    EXPECT_EQ(waitForProcessExit(moved, 10000), WaitResult::Signalled);
    // Ended but not yet collected: the handle still names it, and its image is no longer trusted.
    EXPECT_EQ(processImagePath(moved), "");
    EXPECT_EQ(waitForProcessExit(moved, 0), WaitResult::Signalled);
}

TEST(PosixProcess, WaitsForAProcessThatIsNotItsChild) {
    // The shell starts a sleep in the background, prints its id and ends; the sleep is then nobody's
    // child of ours, like the application the parent guard waits for.
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    // Long enough that a loaded machine still finds it running when the test opens it.
    Child shell({"/bin/sh", "-c", "/bin/sleep 3 & echo $!"}, output[1]);
    ::close(output[1]);
    char buffer[32] = {};
    const ssize_t got = ::read(output[0], buffer, sizeof buffer - 1);
    ::close(output[0]);
    ASSERT_GT(got, 0);
    shell.reap();
    const auto id = static_cast<ProcessId>(std::strtoul(buffer, nullptr, 10));

    const ProcessHandle process = openProcess(id, ProcessAccess::WaitAndQuery);
    // (Its image is not checked: the id is printed before the background shell has run the sleep.)
    ASSERT_TRUE(process.isOpen());
    EXPECT_EQ(waitForProcessExit(process, 30000), WaitResult::Signalled);
}

TEST(PosixProcess, EndedProcessAndIdZeroCannotBeOpened) {
    Child child({"/bin/true"});
    ASSERT_TRUE(child.started());
    const ProcessId ended = child.id();
    child.reap();

    for (const ProcessId id : {ended, ProcessId{0}, ProcessId{UINT32_MAX}}) {
        const ProcessHandle process = openProcess(id, ProcessAccess::Query);
        EXPECT_FALSE(process.isOpen()) << id;
        EXPECT_EQ(processImagePath(process), "") << id;
        EXPECT_EQ(waitForProcessExit(process, 0), WaitResult::Failed) << id;
    }
}

TEST(PosixProcess, ListHoldsAChildAndTheOwnId) {
    Child child({kSleep, "30"});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(currentProcessId(), static_cast<ProcessId>(::getpid()));

    std::vector<ProcessId> ids = {12345678};
    ASSERT_TRUE(listProcessIds(ids));
    EXPECT_NE(std::find(ids.begin(), ids.end(), child.id()), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), currentProcessId()), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), ProcessId{12345678}), ids.end()) << "the list starts afresh";
    EXPECT_EQ(std::find(ids.begin(), ids.end(), ProcessId{0}), ids.end());
}

// ---- start-confirmation event ------------------------------------------------------------------------

std::string uniqueToken() {
    static std::atomic<int> counter{0};
    return "platform-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Runs body in a forked child and returns its exit status (the child ends with _exit, running no
// destructors, so whatever it leaves behind stays as a crashed process would leave it).
template <typename Body> int inChildProcess(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(PosixStartEvent, IsSetByAnotherProcessAndStaysSet) {
    const std::string token = uniqueToken();
    StartEvent event = createStartEvent(token);
    ASSERT_TRUE(event.isOpen());
    EXPECT_EQ(event.wait(50), WaitResult::TimedOut);

    struct stat info {};
    ASSERT_EQ(::stat(("/dev/shm/sem.OrvaneUpdated-" + token).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(inChildProcess([&] { return signalStartEvent(token); }), 0);
    EXPECT_EQ(event.wait(10000), WaitResult::Signalled);
    EXPECT_EQ(event.wait(0), WaitResult::Signalled) << "a set event stays set";
}

// The deadline and the wait must be on the same clock: taken on one and waited on another, the wait would
// end at once (or far too late) while still saying TimedOut. Only the lower bound is checked.
TEST(PosixStartEvent, AnUnsetEventIsWaitedForTheWholeTimeout) {
    StartEvent event = createStartEvent(uniqueToken());
    ASSERT_TRUE(event.isOpen());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(event.wait(300), WaitResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

// A killed helper leaves its semaphore, possibly set by the release it had started: opened as it stands it
// would confirm at once, so the next run of the job discards it first.
TEST(PosixStartEvent, AnEventLeftSetByAnEndedProcessIsDiscarded) {
    const std::string token = uniqueToken();
    const std::string name = "/dev/shm/sem.OrvaneUpdated-" + token;
    // The child sets the event and ends without closing it, so the name stays behind.
    ASSERT_EQ(inChildProcess([&] {
                  const StartEvent left = createStartEvent(token);
                  ::_exit(left.isOpen() && signalStartEvent(token) ? 0 : 1);
                  return false;
              }),
              0);
    ASSERT_TRUE(exists(name));
    discardStartEvent(token);
    EXPECT_FALSE(exists(name));
    discardStartEvent(token); // nothing there: nothing happens

    StartEvent event = createStartEvent(token);
    ASSERT_TRUE(event.isOpen());
    EXPECT_EQ(event.wait(0), WaitResult::TimedOut) << "a count left by an earlier run confirms nothing";
}

TEST(PosixStartEvent, SignallingNeedsAnOpenEvent) {
    const std::string token = uniqueToken();
    EXPECT_FALSE(signalStartEvent(token));
    {
        const StartEvent event = createStartEvent(token);
        ASSERT_TRUE(event.isOpen());
        EXPECT_TRUE(signalStartEvent(token));
    }
    // Closing the helper's event removes the name, as closing the last handle does on Windows.
    EXPECT_FALSE(signalStartEvent(token));
    EXPECT_FALSE(exists("/dev/shm/sem.OrvaneUpdated-" + token));

    StartEvent closed;
    EXPECT_EQ(closed.wait(0), WaitResult::Failed);
    // A name the system cannot take gives a closed event.
    EXPECT_FALSE(createStartEvent("bad/token").isOpen());
}

// ---- durability ----------------------------------------------------------------------------------------

TEST(PosixDurability, FlushesDirectoriesAndRenamesWithoutReplacing) {
    TemporaryDirectory directory;
    ASSERT_TRUE(directory.isValid());
    ASSERT_EQ(::mkdir(directory.path("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(directory.path("b").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(directory.path("tree").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(directory.path("tree/file"), "content"));
    ASSERT_TRUE(writeFile(directory.path("b/taken"), "other"));
    ASSERT_EQ(::mkdir(directory.path("b/empty").c_str(), 0755), 0);

    EXPECT_TRUE(flushDirectory(directory.path("a")));
    EXPECT_FALSE(flushDirectory(directory.path("missing")));
    EXPECT_FALSE(flushDirectory(directory.path("tree/file"))) << "a file is not a directory";

    EXPECT_EQ(renameDurably(directory.path("tree"), directory.path("a/moved")), RenameResult::Moved);
    EXPECT_EQ(readFile(directory.path("a/moved/file")), "content");
    EXPECT_FALSE(exists(directory.path("tree")));
    // An existing target, file or (even empty) directory, is never replaced.
    EXPECT_EQ(renameDurably(directory.path("a/moved"), directory.path("b/taken")), RenameResult::NotMoved);
    EXPECT_EQ(renameDurably(directory.path("a/moved"), directory.path("b/empty")), RenameResult::NotMoved);
    EXPECT_EQ(readFile(directory.path("b/taken")), "other");
    EXPECT_EQ(readFile(directory.path("a/moved/file")), "content");
    EXPECT_EQ(renameDurably(directory.path("missing"), directory.path("b/new")), RenameResult::NotMoved);
    EXPECT_EQ(renameDurably(directory.path("a/moved"), directory.path("missing/new")),
              RenameResult::NotMoved);
    // The system's reason comes with the answer, for whoever reports the refusal.
    int error = -1;
    EXPECT_EQ(renameDurably(directory.path("a/moved"), directory.path("b/taken"), &error),
              RenameResult::NotMoved);
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(renameDurably(directory.path("missing"), directory.path("b/new"), &error),
              RenameResult::NotMoved);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(renameDurably(directory.path("a/moved"), directory.path("b/moved"), &error),
              RenameResult::Moved);
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(fileNamesIgnoreCase());
}

// ---- lock files ----------------------------------------------------------------------------------------

// A lock taken in a forked child, held until the test lets it go.
class LockInChild {
  public:
    explicit LockInChild(const std::string &path) {
        int ready[2];
        int stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            LockFile lock = tryLockFile(path);
            const char taken = lock.isLocked() ? '1' : '0';
            if (::write(ready[1], &taken, 1) != 1) ::_exit(2);
            char ignored;
            while (::read(stop[0], &ignored, 1) > 0) {
            }
            lock.release();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        char taken = '0';
        locked_ = ::read(ready[0], &taken, 1) == 1 && taken == '1';
        ::close(ready[0]);
    }
    ~LockInChild() { release(); }
    LockInChild(const LockInChild &) = delete;
    LockInChild &operator=(const LockInChild &) = delete;

    bool isLocked() const { return locked_; }
    pid_t id() const { return pid_; }
    // Lets the child release its lock and end, and waits for that.
    void release() {
        if (pid_ <= 0) return;
        ::close(stop_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int stop_ = -1;
    bool locked_ = false;
};

// The entries of a directory other than "." and "..".
std::vector<std::string> entries(const std::string &directory) {
    std::vector<std::string> names;
    if (DIR *listing = ::opendir(directory.c_str())) {
        while (const dirent *entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(listing);
    }
    return names;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        result.push_back(text.substr(begin, end - begin));
    return result;
}

// Sets the modification time of a file the given number of seconds into the past.
bool age(const std::string &path, int seconds) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

class PosixLockTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(directory.isValid()); }
    std::string path() const { return directory.path("update.lock"); }
    // This process's own record, as a lock taken here writes it.
    std::string ownRecord() {
        LockFile lock = tryLockFile(directory.path("own.lock"));
        return lock.isLocked() ? readFile(directory.path("own.lock")) : std::string();
    }
    TemporaryDirectory directory;
};

TEST_F(PosixLockTest, HeldByALiveProcessUntilItReleases) {
    LockInChild holder(path());
    ASSERT_TRUE(holder.isLocked());
    const LockFile refused = tryLockFile(path());
    EXPECT_FALSE(refused.isLocked());
    EXPECT_EQ(refused.refusal(), LockFile::Refusal::Held);
    EXPECT_EQ(refused.systemError(), 0);
    EXPECT_FALSE(tryLockFile(path(), 0).isLocked()) << "no grace lets a running owner's lock go";
    const std::vector<std::string> record = lines(readFile(path()));
    ASSERT_EQ(record.size(), 6u);
    EXPECT_EQ(record[0], std::to_string(holder.id()));
    EXPECT_EQ(record[3], "") << "a Qt reader takes an empty machine id for any machine";

    holder.release();
    EXPECT_FALSE(exists(path())) << "releasing removes the file";
    LockFile lock = tryLockFile(path());
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(entries(directory.path("")), std::vector<std::string>{"update.lock"}) << "no private file left";
    lock.release();
    EXPECT_TRUE(entries(directory.path("")).empty());
}

// A lock file that cannot be made is no lock held by someone else: the refusal says so, with the system's
// error. Root ignores permission bits, so the folder is made immutable (FS_IMMUTABLE_FL, as chattr +i).
TEST_F(PosixLockTest, ALockFileThatCannotBeWrittenSaysWhy) {
    const LockFile missing = tryLockFile(directory.path("missing/update.lock"));
    EXPECT_FALSE(missing.isLocked());
    EXPECT_EQ(missing.refusal(), LockFile::Refusal::CannotWrite);
    EXPECT_EQ(missing.systemError(), ENOENT);

    ASSERT_EQ(::mkdir(directory.path("read-only").c_str(), 0755), 0);
    const int folder = ::open(directory.path("read-only").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    int flags = 0;
    if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_IMMUTABLE_FL, ::ioctl(folder, FS_IOC_SETFLAGS, &flags)) != 0) {
        ::close(folder);
        GTEST_SKIP() << "this file system or user cannot make a folder immutable";
    }
    const LockFile readOnly = tryLockFile(directory.path("read-only/update.lock"));
    flags &= ~FS_IMMUTABLE_FL;
    EXPECT_EQ(::ioctl(folder, FS_IOC_SETFLAGS, &flags), 0);
    ::close(folder);
    EXPECT_FALSE(readOnly.isLocked());
    EXPECT_EQ(readOnly.refusal(), LockFile::Refusal::CannotWrite);
    EXPECT_EQ(readOnly.systemError(), EPERM);
    EXPECT_TRUE(entries(directory.path("read-only")).empty());
}

// The owner's operating-system lock lasts exactly as long as it runs: whatever its file says (here a record
// of an ended process, older than any grace), the lock of a live owner is never removed.
TEST_F(PosixLockTest, ALiveOwnerKeepsItsLockWhateverItsRecordSays) {
    LockInChild holder(path());
    ASSERT_TRUE(holder.isLocked());
    for (const std::string &record : {std::string(), std::string("1\nnone\n\n")}) {
        const int fd = ::open(path().c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
        ::close(fd);
        ASSERT_TRUE(age(path(), 60));
        EXPECT_FALSE(tryLockFile(path()).isLocked()) << record;
        EXPECT_EQ(readFile(path()), record);
    }
}

TEST_F(PosixLockTest, LeftByAnEndedProcessIsTakenOverWithoutAMarker) {
    EXPECT_EQ(inChildProcess([&] {
                  const LockFile left = tryLockFile(path());
                  ::_exit(left.isLocked() ? 0 : 1); // ends holding it, as a killed run would
                  return false;
              }),
              0);
    ASSERT_TRUE(exists(path()));
    const std::string own = ownRecord();
    LockFile lock = tryLockFile(path());
    ASSERT_TRUE(lock.isLocked());
    EXPECT_EQ(readFile(path()), own);
    EXPECT_EQ(entries(directory.path("")), std::vector<std::string>{"update.lock"});
}

// Lock files whose owner is not running (or cannot be known), as older programs, torn writes and reused
// process ids leave them. Files without a readable record count as abandoned only after the grace.
TEST_F(PosixLockTest, RecordsOfOwnersThatAreGoneOrUnknown) {
    const std::vector<std::string> own = lines(ownRecord());
    ASSERT_EQ(own.size(), 6u);
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const std::string self = own[0];
    const std::string program = own[1];
    const std::string host = own[2];
    const std::string endedId = std::to_string(ended);
    const int grace = static_cast<int>(kUnreadableLockGraceMs / 1000);
    const struct {
        const char *name;
        std::string record;
        int ageSeconds;
        bool takenOver;
    } cases[] = {
        {.name = "empty, within the grace", .record = "", .ageSeconds = grace - 2, .takenOver = false},
        {.name = "empty, older than the grace", .record = "", .ageSeconds = grace + 2, .takenOver = true},
        {.name = "id cut short, within the grace",
         .record = self.substr(0, 1),
         .ageSeconds = 0,
         .takenOver = false},
        {.name = "id cut short, older than the grace",
         .record = self.substr(0, 1),
         .ageSeconds = grace + 2,
         .takenOver = true},
        {.name = "two lines only, older than the grace",
         .record = self + "\n" + program + "\n",
         .ageSeconds = grace + 2,
         .takenOver = true},
        {.name = "not a record, older than the grace",
         .record = "locked by hand\n\n\n",
         .ageSeconds = grace + 2,
         .takenOver = true},
        {.name = "this process's id with another start time (a reused id)",
         .record = self + "\n" + program + "\n" + host + "\n\n" + own[4] + "\n1\n",
         .ageSeconds = 0,
         .takenOver = true},
        {.name = "start time cut short: owner judged by id and program",
         .record = self + "\n" + program + "\n" + host + "\n\n" + own[4] + "\n1",
         .ageSeconds = 0,
         .takenOver = false},
        {.name = "another boot",
         .record = self + "\n" + program + "\n" + host + "\n\nanother-boot\n" + own[5] + "\n",
         .ageSeconds = 0,
         .takenOver = true},
        {.name = "the running owner itself (no flock, as a file system without one)",
         .record = own[0] + "\n" + own[1] + "\n" + own[2] + "\n\n" + own[4] + "\n" + own[5] + "\n",
         .ageSeconds = grace + 60,
         .takenOver = false},
        {.name = "Qt record of a running process of the recorded program",
         .record = self + "\n" + program + "\n" + host + "\n",
         .ageSeconds = grace + 60,
         .takenOver = false},
        {.name = "Qt record of a running process of another program",
         .record = self + "\nother-program\n" + host + "\n",
         .ageSeconds = 0,
         .takenOver = true},
        {.name = "Qt record of an ended process",
         .record = endedId + "\n" + program + "\n" + host + "\n",
         .ageSeconds = 0,
         .takenOver = true},
        {.name = "an owner on another host",
         .record = endedId + "\n" + program + "\nanother-host\n",
         .ageSeconds = grace + 60,
         .takenOver = false},
    };
    for (const auto &test : cases) {
        TemporaryDirectory place;
        ASSERT_TRUE(place.isValid());
        const std::string lockPath = place.path("update.lock");
        ASSERT_TRUE(writeFile(lockPath, test.record));
        ASSERT_TRUE(age(lockPath, test.ageSeconds));
        const LockFile lock = tryLockFile(lockPath);
        EXPECT_EQ(lock.isLocked(), test.takenOver) << test.name;
        if (test.takenOver)
            EXPECT_EQ(lines(readFile(lockPath)), own) << test.name;
        else
            EXPECT_EQ(readFile(lockPath), test.record) << test.name;
        EXPECT_EQ(entries(place.path("")), std::vector<std::string>{"update.lock"}) << test.name;
    }
}

TEST_F(PosixLockTest, WhatIsNoFileIsNeverTakenOver) {
    ASSERT_EQ(::mkdir(path().c_str(), 0755), 0);
    EXPECT_FALSE(tryLockFile(path(), 0).isLocked());
    ASSERT_EQ(::symlink(directory.path("elsewhere").c_str(), directory.path("link.lock").c_str()), 0);
    EXPECT_FALSE(tryLockFile(directory.path("link.lock"), 0).isLocked());
    EXPECT_FALSE(exists(directory.path("elsewhere")));
}

// ---- reparse points ------------------------------------------------------------------------------------

TEST(PosixReparsePoint, OnlyASymbolicLinkItselfCounts) {
    TemporaryDirectory directory;
    ASSERT_TRUE(directory.isValid());
    ASSERT_EQ(::mkdir(directory.path("folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(directory.path("folder/inner").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(directory.path("file"), "x"));
    ASSERT_EQ(::symlink(directory.path("folder").c_str(), directory.path("link-to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(directory.path("file").c_str(), directory.path("link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink(directory.path("missing").c_str(), directory.path("dangling-link").c_str()), 0);

    const struct {
        const char *name;
        bool reparsePoint;
    } cases[] = {
        {"link-to-folder", true},
        {"link-to-folder/", true}, // a trailing separator still names the link, not what it points to
        {"link-to-folder//", true},
        {"folder/", false},
        {"link-to-file", true},
        {"dangling-link", true},
        {"folder", false},
        {"file", false},
        {"missing", false},
        {"link-to-folder/inner", false}, // a plain directory reached through a link: the path itself is
                                         // examined
    };
    for (const auto &test : cases)
        EXPECT_EQ(isReparsePoint(directory.path(test.name)), test.reparsePoint) << test.name;
}

// The walk's query per file and its read: only a regular file that is itself no link is sized, a link is
// never followed by the read, and a pipe put where a file was expected does not hold the read.
TEST(PosixPlainFile, OnlyARegularFileThatIsNoLinkIsSizedAndHashed) {
    TemporaryDirectory directory;
    ASSERT_TRUE(directory.isValid());
    ASSERT_EQ(::mkdir(directory.path("folder").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(directory.path("file"), "abc"));
    ASSERT_TRUE(writeFile(directory.path("empty"), ""));
    ASSERT_EQ(::symlink(directory.path("file").c_str(), directory.path("link-to-file").c_str()), 0);
    ASSERT_EQ(::mkfifo(directory.path("pipe").c_str(), 0644), 0);

    const std::array<std::uint8_t, 32> abc = {
        0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
        0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    const std::array<std::uint8_t, 32> empty = {
        0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
        0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    const struct {
        const char *name;
        std::int64_t size; // -1: no plain file
        bool hashed;
    } cases[] = {
        {.name = "file", .size = 3, .hashed = true},
        {.name = "empty", .size = 0, .hashed = true},
        {.name = "link-to-file", .size = -1, .hashed = false},
        {.name = "folder", .size = -1, .hashed = false},
        {.name = "missing", .size = -1, .hashed = false},
        {.name = "pipe", .size = -1, .hashed = true}, // reads as empty, at once
    };
    char buffer[2]; // smaller than the content: the read goes on to the end
    for (const auto &test : cases) {
        EXPECT_EQ(plainFileSize(directory.path(test.name)), test.size) << test.name;
        std::array<std::uint8_t, 32> digest{};
        EXPECT_EQ(sha256OfPlainFile(directory.path(test.name), buffer, sizeof buffer, digest), test.hashed)
            << test.name;
        if (test.hashed) {
            EXPECT_EQ(digest, test.size == 3 ? abc : empty) << test.name;
        }
        // The blocks handed over while hashing are the hashed content, in order, block by block.
        std::vector<std::string> blocks;
        std::array<std::uint8_t, 32> copiedDigest{};
        (void)sha256OfPlainFile(directory.path(test.name), buffer, sizeof buffer, copiedDigest,
                                [&](const char *data, std::size_t size) { blocks.emplace_back(data, size); });
        if (test.hashed) {
            const std::vector<std::string> content =
                test.size == 3 ? std::vector<std::string>{"ab", "c"} : std::vector<std::string>{};
            EXPECT_EQ(copiedDigest, digest) << test.name;
            EXPECT_EQ(blocks, content) << test.name;
        } else {
            EXPECT_TRUE(blocks.empty()) << test.name;
        }
    }
}

// The same entries looked up through their directory's handle: the open file is judged by its own type,
// so a pipe is no plain file here (not content that reads empty), and a link is never followed, whether
// it stands where a file or a directory is expected.
TEST(PosixPlainFile, LookedUpThroughTheDirectoryHandle) {
    TemporaryDirectory directory;
    ASSERT_TRUE(directory.isValid());
    ASSERT_EQ(::mkdir(directory.path("folder").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(directory.path("folder/inner"), "abc"));
    ASSERT_TRUE(writeFile(directory.path("file"), "abc"));
    ASSERT_TRUE(writeFile(directory.path("empty"), ""));
    ASSERT_EQ(::symlink(directory.path("file").c_str(), directory.path("link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink(directory.path("folder").c_str(), directory.path("link-to-folder").c_str()), 0);
    ASSERT_EQ(::mkfifo(directory.path("pipe").c_str(), 0644), 0);

    const DirectoryHandle root = openDirectory(directory.path(""));
    ASSERT_TRUE(root.isOpen());
    EXPECT_FALSE(openDirectory(directory.path("file")).isOpen());
    using State = PlainFile::State;
    const struct {
        const char *name;
        State state;
        std::int64_t size;
        bool subdirectory; // opens as a plain subdirectory
    } cases[] = {
        {.name = "file", .state = State::Open, .size = 3, .subdirectory = false},
        {.name = "empty", .state = State::Open, .size = 0, .subdirectory = false},
        {.name = "link-to-file", .state = State::NotPlainFile, .size = -1, .subdirectory = false},
        {.name = "folder", .state = State::NotPlainFile, .size = -1, .subdirectory = true},
        {.name = "link-to-folder", .state = State::NotPlainFile, .size = -1, .subdirectory = false},
        {.name = "missing", .state = State::NotPlainFile, .size = -1, .subdirectory = false},
        {.name = "pipe", .state = State::NotPlainFile, .size = -1, .subdirectory = false},
        {.name = "folder/inner",
         .state = State::NotPlainFile,
         .size = -1,
         .subdirectory = false}, // not one name
    };
    char buffer[2];
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        PlainFile file = openPlainFileAt(root, test.name);
        EXPECT_EQ(file.state(), test.state);
        EXPECT_EQ(file.size(), test.size);
        std::array<std::uint8_t, 32> digest{};
        std::array<std::uint8_t, 32> byPath{};
        EXPECT_EQ(sha256OfOpenedFile(file, buffer, sizeof buffer, digest), test.state == State::Open);
        if (test.state == State::Open) {
            ASSERT_TRUE(sha256OfPlainFile(directory.path(test.name), buffer, sizeof buffer, byPath));
            EXPECT_EQ(digest, byPath);
            EXPECT_FALSE(sha256OfOpenedFile(file, buffer, sizeof buffer, digest)) << "read once, then closed";
        }
        EXPECT_EQ(openPlainSubdirectory(root, test.name).isOpen(), test.subdirectory);
    }
    const DirectoryHandle folder = openPlainSubdirectory(root, "folder");
    PlainFile inner = openPlainFileAt(folder, "inner");
    EXPECT_EQ(inner.state(), State::Open);
    EXPECT_EQ(inner.size(), 3);
    EXPECT_EQ(openPlainFileAt(DirectoryHandle(), "file").state(), State::NotPlainFile);
}

// A copy through directory handles sees a link as a link, whatever it points to, and never follows one:
// the listing names the link's own kind, a link at a directory's name is not merged into, and a link, a
// pipe or a missing entry is not copied and leaves no target behind.
TEST(PosixPlainFile, ACopyThroughHandlesNeverFollowsALink) {
    TemporaryDirectory directory;
    ASSERT_TRUE(directory.isValid());
    ASSERT_EQ(::mkdir(directory.path("from").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(directory.path("to").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(directory.path("outside").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(directory.path("from/file"), "abc"));
    ASSERT_EQ(::chmod(directory.path("from/file").c_str(), 0750), 0);
    ASSERT_EQ(::symlink(directory.path("from/file").c_str(), directory.path("from/link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink(directory.path("outside").c_str(), directory.path("from/link-to-folder").c_str()), 0);
    ASSERT_EQ(::symlink("/does/not/exist", directory.path("from/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(directory.path("from/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(directory.path("outside").c_str(), directory.path("to/linked").c_str()), 0);

    const DirectoryHandle from = openDirectory(directory.path("from"));
    const DirectoryHandle to = openDirectory(directory.path("to"));
    std::vector<DirectoryEntry> entries;
    ASSERT_TRUE(listDirectory(from, entries));
    std::map<std::string, EntryKind> listed;
    for (const DirectoryEntry &entry : entries)
        listed.emplace(entry.name, entry.kind);
    const std::map<std::string, EntryKind> expected{
        {"dangling", EntryKind::Link},     {"file", EntryKind::PlainFile}, {"link-to-file", EntryKind::Link},
        {"link-to-folder", EntryKind::Link}, {"pipe", EntryKind::Other},
    };
    EXPECT_EQ(listed, expected);

    for (const char *name : {"link-to-file", "link-to-folder", "dangling", "pipe", "missing"}) {
        EXPECT_FALSE(copyPlainFileAt(from, name, to)) << name;
        struct stat info {};
        EXPECT_NE(::lstat(directory.path(std::string("to/") + name).c_str(), &info), 0) << name;
    }
    EXPECT_FALSE(makePlainSubdirectory(to, "linked").isOpen());
    DIR *outside = ::opendir(directory.path("outside").c_str());
    ASSERT_NE(outside, nullptr);
    int names = 0;
    while (::readdir(outside) != nullptr)
        ++names;
    ::closedir(outside);
    EXPECT_EQ(names, 2) << "nothing created through the link";

    ASSERT_TRUE(copyPlainFileAt(from, "file", to));
    struct stat copied {};
    ASSERT_EQ(::stat(directory.path("to/file").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_mode & 07777, 0750u) << "the source's permission bits";
}

// ---- copies --------------------------------------------------------------------------------------------

class PosixCopyTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(directory.isValid()); }
    std::string path(const std::string &name) const { return directory.path(name); }
    TemporaryDirectory directory;
};

TEST_F(PosixCopyTest, CopiesContentAndMode) {
    std::string content;
    for (int i = 0; content.size() < 300000; ++i)
        content += std::to_string(i * 7919) + ",";
    ASSERT_TRUE(writeFile(path("big"), content, 0751));
    ASSERT_EQ(::chmod(path("big").c_str(), 0751), 0); // past the umask
    ASSERT_TRUE(writeFile(path("empty"), "", 0600));

    ASSERT_TRUE(copyFileNoOverwrite(path("big"), path("big-copy")));
    ASSERT_TRUE(copyFileNoOverwrite(path("empty"), path("empty-copy")));
    EXPECT_EQ(readFile(path("big-copy")), content);
    EXPECT_EQ(readFile(path("empty-copy")), "");
    struct stat info {};
    ASSERT_EQ(::stat(path("big-copy").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0751u);
}

TEST_F(PosixCopyTest, NeverOverwritesAnExistingTarget) {
    ASSERT_TRUE(writeFile(path("source"), "new"));
    ASSERT_TRUE(writeFile(path("target"), "old"));
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("link-target").c_str()), 0);

    EXPECT_FALSE(copyFileNoOverwrite(path("source"), path("target")));
    EXPECT_EQ(readFile(path("target")), "old");
    // A link at the target is an existing target too, even when it points nowhere.
    EXPECT_FALSE(copyFileNoOverwrite(path("source"), path("link-target")));
    EXPECT_FALSE(exists(path("elsewhere")));
}

TEST_F(PosixCopyTest, RefusesWhatIsNotARegularFileAndLeavesNoTarget) {
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(path("file"), "x"));
    ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);

    const struct {
        const char *name;
        const char *source;
        const char *target;
    } cases[] = {
        {"missing source", "missing", "copy-1"},
        {"directory source", "folder", "copy-2"},
        {"linked source", "link", "copy-3"},
        {"target in a missing directory", "file", "missing/copy"},
    };
    for (const auto &test : cases) {
        EXPECT_FALSE(copyFileNoOverwrite(path(test.source), path(test.target))) << test.name;
        EXPECT_FALSE(exists(path(test.target))) << test.name;
    }
}

TEST_F(PosixCopyTest, FailsIntoAnUnwritableDirectory) {
    ASSERT_TRUE(writeFile(path("source"), "x"));
    ASSERT_EQ(::mkdir(path("frozen").c_str(), 0755), 0);
    // Root ignores permission bits; the immutable attribute stops it.
    if (std::system(("chattr +i '" + path("frozen") + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr +i is not available here";
    const bool copied = copyFileNoOverwrite(path("source"), path("frozen/copy"));
    EXPECT_EQ(std::system(("chattr -i '" + path("frozen") + "'").c_str()), 0);
    EXPECT_FALSE(copied);
    EXPECT_FALSE(exists(path("frozen/copy")));
}

// ---- staged release files ------------------------------------------------------------------------------

TEST(PosixReleaseFiles, ModeIsThatOfAProgramOrOfAnyOtherFile) {
    TemporaryDirectory directory;
    ASSERT_TRUE(directory.isValid());
    const struct {
        bool program;
        mode_t before;
        mode_t after;
    } cases[] = {{.program = true, .before = 0600, .after = 0755},
                 {.program = false, .before = 0600, .after = 0644},
                 {.program = true, .before = 0777, .after = 0755},
                 {.program = false, .before = 0777, .after = 0644}};
    for (const auto &test : cases) {
        const std::string path =
            directory.path("file-" + std::to_string(test.before) + "-" + std::to_string(int(test.program)));
        ASSERT_TRUE(writeFile(path, "#!/bin/sh\n"));
        ASSERT_EQ(::chmod(path.c_str(), test.before), 0);
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        EXPECT_TRUE(setReleaseFileMode(descriptor, test.program));
        ::close(descriptor);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, test.after) << std::oct << test.before << " " << test.program;
    }
    EXPECT_FALSE(setReleaseFileMode(-1, false));
}

TEST(PosixReleaseFiles, FlushReachesTheFileSystemThroughAnExistingFile) {
    TemporaryDirectory directory;
    ASSERT_TRUE(directory.isValid());
    ASSERT_TRUE(writeFile(directory.path("a"), "a"));
    EXPECT_TRUE(flushFilesToDisk({}));
    EXPECT_TRUE(flushFilesToDisk({directory.path("a")}));
    EXPECT_FALSE(flushFilesToDisk({directory.path("missing")}));
}

} // namespace
} // namespace updater::platform
