// Runs one piece of the helper's supervision in a process of its own, for tests that need the helper's
// process to be a separate one:
//
//   orvane-app-driver launch <install root> <token>
//       Starts the new release with the launcher, holding the slot as the helper does (static storage,
//       never destroyed), and ends right after a confirmed start. Prints the release's process id.
//       Exit code 0 after a confirmed start, 1 with the error on standard error otherwise.
//   orvane-app-driver scan <install root>
//       Runs the instance scan from this process and ends with its exit code (0 or 7).

#include "app/launcher.h"
#include "app/process_guards.h"

#include <QCoreApplication>
#include <QProcess>
#include <QString>

#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 4 && arguments[1] == QLatin1String("launch")) {
        static QProcess *launched = nullptr;
        QString error;
        if (!updater::makeLaunchCallback(launched)(arguments[2], arguments[3], error)) {
            std::fprintf(stderr, "%s\n", error.toUtf8().constData());
            return 1;
        }
        std::printf("%lld\n", static_cast<long long>(launched->processId()));
        return 0;
    }
    if (arguments.size() == 3 && arguments[1] == QLatin1String("scan"))
        return static_cast<int>(updater::guardExitCode(updater::scanForInstances(arguments[2])));
    std::fprintf(stderr, "usage: orvane-app-driver launch <install root> <token> | scan <install root>\n");
    return 2;
}
