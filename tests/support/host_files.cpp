/*
 * Creates symbolic links and sets the immutable attribute, directly on Linux and through programs
 * on the Linux side in a Windows build. There a request succeeds only when the Linux program did
 * and the change then shows through the Windows file calls as well.
 */
#include "tests/support/host_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <cstdio>

#ifdef Q_OS_WIN
#include "base/platform.h"
#include "tests/support/linux_side.h"
#endif

namespace updater::test {

namespace {

#ifdef Q_OS_WIN

// True when the file or directory takes a change: a directory a new file, a file an open for appending.
bool takesChanges(const QString &path) {
    // Opening for appending writes nothing, so the probe leaves the content of an existing file as
    // it was.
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
    // A target with a leading slash but no drive counts as absolute. A relative one stays relative
    // and only changes its separators: "..\data\x" becomes "../data/x".
    const bool relative = QFileInfo(target).isRelative() && !target.startsWith(QLatin1Char('/'));
    const QString linuxTarget =
        relative ? QString(target).replace(QLatin1Char('\\'), QLatin1Char('/'))
                 : linuxPath(QFileInfo(QFileInfo(link).absolutePath(), target).absoluteFilePath());
    if (linuxLink.isEmpty() || linuxTarget.isEmpty()) return false;
    // Under Wine a link to a file does not show as a reparse point, so this wait cannot succeed
    // for one; such cases have to be skipped beforehand.
    return runOnLinuxSide(QStringLiteral("/usr/bin/ln"), {QStringLiteral("-s"), linuxTarget, linuxLink}) &&
           waitForEffect(
               [&] { return platform::isReparsePoint(QDir::toNativeSeparators(link).toStdString()); });
#else
    return QFile::link(target, link);
#endif
}

bool linksToFilesShown() {
#ifdef Q_OS_WIN
    return !runsUnderWine();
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
    // Setting waits until the path refuses a change, clearing until it takes one again.
    return !linuxName.isEmpty() && runOnLinuxSide(QStringLiteral("/usr/bin/chattr"), {flag, linuxName}) &&
           waitForEffect([&] { return takesChanges(path) != immutable; });
#else
    return runChattr(flag, path);
#endif
}

} // namespace updater::test
