// orvane-updater: installs a staged update (--install <job directory>/job.json) or recovers an interrupted
// one (no arguments, started from a subdirectory of the job directory). See app/entry.h.
#include "app/entry.h"
#include "trust/trust_anchor.h"

int main(int argc, char **argv) {
    return updater::runHelper(argc, argv, updater::embeddedTrustAnchor());
}
