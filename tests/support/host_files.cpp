#include "tests/support/host_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#ifdef Q_OS_WIN
#include "base/platform.h"

#include <QTemporaryFile>

#include <windows.h>
#endif

namespace updater::test {

namespace {

#ifdef Q_OS_WIN

// The Linux name of a file as Wine maps it; empty outside Wine or when the path has none.
QString linuxPath(const QString &path) {
    using Translate = char *(__cdecl *)(const wchar_t *);
    static const auto translate = reinterpret_cast<Translate>(reinterpret_cast<void *>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!translate) return {};
    const std::wstring native = QDir::toNativeSeparators(QDir::cleanPath(path)).toStdWString();
    char *translated = translate(native.c_str());
    if (!translated) return {};
    const QString result = QString::fromUtf8(translated);
    ::HeapFree(::GetProcessHeap(), 0, translated);
    return result;
}

// Runs a Linux program from under Wine and waits for it. Wine does not hand the program's exit code back
// reliably, so callers check the effect instead.
bool runOnLinuxSide(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("Z:") + QDir::toNativeSeparators(program), arguments);
    return process.waitForFinished(30000);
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
    return runOnLinuxSide(QStringLiteral("/bin/ln"), {QStringLiteral("-s"), linuxTarget, linuxLink}) &&
           platform::isReparsePoint(QDir::toNativeSeparators(link).toStdString());
#else
    return QFile::link(target, link);
#endif
}

bool setImmutable(const QString &path, bool immutable) {
    const QString flag = immutable ? QStringLiteral("+i") : QStringLiteral("-i");
#ifdef Q_OS_WIN
    const QString linuxName = linuxPath(QFileInfo(path).absoluteFilePath());
    if (linuxName.isEmpty() || !runOnLinuxSide(QStringLiteral("/usr/bin/chattr"), {flag, linuxName}))
        return false;
    // The effect is the proof: a frozen directory refuses a new file, a thawed one takes it.
    if (!QFileInfo(path).isDir()) return true;
    QFile probe(path + QStringLiteral("/.orvane-immutable-probe"));
    const bool writable = probe.open(QIODevice::WriteOnly);
    if (writable) {
        probe.close();
        probe.remove();
    }
    return writable != immutable;
#else
    return runChattr(flag, path);
#endif
}

} // namespace updater::test
