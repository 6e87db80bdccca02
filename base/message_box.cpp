/*
 * Passes the fixed title and the text, both converted to UTF-8, to the platform's message box.
 */
#include "base/message_box.h"

namespace updater {

const QString kMessageBoxTitle = QStringLiteral("Orvane 软件更新");

void showMessage(const QString &text, platform::MessageKind kind) {
    platform::showMessageBox(kMessageBoxTitle.toStdString(), text.toStdString(), kind);
}

} // namespace updater
