// orvane-test-lock-holder <lock file> hold|abandon
//
// Takes a lock file the way the helper does (the platform layer's lock, one attempt) so that tests can
// meet the helper's locks held by another live process or left behind by one that ended.
//   hold:    prints "locked", keeps the lock until its standard input closes, then releases it.
//   abandon: prints "locked" and ends at once without releasing, as a crashed run would; the lock file
//            stays with this process's record in it.
// Exit code 1 when the lock cannot be taken, 2 on a bad command line.

#include "base/platform.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    // The arguments as Qt reads them: on Windows from the wide command line, so that a path in any script
    // arrives whole (argv holds it in the ANSI code page).
    const QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QString mode = arguments.value(2);
    if (arguments.size() != 3 || (mode != QStringLiteral("hold") && mode != QStringLiteral("abandon")))
        return 2;
    updater::platform::LockFile lock = updater::platform::tryLockFile(arguments.at(1).toStdString());
    if (!lock.isLocked()) return 1;
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    if (mode == QStringLiteral("abandon")) std::_Exit(0);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
