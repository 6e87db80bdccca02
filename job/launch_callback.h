#pragma once
// How the install transaction starts the new release and learns that it came up, without knowing how
// processes are started: the program hands the transaction one callback bound to its launched-process slot.

#include <QString>

#include <functional>

namespace updater {

// Starts "orvane.exe" in installRoot with the one-time token and waits for the release to confirm its start.
// True once confirmed (message untouched); false with one user sentence in message, when given, otherwise.
// Called once per install, after the phase "starting-new" has been saved.
using LaunchCallback =
    std::function<bool(const QString &installRoot, const QString &token, QString *message)>;

} // namespace updater
