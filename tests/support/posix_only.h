#pragma once
// Marks a test, or one case of a table, that checks something Windows has no counterpart for: there it is
// skipped with its reason in one line (shown by the test run); on every other platform it runs.

#include <gtest/gtest.h>

#include <cstdio>

#ifdef _WIN32
#define ORVANE_POSIX_ONLY(reason) GTEST_SKIP() << "POSIX-only: " << (reason)
#else
#define ORVANE_POSIX_ONLY(reason) static_cast<void>(0)
#endif

namespace updater::test {

// The same for one case of a table that a test walks in a loop: on Windows it prints the case and the
// reason and returns true, and the caller skips the case; elsewhere it returns false.
inline bool skipPosixOnlyCase(const char *name, const char *reason) {
#ifdef _WIN32
    std::printf("POSIX-only case \"%s\": %s\n", name, reason);
    return true;
#else
    static_cast<void>(name);
    static_cast<void>(reason);
    return false;
#endif
}

} // namespace updater::test
