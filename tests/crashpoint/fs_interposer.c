// A preloaded library (LD_PRELOAD) that sees every call by which a program changes the file system, numbers
// them in the order they are made, and can stop the program at one of them: the crash-point tests run the
// helper under it to kill it just before or just after each such call, or to make one call fail.
//
// Seen: opens that may write or create (the open/openat families with their fortified and 64-bit aliases,
// creat, the mkstemp family, sem_open with O_CREAT), rename/renameat/renameat2, link/linkat (O_TMPFILE files
// are linked through /proc/self/fd), symlink, unlink/unlinkat/remove, mkdir/mkdirat, rmdir, writes,
// truncations, allocations and kernel copies into regular files, fsync/fdatasync/syncfs/sync/
// sync_file_range on any descriptor, permission, owner and time changes, and sem_unlink. glibc calls its
// own internal entry points from inside fopen, mkstemp and the semaphore functions, which no preloaded
// library can see; that is why those functions are wrapped whole and count as one call.
//
// Not counted: opens for reading only, and anything on character devices, /proc and /sys (the null device,
// terminals), except /dev/shm where POSIX semaphores live.
//
// Controlled by the environment, read once when the library loads and then removed from the environment, so
// that programs the process starts run without the library:
//   ORVANE_FSCALL_LOG=<file>         append one line per counted call: "<n> <call> <arguments> = <result>"
//   ORVANE_FSCALL_KILL_BEFORE=<n>    SIGKILL the process just before call n is made
//   ORVANE_FSCALL_KILL_AFTER=<n>     SIGKILL the process just after call n returned
//   ORVANE_FSCALL_FAIL=<n>           call n is not made; it returns its failure value with errno set to
//   ORVANE_FSCALL_ERRNO=<name>       EIO, ENOSPC or EACCES (or a number); EIO when unset
// A killed or failed call is logged as well, marked "KILL-BEFORE", "KILL-AFTER" or "FAIL <errno>", so that a
// test can tell which call it hit. Only the process that loaded the library counts: a forked child (before
// its exec) passes every call through untouched.
//
// Written in C without the C++ or Qt runtime and without sanitizers, so that it can run before anything else
// in the process is initialised.

#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utime.h>

// ---- control -------------------------------------------------------------------------------------------

enum { kLineSize = 2 * PATH_MAX + 256 };

static int initialised;
static pid_t owner;     // the process that loaded the library; 0 until initialised
static int logFd = -1;  // ORVANE_FSCALL_LOG, or -1
static long killBefore; // 0 when unset
static long killAfter;  // 0 when unset
static long failAt;     // 0 when unset
static int failErrno = EIO;
static long counter; // calls counted so far

static long numberFrom(const char *name) {
    const char *text = getenv(name);
    return text ? strtol(text, NULL, 10) : 0;
}

static int errnoFrom(const char *text) {
    if (!text || !*text || strcmp(text, "EIO") == 0) return EIO;
    if (strcmp(text, "ENOSPC") == 0) return ENOSPC;
    if (strcmp(text, "EACCES") == 0) return EACCES;
    if (strcmp(text, "EROFS") == 0) return EROFS;
    if (strcmp(text, "EDQUOT") == 0) return EDQUOT;
    const long number = strtol(text, NULL, 10);
    return number > 0 ? (int)number : EIO;
}

// Raw system calls for the library's own work, so that it never sees itself.
static void rawWrite(int fd, const char *text, size_t length) {
    while (length > 0) {
        const long written = syscall(SYS_write, fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= (size_t)written;
    }
}

static void initialise(void) {
    if (initialised) return;
    initialised = 1;
    owner = (pid_t)syscall(SYS_getpid);
    const char *log = getenv("ORVANE_FSCALL_LOG");
    if (log && *log)
        logFd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    killBefore = numberFrom("ORVANE_FSCALL_KILL_BEFORE");
    killAfter = numberFrom("ORVANE_FSCALL_KILL_AFTER");
    failAt = numberFrom("ORVANE_FSCALL_FAIL");
    failErrno = errnoFrom(getenv("ORVANE_FSCALL_ERRNO"));
}

__attribute__((constructor)) static void loaded(void) {
    initialise();
    // Programs started by this one (the new release, a restarted application) must run untouched.
    unsetenv("LD_PRELOAD");
    unsetenv("ORVANE_FSCALL_LOG");
    unsetenv("ORVANE_FSCALL_KILL_BEFORE");
    unsetenv("ORVANE_FSCALL_KILL_AFTER");
    unsetenv("ORVANE_FSCALL_FAIL");
    unsetenv("ORVANE_FSCALL_ERRNO");
}

static int counting(void) {
    initialise();
    return (pid_t)syscall(SYS_getpid) == owner;
}

static void killNow(void) {
    syscall(SYS_kill, owner, SIGKILL);
    for (;;)
        pause();
}

static void logLine(long number, const char *description, const char *outcome) {
    if (logFd < 0) return;
    char line[kLineSize];
    const int length = snprintf(line, sizeof line, "%ld %s %s\n", number, description, outcome);
    if (length > 0) rawWrite(logFd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
}

// One counted call: its number, and what the control asks for it.
typedef struct {
    long number; // 0: not counted (a forked child)
    int fail;    // the call must not be made: return failure with errno = failErrno
    char text[kLineSize - 64];
} Call;

static void begin(Call *call, const char *format, ...) __attribute__((format(printf, 2, 3)));

static void begin(Call *call, const char *format, ...) {
    call->number = 0;
    call->fail = 0;
    call->text[0] = '\0';
    if (!counting()) return;
    call->number = __atomic_add_fetch(&counter, 1, __ATOMIC_SEQ_CST);
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(call->text, sizeof call->text, format, arguments);
    va_end(arguments);
    if (call->number == killBefore) {
        logLine(call->number, call->text, "KILL-BEFORE");
        killNow();
    }
    if (call->number == failAt) {
        char outcome[48];
        snprintf(outcome, sizeof outcome, "FAIL %d", failErrno);
        logLine(call->number, call->text, outcome);
        call->fail = 1;
    }
}

// Ends a call that was made; result is what it returned, saved errno is restored for the caller.
static void end(const Call *call, long result, int error) {
    if (call->number == 0 || call->fail) return;
    char outcome[64];
    if (result < 0)
        snprintf(outcome, sizeof outcome, "= %ld errno %d", result, error);
    else
        snprintf(outcome, sizeof outcome, "= %ld", result);
    if (call->number == killAfter) {
        char marked[96];
        snprintf(marked, sizeof marked, "%s KILL-AFTER", outcome);
        logLine(call->number, call->text, marked);
        killNow();
    }
    logLine(call->number, call->text, outcome);
    errno = error;
}

// ---- descriptions --------------------------------------------------------------------------------------

// The path a descriptor names ("?" when unknown), for the log.
static const char *pathOf(int fd, char *buffer, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const long length = syscall(SYS_readlinkat, AT_FDCWD, link, buffer, size - 1);
    if (length < 0) return "?";
    buffer[length] = '\0';
    return buffer;
}

static const char *dirName(int dirfd, char *buffer, size_t size) {
    if (dirfd == AT_FDCWD) return ".";
    return pathOf(dirfd, buffer, size);
}

static int isRegularOrDirectory(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return 0;
    return S_ISREG(info.st_mode) || S_ISDIR(info.st_mode);
}

static int isRegular(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Opens that cannot change a file system the tests look at: devices other than /dev/shm, /proc, /sys.
static int isSystemPath(const char *path) {
    if (!path) return 1;
    if (strncmp(path, "/dev/shm/", 9) == 0) return 0;
    return strncmp(path, "/dev/", 5) == 0 || strncmp(path, "/proc/", 6) == 0 ||
           strncmp(path, "/sys/", 5) == 0;
}

static int opensForChange(int flags) {
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE;
}

static int takesMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE;
}

// The next definition of a function after this library's own (ISO C has no cast from an object pointer to a
// function pointer; the bytes are the same on every platform that has dlsym).
static void nextFunction(const char *name, void *function, size_t size) {
    void *symbol = dlsym(RTLD_NEXT, name);
    memcpy(function, &symbol, size);
}

#define REAL(name, type)                                                                                     \
    static type real = NULL;                                                                                 \
    if (!real) nextFunction(name, &real, sizeof real)

// ---- opens ---------------------------------------------------------------------------------------------

typedef int (*OpenFn)(const char *, int, ...);
typedef int (*OpenatFn)(int, const char *, int, ...);
typedef int (*FortifiedOpenFn)(const char *, int);
typedef int (*FortifiedOpenatFn)(int, const char *, int);

static mode_t modeArgument(int flags, va_list arguments) {
    return takesMode(flags) ? (mode_t)va_arg(arguments, int) : 0;
}

// Counts an open that may change the file system; the caller makes the call unless it must fail.
static int beginOpen(Call *call, const char *name, int dirfd, const char *path, int flags) {
    if (!opensForChange(flags) || isSystemPath(path)) {
        call->number = 0;
        call->fail = 0;
        return 0;
    }
    char directory[PATH_MAX];
    begin(call, "%s %s %s flags=0%o", name, dirName(dirfd, directory, sizeof directory), path,
          (unsigned)flags);
    return call->fail;
}

static int endOpen(const Call *call, int fd) {
    end(call, fd, errno);
    return fd;
}

#define OPEN_WRAPPER(name)                                                                                   \
    int name(const char *path, int flags, ...) {                                                             \
        va_list arguments;                                                                                   \
        va_start(arguments, flags);                                                                          \
        const mode_t mode = modeArgument(flags, arguments);                                                  \
        va_end(arguments);                                                                                   \
        REAL(#name, OpenFn);                                                                                 \
        Call c;                                                                                              \
        if (beginOpen(&c, #name, AT_FDCWD, path, flags)) return errno = failErrno, -1;                       \
        return endOpen(&c, real(path, flags, mode));                                                         \
    }

#define OPENAT_WRAPPER(name)                                                                                 \
    int name(int dirfd, const char *path, int flags, ...) {                                                  \
        va_list arguments;                                                                                   \
        va_start(arguments, flags);                                                                          \
        const mode_t mode = modeArgument(flags, arguments);                                                  \
        va_end(arguments);                                                                                   \
        REAL(#name, OpenatFn);                                                                               \
        Call c;                                                                                              \
        if (beginOpen(&c, #name, dirfd, path, flags)) return errno = failErrno, -1;                          \
        return endOpen(&c, real(dirfd, path, flags, mode));                                                  \
    }

// The fortified entry points take no mode: they are what calls without O_CREAT compile to.
#define FORTIFIED_OPEN_WRAPPER(name)                                                                         \
    int name(const char *path, int flags) {                                                                  \
        REAL(#name, FortifiedOpenFn);                                                                        \
        Call c;                                                                                              \
        if (beginOpen(&c, #name, AT_FDCWD, path, flags)) return errno = failErrno, -1;                       \
        return endOpen(&c, real(path, flags));                                                               \
    }

#define FORTIFIED_OPENAT_WRAPPER(name)                                                                       \
    int name(int dirfd, const char *path, int flags) {                                                       \
        REAL(#name, FortifiedOpenatFn);                                                                      \
        Call c;                                                                                              \
        if (beginOpen(&c, #name, dirfd, path, flags)) return errno = failErrno, -1;                          \
        return endOpen(&c, real(dirfd, path, flags));                                                        \
    }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)
FORTIFIED_OPEN_WRAPPER(__open_2)
FORTIFIED_OPEN_WRAPPER(__open64_2)
FORTIFIED_OPENAT_WRAPPER(__openat_2)
FORTIFIED_OPENAT_WRAPPER(__openat64_2)

static int creatVia(const char *name, const char *path, mode_t mode) {
    typedef int (*CreatFn)(const char *, mode_t);
    CreatFn real = NULL;
    nextFunction(name, &real, sizeof real);
    if (isSystemPath(path)) return real(path, mode);
    Call c;
    begin(&c, "%s %s", name, path);
    if (c.fail) return errno = failErrno, -1;
    const int fd = real(path, mode);
    end(&c, fd, errno);
    return fd;
}

int creat(const char *path, mode_t mode) {
    return creatVia("creat", path, mode);
}
int creat64(const char *path, mode_t mode) {
    return creatVia("creat64", path, mode);
}

// mkstemp and its relatives open through glibc's internal entry point: counted whole.
#define MKSTEMP_WRAPPER(name, parameters, arguments)                                                         \
    int name parameters {                                                                                    \
        typedef int(*Fn) parameters;                                                                         \
        REAL(#name, Fn);                                                                                     \
        Call c;                                                                                              \
        begin(&c, "%s %s", #name, template);                                                                 \
        if (c.fail) return errno = failErrno, -1;                                                            \
        const int fd = real arguments;                                                                       \
        end(&c, fd, errno);                                                                                  \
        return fd;                                                                                           \
    }

MKSTEMP_WRAPPER(mkstemp, (char *template), (template))
MKSTEMP_WRAPPER(mkstemp64, (char *template), (template))
MKSTEMP_WRAPPER(mkostemp, (char *template, int flags), (template, flags))
MKSTEMP_WRAPPER(mkostemp64, (char *template, int flags), (template, flags))
MKSTEMP_WRAPPER(mkstemps, (char *template, int suffixLength), (template, suffixLength))
MKSTEMP_WRAPPER(mkostemps, (char *template, int suffixLength, int flags), (template, suffixLength, flags))

// fopen opens through glibc's internal entry point as well.
static FILE *fopenVia(const char *name, const char *path, const char *mode) {
    typedef FILE *(*FopenFn)(const char *, const char *);
    FopenFn real = NULL;
    nextFunction(name, &real, sizeof real);
    if (!mode || (mode[0] == 'r' && !strchr(mode, '+')) || isSystemPath(path)) return real(path, mode);
    Call c;
    begin(&c, "%s %s %s", name, path, mode);
    if (c.fail) return errno = failErrno, NULL;
    FILE *file = real(path, mode);
    end(&c, file ? 0 : -1, errno);
    return file;
}

FILE *fopen(const char *path, const char *mode) {
    return fopenVia("fopen", path, mode);
}
FILE *fopen64(const char *path, const char *mode) {
    return fopenVia("fopen64", path, mode);
}

// ---- names ---------------------------------------------------------------------------------------------

#define PATH_CALL(name, parameters, arguments, format, ...)                                                  \
    int name parameters {                                                                                    \
        typedef int(*Fn) parameters;                                                                         \
        REAL(#name, Fn);                                                                                     \
        Call c;                                                                                              \
        begin(&c, "%s " format, #name, __VA_ARGS__);                                                         \
        if (c.fail) return errno = failErrno, -1;                                                            \
        const int result = real arguments;                                                                   \
        end(&c, result, errno);                                                                              \
        return result;                                                                                       \
    }

PATH_CALL(rename, (const char *from, const char *to), (from, to), "%s %s", from, to)
PATH_CALL(link, (const char *from, const char *to), (from, to), "%s %s", from, to)
PATH_CALL(symlink, (const char *target, const char *path), (target, path), "%s %s", target, path)
PATH_CALL(unlink, (const char *path), (path), "%s", path)
PATH_CALL(remove, (const char *path), (path), "%s", path)
PATH_CALL(rmdir, (const char *path), (path), "%s", path)
PATH_CALL(mkdir, (const char *path, mode_t mode), (path, mode), "%s", path)
PATH_CALL(chmod, (const char *path, mode_t mode), (path, mode), "%s 0%o", path, (unsigned)mode)
PATH_CALL(chown, (const char *path, uid_t user, gid_t group), (path, user, group), "%s", path)
PATH_CALL(lchown, (const char *path, uid_t user, gid_t group), (path, user, group), "%s", path)
PATH_CALL(truncate, (const char *path, off_t length), (path, length), "%s %lld", path, (long long)length)
PATH_CALL(truncate64, (const char *path, off64_t length), (path, length), "%s %lld", path, (long long)length)
PATH_CALL(utime, (const char *path, const struct utimbuf *times), (path, times), "%s", path)
PATH_CALL(utimes, (const char *path, const struct timeval times[2]), (path, times), "%s", path)
PATH_CALL(lutimes, (const char *path, const struct timeval times[2]), (path, times), "%s", path)

#define AT_CALL(name, parameters, arguments, dirfd, format, ...)                                             \
    int name parameters {                                                                                    \
        typedef int(*Fn) parameters;                                                                         \
        REAL(#name, Fn);                                                                                     \
        char directory[PATH_MAX];                                                                            \
        Call c;                                                                                              \
        begin(&c, "%s %s " format, #name, dirName(dirfd, directory, sizeof directory), __VA_ARGS__);         \
        if (c.fail) return errno = failErrno, -1;                                                            \
        const int result = real arguments;                                                                   \
        end(&c, result, errno);                                                                              \
        return result;                                                                                       \
    }

AT_CALL(unlinkat, (int dirfd, const char *path, int flags), (dirfd, path, flags), dirfd, "%s flags=%d", path,
        flags)
AT_CALL(mkdirat, (int dirfd, const char *path, mode_t mode), (dirfd, path, mode), dirfd, "%s", path)
AT_CALL(symlinkat, (const char *target, int dirfd, const char *path), (target, dirfd, path), dirfd, "%s %s",
        target, path)
AT_CALL(fchmodat, (int dirfd, const char *path, mode_t mode, int flags), (dirfd, path, mode, flags), dirfd,
        "%s 0%o", path, (unsigned)mode)
AT_CALL(fchownat, (int dirfd, const char *path, uid_t user, gid_t group, int flags),
        (dirfd, path, user, group, flags), dirfd, "%s", path)
AT_CALL(utimensat, (int dirfd, const char *path, const struct timespec times[2], int flags),
        (dirfd, path, times, flags), dirfd, "%s", path)

int renameat(int fromDir, const char *from, int toDir, const char *to) {
    typedef int (*Fn)(int, const char *, int, const char *);
    REAL("renameat", Fn);
    char a[PATH_MAX], b[PATH_MAX];
    Call c;
    begin(&c, "renameat %s %s %s %s", dirName(fromDir, a, sizeof a), from, dirName(toDir, b, sizeof b), to);
    if (c.fail) return errno = failErrno, -1;
    const int result = real(fromDir, from, toDir, to);
    end(&c, result, errno);
    return result;
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) {
    typedef int (*Fn)(int, const char *, int, const char *, unsigned int);
    REAL("renameat2", Fn);
    char a[PATH_MAX], b[PATH_MAX];
    Call c;
    begin(&c, "renameat2 %s %s %s %s flags=%u", dirName(fromDir, a, sizeof a), from,
          dirName(toDir, b, sizeof b), to, flags);
    if (c.fail) return errno = failErrno, -1;
    const int result = real(fromDir, from, toDir, to, flags);
    end(&c, result, errno);
    return result;
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
    typedef int (*Fn)(int, const char *, int, const char *, int);
    REAL("linkat", Fn);
    char a[PATH_MAX], b[PATH_MAX];
    Call c;
    begin(&c, "linkat %s %s %s %s flags=%d", dirName(fromDir, a, sizeof a), from, dirName(toDir, b, sizeof b),
          to, flags);
    if (c.fail) return errno = failErrno, -1;
    const int result = real(fromDir, from, toDir, to, flags);
    end(&c, result, errno);
    return result;
}

// ---- descriptors ---------------------------------------------------------------------------------------

// A call on a descriptor, counted when filter(fd) holds.
#define FD_CALL(type, name, parameters, arguments, filter, format, ...)                                      \
    type name parameters {                                                                                   \
        typedef type(*Fn) parameters;                                                                        \
        REAL(#name, Fn);                                                                                     \
        if (!counting() || !filter(fd)) return real arguments;                                               \
        char path[PATH_MAX];                                                                                 \
        Call c;                                                                                              \
        begin(&c, "%s %s" format, #name, pathOf(fd, path, sizeof path), __VA_ARGS__);                        \
        if (c.fail) return errno = failErrno, (type)-1;                                                      \
        const type result = real arguments;                                                                  \
        end(&c, (long)result, errno);                                                                        \
        return result;                                                                                       \
    }

static int anyDescriptor(int fd) {
    return fd >= 0;
}

FD_CALL(ssize_t, write, (int fd, const void *data, size_t size), (fd, data, size), isRegular, " %zu", size)
FD_CALL(ssize_t, pwrite, (int fd, const void *data, size_t size, off_t at), (fd, data, size, at), isRegular,
        " %zu@%lld", size, (long long)at)
FD_CALL(ssize_t, pwrite64, (int fd, const void *data, size_t size, off64_t at), (fd, data, size, at),
        isRegular, " %zu@%lld", size, (long long)at)
FD_CALL(ssize_t, writev, (int fd, const struct iovec *parts, int count), (fd, parts, count), isRegular,
        " %d parts", count)
FD_CALL(ssize_t, pwritev, (int fd, const struct iovec *parts, int count, off_t at), (fd, parts, count, at),
        isRegular, " %d parts@%lld", count, (long long)at)
FD_CALL(ssize_t, pwritev2, (int fd, const struct iovec *parts, int count, off_t at, int flags),
        (fd, parts, count, at, flags), isRegular, " %d parts@%lld", count, (long long)at)
FD_CALL(int, ftruncate, (int fd, off_t length), (fd, length), isRegular, " %lld", (long long)length)
FD_CALL(int, ftruncate64, (int fd, off64_t length), (fd, length), isRegular, " %lld", (long long)length)
FD_CALL(int, fallocate, (int fd, int mode, off_t at, off_t length), (fd, mode, at, length), isRegular,
        " %lld@%lld", (long long)length, (long long)at)
FD_CALL(int, fallocate64, (int fd, int mode, off64_t at, off64_t length), (fd, mode, at, length), isRegular,
        " %lld@%lld", (long long)length, (long long)at)
FD_CALL(int, fsync, (int fd), (fd), anyDescriptor, "%s", "")
FD_CALL(int, fdatasync, (int fd), (fd), anyDescriptor, "%s", "")
FD_CALL(int, syncfs, (int fd), (fd), anyDescriptor, "%s", "")
FD_CALL(int, sync_file_range, (int fd, off64_t at, off64_t length, unsigned int flags),
        (fd, at, length, flags), anyDescriptor, " %lld@%lld", (long long)length, (long long)at)
FD_CALL(int, fchmod, (int fd, mode_t mode), (fd, mode), isRegularOrDirectory, " 0%o", (unsigned)mode)
FD_CALL(int, fchown, (int fd, uid_t user, gid_t group), (fd, user, group), isRegularOrDirectory, "%s", "")
FD_CALL(int, futimens, (int fd, const struct timespec times[2]), (fd, times), isRegularOrDirectory, "%s", "")
FD_CALL(int, futimes, (int fd, const struct timeval times[2]), (fd, times), isRegularOrDirectory, "%s", "")

// posix_fallocate returns the error number instead of setting errno.
static int fallocateVia(const char *name, int fd, off64_t at, off64_t length) {
    typedef int (*Fn)(int, off64_t, off64_t);
    Fn real = NULL;
    nextFunction(name, &real, sizeof real);
    if (!counting() || !isRegular(fd)) return real(fd, at, length);
    char path[PATH_MAX];
    Call c;
    begin(&c, "%s %s %lld@%lld", name, pathOf(fd, path, sizeof path), (long long)length, (long long)at);
    if (c.fail) return failErrno;
    const int result = real(fd, at, length);
    end(&c, result == 0 ? 0 : -1, result);
    return result;
}

int posix_fallocate(int fd, off_t at, off_t length) {
    return fallocateVia("posix_fallocate", fd, at, length);
}
int posix_fallocate64(int fd, off64_t at, off64_t length) {
    return fallocateVia("posix_fallocate64", fd, at, length);
}

ssize_t copy_file_range(int in, off64_t *inAt, int out, off64_t *outAt, size_t size, unsigned int flags) {
    typedef ssize_t (*Fn)(int, off64_t *, int, off64_t *, size_t, unsigned int);
    REAL("copy_file_range", Fn);
    if (!counting()) return real(in, inAt, out, outAt, size, flags);
    char from[PATH_MAX], to[PATH_MAX];
    Call c;
    begin(&c, "copy_file_range %s %s %zu", pathOf(in, from, sizeof from), pathOf(out, to, sizeof to), size);
    if (c.fail) return errno = failErrno, -1;
    const ssize_t result = real(in, inAt, out, outAt, size, flags);
    end(&c, result, errno);
    return result;
}

static ssize_t sendfileVia(const char *name, int out, int in, off64_t *at, size_t size) {
    typedef ssize_t (*Fn)(int, int, off64_t *, size_t);
    Fn real = NULL;
    nextFunction(name, &real, sizeof real);
    if (!counting() || !isRegular(out)) return real(out, in, at, size);
    char from[PATH_MAX], to[PATH_MAX];
    Call c;
    begin(&c, "%s %s %s %zu", name, pathOf(in, from, sizeof from), pathOf(out, to, sizeof to), size);
    if (c.fail) return errno = failErrno, -1;
    const ssize_t result = real(out, in, at, size);
    end(&c, result, errno);
    return result;
}

ssize_t sendfile(int out, int in, off_t *at, size_t size) {
    return sendfileVia("sendfile", out, in, (off64_t *)at, size);
}
ssize_t sendfile64(int out, int in, off64_t *at, size_t size) {
    return sendfileVia("sendfile64", out, in, at, size);
}

void sync(void) {
    typedef void (*Fn)(void);
    REAL("sync", Fn);
    Call c;
    begin(&c, "sync%s", "");
    if (c.fail) return;
    real();
    end(&c, 0, errno);
}

// ---- semaphores ----------------------------------------------------------------------------------------

sem_t *sem_open(const char *name, int flags, ...) {
    typedef sem_t *(*Fn)(const char *, int, ...);
    REAL("sem_open", Fn);
    mode_t mode = 0;
    unsigned int value = 0;
    if (flags & O_CREAT) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        value = va_arg(arguments, unsigned int);
        va_end(arguments);
    } else {
        return real(name, flags);
    }
    Call c;
    begin(&c, "sem_open %s flags=0%o", name, (unsigned)flags);
    if (c.fail) return errno = failErrno, SEM_FAILED;
    sem_t *result = real(name, flags, mode, value);
    end(&c, result == SEM_FAILED ? -1 : 0, errno);
    return result;
}

int sem_unlink(const char *name) {
    typedef int (*Fn)(const char *);
    REAL("sem_unlink", Fn);
    Call c;
    begin(&c, "sem_unlink %s", name);
    if (c.fail) return errno = failErrno, -1;
    const int result = real(name);
    end(&c, result, errno);
    return result;
}
