#include "tests/support/small_filesystem.h"

#include <QDir>
#include <QFile>

#ifdef _WIN32
#include "tests/support/linux_side.h"

#include <QFileInfo>

#include <windows.h>
#else
#include <sys/mount.h>
#endif

namespace updater::test {

namespace {

QByteArray mountOptions(qint64 sizeBytes, qint64 inodes) {
    return "size=" + QByteArray::number(sizeBytes) + ",nr_inodes=" + QByteArray::number(inodes);
}

#ifdef _WIN32
// The size of the volume that holds the directory, as Windows reports it; 0 when it cannot be read.
qint64 volumeSize(const QString &directory) {
    ULARGE_INTEGER total{};
    const std::wstring native = QDir::toNativeSeparators(directory).toStdWString();
    return ::GetDiskFreeSpaceExW(native.c_str(), nullptr, &total, nullptr) ? qint64(total.QuadPart) : 0;
}

// A tmpfs that small is told from the volume around it by its size (whole pages, at most 64 KiB more).
bool isSmallVolume(const QString &directory, qint64 sizeBytes) {
    const qint64 size = volumeSize(directory);
    return size > 0 && size <= sizeBytes + 65536;
}
#endif

} // namespace

SmallFilesystem::SmallFilesystem(const QString &mountPoint, qint64 sizeBytes, qint64 inodes)
    : mountPoint_(mountPoint), sizeBytes_(sizeBytes) {
    if (!QDir().mkpath(mountPoint)) return;
#ifdef _WIN32
    // Under Wine the volume is mounted from the Linux side on the Linux name of the directory; Wine then
    // reports a full disk as Windows does.
    const QString linuxName = linuxPath(QFileInfo(mountPoint).absoluteFilePath());
    active_ = !linuxName.isEmpty() &&
              runOnLinuxSide(QStringLiteral("/usr/bin/mount"),
                             {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                              QString::fromLatin1(mountOptions(sizeBytes, inodes)), QStringLiteral("tmpfs"),
                              linuxName}) &&
              waitForEffect([&] { return isSmallVolume(mountPoint, sizeBytes); });
#else
    active_ = ::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0,
                      mountOptions(sizeBytes, inodes).constData()) == 0;
#endif
}

SmallFilesystem::~SmallFilesystem() {
    if (!active_) return;
#ifdef _WIN32
    const QString linuxName = linuxPath(QFileInfo(mountPoint_).absoluteFilePath());
    if (runOnLinuxSide(QStringLiteral("/usr/bin/umount"), {QStringLiteral("-l"), linuxName}))
        (void)waitForEffect([&] { return !isSmallVolume(mountPoint_, sizeBytes_); });
#else
    ::umount2(QFile::encodeName(mountPoint_).constData(), MNT_DETACH);
#endif
}

} // namespace updater::test
