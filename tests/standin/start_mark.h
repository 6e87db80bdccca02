#pragma once
// The mark both stand-ins leave: every start appends one line to the file that ORVANE_STANDIN_LOG names
// (when set), the process id and the arguments, each preceded by a space. That is what tests and the demo
// look for.

namespace updater::standin {

void appendStartMark(int argc, char **argv);

} // namespace updater::standin
