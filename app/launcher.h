#pragma once
// Starts the new release after an install and waits for it to confirm that it came up.
//
// The release is "orvane.exe" in the install root, started with "--update-token" and the token as two
// arguments, the install root as working directory and the null device for all three standard channels.
// It confirms by setting the start-confirmation event of the token (platform::signalStartEvent), which the
// launcher creates before the start. Only a confirmed start counts; a release that ends first or stays
// silent is killed (the one process the helper ever stops is one it started itself).
//
// Ownership: the launcher puts the process object it creates into the caller's slot. On failure it
// destroys the object and empties the slot again. On success the object stays in the slot, and the owner
// must never destroy it: QProcess's destructor kills its child, and the new release has to outlive the
// helper. The program therefore keeps its slot in static storage and lets the process end with the
// object still there (which also keeps it reachable, so leak checkers do not report it).

#include "base/platform.h"
#include "job/launch_callback.h"

class QProcess;

namespace updater {

// Why a launch failed; the install transaction puts it after its own sentence.
extern const QString kStartEventNotCreated; // the start confirmation event cannot be made
extern const QString kNewVersionNotStarted; // the process did not start
extern const QString kStartNotConfirmed;    // no confirmation in time, or the release ended first

// The waits of one launch. The defaults are the program's; tests shorten them.
struct LaunchTimeouts {
    int startWaitMs = 15000;       // for the start to be reported
    int confirmationWaitMs = 100;  // one wait for the event
    int confirmationWaits = 1200;  // how many such waits at most (about 120 s in all)
    int terminationWaitMs = 15000; // for a killed release to be gone
};

// The confirmation loop of one launch: at most timeouts.confirmationWaits waits for the event, with one pass
// of event processing after each unsuccessful one. True once the event is set; false once the process is
// seen to have ended or the waits have run out. The event is tested before the process state, so a release
// that confirms and ends at once has confirmed.
[[nodiscard]] bool waitForStartConfirmation(const QProcess &process, platform::StartEvent &event,
                                            const LaunchTimeouts &timeouts);

// The callback bound to the slot, which must be empty when it is called and must outlive it. Its event
// processing between the waits needs a QCoreApplication, which is how the process object notices that
// its release has ended.
LaunchCallback makeLaunchCallback(QProcess *&slot, const LaunchTimeouts &timeouts = {});

} // namespace updater
