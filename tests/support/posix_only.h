#pragma once
// Marks a test, or one case of a table, that checks something Windows has no counterpart for: there it is
// skipped with its reason in one line (shown by the test run); on every other platform it runs.

#include <gtest/gtest.h>

#ifdef _WIN32
#define ORVANE_POSIX_ONLY(reason) GTEST_SKIP() << "POSIX-only: " << (reason)
#else
#define ORVANE_POSIX_ONLY(reason) static_cast<void>(0)
#endif
