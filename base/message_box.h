#pragma once
// The helper's only way to speak to the user: a message box titled "Orvane 软件更新".

#include "base/platform.h"

#include <QString>

namespace updater {

// Shows the text with the kind's icon and returns once the user has closed the box.
void showMessage(const QString &text, platform::MessageKind kind);

} // namespace updater
