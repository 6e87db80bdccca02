#pragma once
// The lock file that serialises helper runs on one install root, whatever job directory they use. It lies
// beside the install root, not inside it, so it survives the root being renamed aside and replaced.

#include <QString>

namespace updater {

// ".orvane-update-" + the first 24 lower-case hex digits of the SHA-256 of the key + ".lock". The key is
// the given absolute, clean root path case-folded and encoded as UTF-8, so spellings of one root that
// differ in letter case give the same name.
QString rootLockFileName(const QString &absoluteCleanRoot);

// The root made absolute (against the current directory) and clean, then the lock file of that name in
// the directory part of it (everything before its last "/"). Spellings of one root that differ in letter
// case, separators or "." and ".." components give the same name.
QString rootLockFilePath(const QString &root);

} // namespace updater
