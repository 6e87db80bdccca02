/*
 * Captures what a message box writes to standard error in a temporary file and compares it with
 * the exact expected text.
 */
#include "base/message_box.h"

#include "tests/support/printers.h"

#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

namespace updater {
namespace {

// What showMessage writes to standard error, where the POSIX backend puts its message boxes.
QString shownText(const QString &text, platform::MessageKind kind) {
    QTemporaryFile capture;
    if (!capture.open()) return QStringLiteral("<no capture file>");
    // Keeps output buffered earlier out of the capture.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture.handle(), STDERR_FILENO);
    showMessage(text, kind);
    // Flushed before the descriptor is restored, or any buffered text would miss the capture.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The duplicated descriptor shares the file offset, which now stands past the text.
    capture.seek(0);
    return QString::fromUtf8(capture.readAll());
}

TEST(ShowMessage, CarriesTitleKindAndText) {
    EXPECT_EQ(shownText(QStringLiteral("恢复检查完成。"), platform::MessageKind::Information),
              kMessageBoxTitle + QStringLiteral(" [information]\n恢复检查完成。\n"));
    EXPECT_EQ(shownText(QStringLiteral("此目录已有更新正在执行。"), platform::MessageKind::Warning),
              kMessageBoxTitle + QStringLiteral(" [warning]\n此目录已有更新正在执行。\n"));
}

} // namespace
} // namespace updater
