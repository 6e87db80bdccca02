#include "tests/support/small_filesystem.h"

#include <QDir>
#include <QFile>

#include <sys/mount.h>

namespace updater::test {

SmallFilesystem::SmallFilesystem(const QString &mountPoint, qint64 sizeBytes, qint64 inodes)
    : mountPoint_(mountPoint) {
    const QByteArray options =
        "size=" + QByteArray::number(sizeBytes) + ",nr_inodes=" + QByteArray::number(inodes);
    active_ = QDir().mkpath(mountPoint) && ::mount("tmpfs", QFile::encodeName(mountPoint).constData(),
                                                   "tmpfs", 0, options.constData()) == 0;
}

SmallFilesystem::~SmallFilesystem() {
    if (active_) ::umount2(QFile::encodeName(mountPoint_).constData(), MNT_DETACH);
}

} // namespace updater::test
