#pragma once
// The one way a checking or acting operation reports a failure: it writes one complete sentence for the
// user into the caller's optional message and returns false, so that every failure is a single line:
//
//     if (!isPlainDirectory(root))
//         return fail(message, kRootNotPlain);
//
// On success an operation leaves the message untouched.

#include <QString>

namespace updater {

[[nodiscard]] inline bool fail(QString *message, const QString &text) {
    if (message) *message = text;
    return false;
}

} // namespace updater
