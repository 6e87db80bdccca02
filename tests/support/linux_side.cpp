/*
 * Looks up the path translation that Wine adds to kernel32.dll and uses its presence as the sign
 * of running under Wine. Linux programs are started through Wine's "start.exe", and a polling loop
 * then waits for what they were meant to bring about.
 */
#include "tests/support/linux_side.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QThread>

#include <windows.h>

namespace updater::test {

namespace {

// Wine's translation of a Windows path to the Linux name of the same file; null outside Wine.
using Translate = char *(__cdecl *)(const wchar_t *);
// Looked up once and kept, including a null result.
Translate wineTranslation() {
    static const auto translate = reinterpret_cast<Translate>(reinterpret_cast<void *>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    return translate;
}

} // namespace

bool runsUnderWine() {
    return wineTranslation() != nullptr;
}

QString linuxPath(const QString &path) {
    const Translate translate = wineTranslation();
    if (!translate) return {};
    const std::wstring native = QDir::toNativeSeparators(QDir::cleanPath(path)).toStdWString();
    char *translated = translate(native.c_str());
    if (!translated) return {};
    // Copied before the buffer, which Wine took from the process heap, is freed.
    const QString result = QString::fromUtf8(translated);
    ::HeapFree(::GetProcessHeap(), 0, translated);
    return result;
}

bool runOnLinuxSide(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("start.exe"),
                  QStringList{QStringLiteral("/wait"), QStringLiteral("/unix"), program} + arguments);
    // True means that "start.exe" itself ended normally within 30 seconds; its exit code is not
    // looked at.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit;
}

bool waitForEffect(const std::function<bool()> &effect) {
    QDeadlineTimer deadline(10000);
    // The effect is tested before the deadline, so one already present returns at once.
    while (!effect()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
    return true;
}

} // namespace updater::test
