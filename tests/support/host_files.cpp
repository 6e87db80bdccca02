#include "tests/support/host_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <cstdio>

#ifdef Q_OS_WIN
#include "base/platform.h"

#include <QDeadlineTimer>
#include <QThread>

#include <functional>

#include <windows.h>
#endif

namespace updater::test {

namespace {

#ifdef Q_OS_WIN

// Wine's translation of a Windows path to the Linux name of the same file; null outside Wine.
using Translate = char *(__cdecl *)(const wchar_t *);
Translate wineTranslation() {
    static const auto translate = reinterpret_cast<Translate>(reinterpret_cast<void *>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    return translate;
}

// The Linux name of a file as Wine maps it; empty outside Wine or when the path has none.
QString linuxPath(const QString &path) {
    const Translate translate = wineTranslation();
    if (!translate) return {};
    const std::wstring native = QDir::toNativeSeparators(QDir::cleanPath(path)).toStdWString();
    char *translated = translate(native.c_str());
    if (!translated) return {};
    const QString result = QString::fromUtf8(translated);
    ::HeapFree(::GetProcessHeap(), 0, translated);
    return result;
}

// Runs a Linux program from under Wine (its "start /unix"). Wine hands back neither the program's exit code
// nor, reliably, its end, so callers wait for the effect instead (waitForEffect).
bool runOnLinuxSide(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("start.exe"),
                  QStringList{QStringLiteral("/wait"), QStringLiteral("/unix"), program} + arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit;
}

// Polls for up to ten seconds until the effect is there.
bool waitForEffect(const std::function<bool()> &effect) {
    QDeadlineTimer deadline(10000);
    while (!effect()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
    return true;
}

// True when the file or directory takes a change: a directory a new file, a file an open for appending.
bool takesChanges(const QString &path) {
    if (!QFileInfo(path).isDir()) return QFile(path).open(QIODevice::Append);
    QFile probe(path + QStringLiteral("/.orvane-immutable-probe"));
    if (!probe.open(QIODevice::WriteOnly)) return false;
    probe.close();
    probe.remove();
    return true;
}

#else

bool runChattr(const QString &flag, const QString &path) {
    QProcess chattr;
    chattr.start(QStringLiteral("chattr"), {flag, path});
    return chattr.waitForFinished(10000) && chattr.exitStatus() == QProcess::NormalExit &&
           chattr.exitCode() == 0;
}

#endif

} // namespace

bool makeSymbolicLink(const QString &target, const QString &link) {
#ifdef Q_OS_WIN
    const QString linuxLink = linuxPath(QFileInfo(link).absoluteFilePath());
    const bool relative = QFileInfo(target).isRelative() && !target.startsWith(QLatin1Char('/'));
    const QString linuxTarget =
        relative ? QString(target).replace(QLatin1Char('\\'), QLatin1Char('/'))
                 : linuxPath(QFileInfo(QFileInfo(link).absolutePath(), target).absoluteFilePath());
    if (linuxLink.isEmpty() || linuxTarget.isEmpty()) return false;
    return runOnLinuxSide(QStringLiteral("/usr/bin/ln"), {QStringLiteral("-s"), linuxTarget, linuxLink}) &&
           waitForEffect(
               [&] { return platform::isReparsePoint(QDir::toNativeSeparators(link).toStdString()); });
#else
    return QFile::link(target, link);
#endif
}

bool linksToFilesShown() {
#ifdef Q_OS_WIN
    return wineTranslation() == nullptr;
#else
    return true;
#endif
}

bool skipCaseWithoutLinksToFiles(const char *name) {
    if (linksToFilesShown()) return false;
    std::printf("Wine: case \"%s\" left out: it needs a link to a file or a dangling link, which Wine shows "
                "as no link\n",
                name);
    return true;
}

bool setImmutable(const QString &path, bool immutable) {
    const QString flag = immutable ? QStringLiteral("+i") : QStringLiteral("-i");
#ifdef Q_OS_WIN
    const QString linuxName = linuxPath(QFileInfo(path).absoluteFilePath());
    return !linuxName.isEmpty() && runOnLinuxSide(QStringLiteral("/usr/bin/chattr"), {flag, linuxName}) &&
           waitForEffect([&] { return takesChanges(path) != immutable; });
#else
    return runChattr(flag, path);
#endif
}

} // namespace updater::test
