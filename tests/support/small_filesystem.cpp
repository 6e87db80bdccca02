#include "tests/support/small_filesystem.h"

#include <QDir>
#include <QFile>

#ifndef _WIN32
#include <sys/mount.h>
#endif

namespace updater::test {

SmallFilesystem::SmallFilesystem(const QString &mountPoint, qint64 sizeBytes, qint64 inodes)
    : mountPoint_(mountPoint) {
#ifdef _WIN32
    // No unprivileged way to mount a small volume: the tests that need one are skipped there.
    (void)sizeBytes;
    (void)inodes;
#else
    const QByteArray options =
        "size=" + QByteArray::number(sizeBytes) + ",nr_inodes=" + QByteArray::number(inodes);
    active_ = QDir().mkpath(mountPoint) && ::mount("tmpfs", QFile::encodeName(mountPoint).constData(),
                                                   "tmpfs", 0, options.constData()) == 0;
#endif
}

SmallFilesystem::~SmallFilesystem() {
#ifndef _WIN32
    if (active_) ::umount2(QFile::encodeName(mountPoint_).constData(), MNT_DETACH);
#endif
}

} // namespace updater::test
