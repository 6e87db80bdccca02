#include "app/process_guards.h"

#include "release/manifest.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <vector>

namespace updater {

const QString kParentMismatch = QStringLiteral("待退出程序身份不匹配，更新已取消。");
const QString kParentStillRunning = QStringLiteral("Orvane 尚未退出，已取消安装。");
const QString kInstanceRunning =
    QStringLiteral("请关闭此目录中其他 Orvane 窗口后，再运行本更新助手。不会关闭游戏。");

namespace {

// The platform path in the absolute, clean, "/"-separated form that the comparisons use.
QFileInfo imageFileInfo(const QString &imagePath) {
    return QFileInfo(QDir::fromNativeSeparators(imagePath));
}

// The instance scan ignores letter case on every platform: a wrongly-cased match only blocks an update,
// it never lets one through.
bool samePathIgnoringCase(const QString &a, const QString &b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The parent's identity is compared the way the file system tells entries apart: a directory that differs
// from the install root only in letter case is another directory on POSIX, and its "orvane.exe" another
// program.
bool sameFileAsTheFileSystemSees(const QString &a, const QString &b) {
    return a.compare(b, platform::fileNamesIgnoreCase() ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
}

} // namespace

ExitCode guardExitCode(GuardOutcome outcome) {
    switch (outcome) {
    case GuardOutcome::Clear:
        return ExitCode::Success;
    case GuardOutcome::ParentMismatch:
        return ExitCode::ParentMismatch;
    case GuardOutcome::ParentStillRunning:
        return ExitCode::ParentStillRunning;
    case GuardOutcome::InstanceRunning:
        return ExitCode::OtherInstance;
    }
    return ExitCode::OtherInstance;
}

QString guardMessage(GuardOutcome outcome) {
    switch (outcome) {
    case GuardOutcome::Clear:
        return {};
    case GuardOutcome::ParentMismatch:
        return kParentMismatch;
    case GuardOutcome::ParentStillRunning:
        return kParentStillRunning;
    case GuardOutcome::InstanceRunning:
        return kInstanceRunning;
    }
    return kInstanceRunning;
}

QString processImagePath(const platform::ProcessHandle &process) {
    return QString::fromStdString(platform::processImagePath(process));
}

platform::ProcessId parentProcessId(const QJsonValue &parentPid) {
    const double number = parentPid.toDouble(); // 0 when missing or not a number
    // Converting a double outside the 64-bit range is undefined; such a number names no process.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!(number >= -kTwoTo63 && number < kTwoTo63)) return 0;
    const auto truncated = static_cast<std::int64_t>(number);
    return static_cast<platform::ProcessId>(static_cast<std::uint64_t>(truncated) & 0xFFFFFFFFu);
}

GuardOutcome guardParentProcess(const QJsonValue &parentPid, const QString &installRoot,
                                std::uint32_t exitWaitMs) {
    const platform::ProcessHandle parent =
        platform::openProcess(parentProcessId(parentPid), platform::ProcessAccess::WaitAndQuery);
    if (!parent.isOpen()) return GuardOutcome::Clear;
    // A parent that has ended needs no waiting, also while its process can still be opened (a handle
    // someone else holds, or a Linux zombie); its executable may then no longer be readable, which must
    // not pass for a wrong identity.
    if (platform::waitForProcessExit(parent, 0) == platform::WaitResult::Signalled)
        return GuardOutcome::Clear;

    const QString image = updater::processImagePath(parent);
    if (image.isEmpty()) {
        // A process that is ending loses its executable before its end is signalled (Linux: its memory is
        // torn down before the pidfd becomes readable; Windows: QueryFullProcessImageNameW can fail for a
        // process whose end has begun), and tearing down a large memory footprint takes a noticeable time.
        // The application does exactly this right after handing over, so a parent that ends within a short
        // bound is gone. One that stays alive with an unreadable image cannot be identified: mismatch.
        if (platform::waitForProcessExit(parent, kParentEndingWaitMs) == platform::WaitResult::Signalled)
            return GuardOutcome::Clear;
        return GuardOutcome::ParentMismatch;
    }
    const QString expected = installRoot + u'/' + kApplicationFileName;
    if (!sameFileAsTheFileSystemSees(imageFileInfo(image).absoluteFilePath(), expected))
        return GuardOutcome::ParentMismatch;

    if (platform::waitForProcessExit(parent, exitWaitMs) != platform::WaitResult::Signalled)
        return GuardOutcome::ParentStillRunning;
    return GuardOutcome::Clear;
}

GuardOutcome scanForInstances(const QString &installRoot) {
    std::vector<platform::ProcessId> ids;
    // Without a process list nothing can be proven about the install root: refuse as if one were found.
    if (!platform::listProcessIds(ids)) return GuardOutcome::InstanceRunning;

    const platform::ProcessId self = platform::currentProcessId();
    for (const platform::ProcessId id : ids) {
        if (id == self) continue;
        QString image;
        {
            const platform::ProcessHandle process = platform::openProcess(id, platform::ProcessAccess::Query);
            if (!process.isOpen()) continue;
            image = updater::processImagePath(process);
        }
        if (image.isEmpty()) continue;
        // Only an executable directly in the install root counts; a subdirectory does not.
        if (samePathIgnoringCase(imageFileInfo(image).absolutePath(), installRoot))
            return GuardOutcome::InstanceRunning;
    }
    return GuardOutcome::Clear;
}

} // namespace updater
