#pragma once
// Makes a directory refuse every change for the lifetime of the guard. Tests run as root, and root ignores
// permission bits, so the immutable attribute (chattr +i) is what makes a write, save or rename in the
// directory fail. The destructor clears the attribute again so the temporary directory can be removed.

#include <QString>
#include <QtGlobal>

#include <cerrno>

namespace updater::test {

// The system's error of a rename refused because of the attribute: EPERM, which Wine hands a Windows
// program as ERROR_ACCESS_DENIED.
#ifdef Q_OS_WIN
inline constexpr int kImmutableRenameError = 5; // ERROR_ACCESS_DENIED
#else
inline constexpr int kImmutableRenameError = EPERM;
#endif

class ImmutableDirectory {
  public:
    explicit ImmutableDirectory(const QString &path);
    ~ImmutableDirectory();
    ImmutableDirectory(const ImmutableDirectory &) = delete;
    ImmutableDirectory &operator=(const ImmutableDirectory &) = delete;

    // False when the attribute could not be set (no chattr, not root, or a file system without it).
    bool isActive() const { return active_; }

  private:
    QString path_;
    bool active_ = false;
};

} // namespace updater::test
