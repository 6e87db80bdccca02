// The stand-in application: tests install this program as "orvane.exe" in an install root, so that the
// helper meets a real process that behaves like the application on the points the helper relies on. It
// links the platform layer only, so that the trees tests copy, hash and compare stay small; the
// application with its update side is client_standin.cpp.
//
// Started with "--update-token" and a token, it does what ORVANE_STANDIN_MODE says:
//   confirm       (also when unset) set the start-confirmation event, then keep running
//   confirm-exit  set the event, then exit at once
//   exit          exit at once without setting it
//   silent        never set it; keep running
// Any other mode exits at once with code 2, so that a mistyped mode cannot pass for a behaviour.
// Started with no arguments it runs as the application would after a restart, or as the application that
// has just handed over to its helper:
//   ORVANE_STANDIN_HOLD_MIB    that many MiB of memory are written to first, then "held" and a line feed go
//                              to standard output: a large footprint makes the system's tear-down at the
//                              end take long, as a game's does (its executable is unreadable meanwhile)
//   ORVANE_STANDIN_EXIT_FILE   keep running only until that file exists (looked for every millisecond),
//                              then end at once, without running destructors or exit handlers, so that the
//                              system's tear-down follows within a millisecond
//
// "Keep running" lasts ORVANE_STANDIN_LIFETIME_MS milliseconds, then the stand-in exits on its own so that
// no test leaves a process behind for long: 30000 by default after a token start, 0 (exit at once) by
// default after a start with no arguments.
//
// Every start leaves its mark (start_mark.h).
//
// Exit code 0, 2 for an unknown mode, or 3 when the event could not be set.

#include "base/platform.h"
#include "start_mark.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

void keepRunning(long defaultMs) {
    const std::string text = environment("ORVANE_STANDIN_LIFETIME_MS");
    const long lifetime = text.empty() ? defaultMs : std::strtol(text.c_str(), nullptr, 10);
    const std::string exitFile = environment("ORVANE_STANDIN_EXIT_FILE");
    if (exitFile.empty()) {
        if (lifetime > 0) std::this_thread::sleep_for(std::chrono::milliseconds(lifetime));
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime);
    while (std::chrono::steady_clock::now() < end && updater::platform::plainFileSize(exitFile) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Memory written to page by page, so that every page is really there and must be torn down at the end.
std::unique_ptr<char[]> holdMemory() {
    const long mib = std::strtol(environment("ORVANE_STANDIN_HOLD_MIB").c_str(), nullptr, 10);
    if (mib <= 0) return nullptr;
    const std::size_t size = static_cast<std::size_t>(mib) << 20;
    auto memory = std::make_unique<char[]>(size);
    for (std::size_t offset = 0; offset < size; offset += 4096)
        static_cast<volatile char &>(memory[offset]) = 1;
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    return memory;
}

} // namespace

int main(int argc, char **argv) {
    updater::standin::appendStartMark(argc, argv);
    if (argc != 3 || std::string(argv[1]) != "--update-token") {
        const std::unique_ptr<char[]> held = holdMemory();
        keepRunning(0);
        if (!environment("ORVANE_STANDIN_EXIT_FILE").empty()) std::_Exit(0);
        return 0;
    }

    const std::string token = argv[2];
    std::string mode = environment("ORVANE_STANDIN_MODE");
    if (mode.empty()) mode = "confirm";
    if (mode == "exit") return 0;
    if (mode != "confirm" && mode != "confirm-exit" && mode != "silent") return 2;
    if (mode != "silent") {
        if (!updater::platform::signalStartEvent(token)) return 3;
        if (mode == "confirm-exit") return 0;
    }
    keepRunning(30000);
    return 0;
}
