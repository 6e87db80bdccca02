#pragma once
// The stand-in application's update side (ORVANE_STANDIN_MODE=client): the reference integration of the
// application's update library (client/), as an application is meant to use it.

namespace updater::standin {

// Runs the update side for this start and returns the exit code; see standin.cpp.
int runUpdateClient(int argc, char **argv);

} // namespace updater::standin
