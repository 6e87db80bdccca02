#pragma once
// The two copies an install makes before it touches the install root: the backup of the user's data folder
// and the carry-over of the install root's own files (settings, user additions) into the new release tree.
// Both only add to the destination: they never overwrite a file and never delete anything, refuse links
// and unsafe paths, and stop at the first problem, leaving what was copied so far in place. A copy that
// succeeds is on disk: the files it wrote and the directory entries it added are flushed before it returns.

#include "trust/trust_anchor.h"

#include <QString>
#include <QStringList>

namespace updater {

// What a refused copy says; the two that end in "：" are followed by the entry's relative path.
extern const QString kBackupDirectoryUnusable;     // source or destination no plain directory, or no flush
extern const QString kBackupUnsupportedEntry;      // a link or an unsafe relative path
extern const QString kCannotCreateBackupDirectory; // a directory cannot be made in the destination
extern const QString kCannotBackUpFile;            // not a regular file, not copied, or there already

// Where a refused copy stopped, for logs: the entry's path relative to the source (empty when the copy did
// not get as far as an entry) and the system's error of the refused step (0 when no system call failed,
// as for a link, an unsafe path or an entry of another kind).
struct CopyFault {
    QString relativePath;
    int systemError = 0;
};

// Copies the tree under `source` into `destination` (created with its parents when missing; directories
// that exist already are merged). An entry whose path relative to the source equals an excluded path, or
// lies below one, is skipped, letter case ignored; a skipped directory takes its whole subtree with it.
// Fails on a link or an unsafe relative path outside the exclusions, on anything that is neither a
// directory nor a regular file, and on a target file that exists already.
[[nodiscard]] bool backupTree(const QString &source, const QString &destination, const QStringList &excluded,
                              QString *message = nullptr, CopyFault *fault = nullptr);

// Verifies the install root and the new release tree against their signed manifests, then copies every
// file of the install root that neither release lists into the new tree. Every directory of the install
// root arrives in the new tree, even one that held only release files.
[[nodiscard]] bool carryOverLocalFiles(const TrustAnchor &anchor, const QString &installRoot,
                                       const QString &newTree, QString *message = nullptr,
                                       CopyFault *fault = nullptr);

} // namespace updater
