#pragma once
// A tiny tmpfs mounted on a directory for the lifetime of the guard: a full disk, or a file system that
// runs out of inodes, on demand. Tests run as root, and root ignores permission bits, so exhausting space
// is the way to make a write or a directory creation fail part-way through an operation. The destructor
// unmounts it again (lazily, so a test that failed with files open still cleans up). A Windows build under
// Wine has it mounted from the Linux side (tests/support/linux_side.h).

#include <QString>
#include <QtGlobal>

namespace updater::test {

class SmallFilesystem {
  public:
    // sizeBytes is rounded up to whole pages by the kernel; inodes counts the root directory too.
    SmallFilesystem(const QString &mountPoint, qint64 sizeBytes, qint64 inodes);
    ~SmallFilesystem();
    SmallFilesystem(const SmallFilesystem &) = delete;
    SmallFilesystem &operator=(const SmallFilesystem &) = delete;

    // False when it could not be mounted (not root, no mount permission in this container, or Windows
    // outside Wine).
    bool isActive() const { return active_; }

  private:
    QString mountPoint_;
    qint64 sizeBytes_ = 0; // Windows: tells the volume from the one around it again when it is unmounted
    bool active_ = false;
};

} // namespace updater::test
