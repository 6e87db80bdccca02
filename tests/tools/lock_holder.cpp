// orvane-test-lock-holder <lock file> hold|abandon
//
// Takes a lock file the way the helper does (QLockFile, no age-based staleness, one attempt) so that
// tests can meet the helper's locks held by another live process or left behind by one that ended.
//   hold:    prints "locked", keeps the lock until its standard input closes, then releases it.
//   abandon: prints "locked" and ends at once without releasing, as a crashed run would; the lock file
//            stays with this process's id in it.
// Exit code 1 when the lock cannot be taken, 2 on a bad command line.

#include <QCoreApplication>
#include <QLockFile>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    // The lock file records the application name, which a reader compares with the running program's.
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3 ||
        (arguments.at(2) != QLatin1StringView("hold") && arguments.at(2) != QLatin1StringView("abandon")))
        return 2;
    QLockFile lock(arguments.at(1));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) return 1;
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    if (arguments.at(2) == QLatin1StringView("abandon")) ::_exit(0);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
