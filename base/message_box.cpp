#include "base/message_box.h"

namespace updater {

namespace {

const QString kTitle = QStringLiteral("Orvane 软件更新");

} // namespace

void showMessage(const QString &text, platform::MessageKind kind) {
    platform::showMessageBox(kTitle.toStdString(), text.toStdString(), kind);
}

} // namespace updater
