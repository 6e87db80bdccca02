// orvane-test-lock-holder <lock file> hold|abandon
//
// Takes a lock file the way the helper does (the platform layer's lock, one attempt) so that tests can
// meet the helper's locks held by another live process or left behind by one that ended.
//   hold:    prints "locked", keeps the lock until its standard input closes, then releases it.
//   abandon: prints "locked" and ends at once without releasing, as a crashed run would; the lock file
//            stays with this process's record in it.
// Exit code 1 when the lock cannot be taken, 2 on a bad command line.

#include "base/platform.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char **argv) {
    if (argc != 3 || (std::string_view(argv[2]) != "hold" && std::string_view(argv[2]) != "abandon"))
        return 2;
    updater::platform::LockFile lock = updater::platform::tryLockFile(argv[1]);
    if (!lock.isLocked()) return 1;
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    if (std::string_view(argv[2]) == "abandon") std::_Exit(0);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
