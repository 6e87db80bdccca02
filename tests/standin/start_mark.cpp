#include "start_mark.h"

#include "base/platform.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace updater::standin {

void appendStartMark(int argc, char **argv) {
    const char *log = std::getenv("ORVANE_STANDIN_LOG");
    if (log == nullptr || *log == '\0') return;
    std::string line = std::to_string(platform::currentProcessId());
    for (int i = 1; i < argc; ++i)
        line += ' ' + std::string(argv[i]);
    line += '\n';
    // One write in append mode, so that lines of several stand-ins never interleave.
    if (std::FILE *file = std::fopen(log, "ab")) {
        std::setvbuf(file, nullptr, _IOFBF, line.size() + 1);
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
}

} // namespace updater::standin
