#pragma once
// The helper's only way to speak to the user: a message box titled "Orvane 软件更新".

#include <QString>

namespace updater {

// Shows the text with the information icon for kind 0 and the warning icon for any other kind, and returns
// once the user has closed the box. The helper passes 1 for every warning.
void showMessage(const QString &text, int kind);

} // namespace updater
