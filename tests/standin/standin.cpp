// The stand-in application: tests install this program as "orvane.exe" in an install root, so that the
// helper meets a real process that behaves like the application on the points the helper relies on.
//
// Started with "--update-token" and a token, it does what ORVANE_STANDIN_MODE says:
//   confirm       (also when unset) set the start-confirmation event, then keep running
//   confirm-exit  set the event, then exit at once
//   exit          exit at once without setting it
//   silent        never set it; keep running
//   client        the application's update side through the update library (update_client.cpp), in
//                 every start: with a token it confirms, waits for the helper to end, reports the outcome
//                 (standard error and the log, lines "report: ...") and cleans up after a success, then
//                 keeps running; with no arguments it reports earlier updates, checks the feed of the
//                 update source in the file ORVANE_STANDIN_SOURCE (trusting the certificate authority in
//                 ORVANE_STANDIN_CA), downloads into LOCALAPPDATA's data folder with progress, prepares
//                 the job, starts its helper, prints "helper <pid> <job directory>" and ends.
// Any other mode exits at once with code 2, so that a mistyped mode cannot pass for a behaviour.
// Started with no arguments (and not in client mode) it runs as the application would after a restart.
//
// "Keep running" lasts ORVANE_STANDIN_LIFETIME_MS milliseconds, then the stand-in exits on its own so that
// no test leaves a process behind for long: 30000 by default after a token start, 0 (exit at once) by
// default after a start with no arguments.
//
// Every start appends one line to the file that ORVANE_STANDIN_LOG names (when set): the process id and
// the arguments, each preceded by a space. That is the mark tests look for.
//
// Exit code 0, 2 for an unknown mode, or 3 when the event could not be set.

#include "base/platform.h"
#include "update_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

void appendMark(int argc, char **argv) {
    const std::string log = environment("ORVANE_STANDIN_LOG");
    if (log.empty()) return;
    std::string line = std::to_string(updater::platform::currentProcessId());
    for (int i = 1; i < argc; ++i)
        line += ' ' + std::string(argv[i]);
    line += '\n';
    // One write in append mode, so that lines of several stand-ins never interleave.
    if (std::FILE *file = std::fopen(log.c_str(), "ab")) {
        std::setvbuf(file, nullptr, _IOFBF, line.size() + 1);
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
}

void keepRunning(long defaultMs) {
    const std::string text = environment("ORVANE_STANDIN_LIFETIME_MS");
    const long lifetime = text.empty() ? defaultMs : std::strtol(text.c_str(), nullptr, 10);
    if (lifetime > 0) std::this_thread::sleep_for(std::chrono::milliseconds(lifetime));
}

} // namespace

int main(int argc, char **argv) {
    appendMark(argc, argv);
    if (environment("ORVANE_STANDIN_MODE") == "client") return updater::standin::runUpdateClient(argc, argv);
    if (argc != 3 || std::string(argv[1]) != "--update-token") {
        keepRunning(0);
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
