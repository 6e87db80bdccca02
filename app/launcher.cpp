#include "app/launcher.h"

#include "base/failure.h"
#include "base/platform.h"
#include "release/manifest.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

namespace updater {

const QString kStartEventNotCreated = QStringLiteral("无法建立启动确认。");
const QString kNewVersionNotStarted = QStringLiteral("新版未能启动。");
const QString kStartNotConfirmed = QStringLiteral("新版启动确认超时或已退出。");

namespace {

// Destroys the process object and empties the slot. The caller has made sure the process is not running
// (never started, or killed and waited for), so the destructor has nothing left to kill.
void discard(QProcess *&slot) {
    delete slot;
    slot = nullptr;
}

bool launch(QProcess *&slot, const LaunchTimeouts &timeouts, const QString &installRoot, const QString &token,
            QString *message) {
    // Created before the release starts, so that its confirmation cannot come too early to be seen. An
    // event of the same name that exists already is used as it stands.
    platform::StartEvent event = platform::createStartEvent(token.toStdString());
    if (!event.isOpen()) return fail(message, kStartEventNotCreated);

    slot = new QProcess;
    slot->setProgram(installRoot + u'/' + kApplicationFileName);
    // The token is an argument of its own, never joined to the option.
    slot->setArguments({QStringLiteral("--update-token"), token});
    slot->setWorkingDirectory(installRoot);
    // No pipe joins the helper and the release: a release writing to a pipe nobody reads would block,
    // and one outliving the helper would write into a closed pipe.
    slot->setStandardInputFile(QProcess::nullDevice());
    slot->setStandardOutputFile(QProcess::nullDevice());
    slot->setStandardErrorFile(QProcess::nullDevice());
    slot->start();
    if (!slot->waitForStarted(timeouts.startWaitMs)) {
        // Nothing to stop: a process that was never reported started is not ours to kill.
        discard(slot);
        return fail(message, kNewVersionNotStarted);
    }

    const bool confirmed = waitForStartConfirmation(*slot, event, timeouts);
    event = platform::StartEvent(); // closed before the release is left running or stopped
    if (confirmed) return true;

    slot->kill();
    slot->waitForFinished(timeouts.terminationWaitMs);
    discard(slot);
    return fail(message, kStartNotConfirmed);
}

} // namespace

bool waitForStartConfirmation(const QProcess &process, platform::StartEvent &event,
                              const LaunchTimeouts &timeouts) {
    for (int attempt = 0; attempt < timeouts.confirmationWaits; ++attempt) {
        // A failed wait counts as a time-out.
        if (event.wait(static_cast<std::uint32_t>(timeouts.confirmationWaitMs)) ==
            platform::WaitResult::Signalled)
            return true;
        // The process object learns of the end of its process only through event processing; this is the
        // one place where the helper processes events.
        QCoreApplication::processEvents();
        if (process.state() == QProcess::NotRunning) return false;
    }
    return false;
}

LaunchCallback makeLaunchCallback(QProcess *&slot, const LaunchTimeouts &timeouts) {
    return [&slot, timeouts](const QString &installRoot, const QString &token, QString *message) {
        return launch(slot, timeouts, installRoot, token, message);
    };
}

} // namespace updater
