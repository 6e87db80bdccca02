#include "base/message_box.h"

#include "base/platform.h"

namespace updater {

namespace {

const QString kTitle = QStringLiteral("Orvane 软件更新");

} // namespace

void showMessage(const QString &text, int kind) {
    platform::showMessageBox(kTitle.toStdString(), text.toStdString(),
                             kind == 0 ? platform::MessageKind::Information : platform::MessageKind::Warning);
}

} // namespace updater
