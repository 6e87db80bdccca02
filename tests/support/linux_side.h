#pragma once
// What a Windows test program running under Wine asks of the Linux side of the same machine: file-system
// states that Wine cannot bring about itself (links, frozen files, small volumes) are made there, on the
// Linux names of the same files, and the test then sees them through Wine as Windows would show them.
// Windows builds only.

#include <QString>
#include <QStringList>

#include <functional>

namespace updater::test {

// Whether this Windows program runs under Wine.
bool runsUnderWine();

// The Linux name of a file as Wine maps it; empty outside Wine or when the path has none.
QString linuxPath(const QString &path);

// Runs a Linux program from under Wine (its "start /unix"). Wine hands back neither the program's exit code
// nor, reliably, its end, so callers wait for the effect instead (waitForEffect).
bool runOnLinuxSide(const QString &program, const QStringList &arguments);

// Polls for up to ten seconds until the effect is there.
bool waitForEffect(const std::function<bool()> &effect);

} // namespace updater::test
