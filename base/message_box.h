#pragma once
// The helper's only way to speak to the user: a message box titled kMessageBoxTitle.

#include "base/platform.h"

#include <QString>

namespace updater {

extern const QString kMessageBoxTitle;

// Shows the text with the kind's icon and returns once the user has closed the box.
void showMessage(const QString &text, platform::MessageKind kind);

} // namespace updater
