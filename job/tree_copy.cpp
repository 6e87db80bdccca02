#include "job/tree_copy.h"

#include "base/failure.h"
#include "base/platform.h"
#include "release/manifest.h"
#include "release/path_rules.h"
#include "release/tree_verification.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>

#include <set>
#include <string>
#include <vector>

namespace updater {
const QString kBackupDirectoryUnusable = QStringLiteral("备份目录不可用。");
const QString kBackupUnsupportedEntry = QStringLiteral("备份遇到不支持的链接或路径：");
const QString kCannotCreateBackupDirectory = QStringLiteral("无法建立备份目录。");
const QString kCannotBackUpFile = QStringLiteral("无法备份文件：");

namespace {

// The excluded paths, case-folded, for a lookup per entry: the carry-over excludes the files of two
// releases (up to 15,000 each), and a linear scan per walked entry would grow with their product.
class Exclusions {
  public:
    explicit Exclusions(const QStringList &paths) {
        folded_.reserve(paths.size());
        for (const QString &path : paths)
            folded_.insert(path.toCaseFolded());
    }

    // True when the relative path is an excluded path ("updates" covers "UPDATES" but not "updates2").
    // What lies below an excluded path is covered too, by the walk: it never enters an excluded directory.
    bool covers(const QString &relativePath) const {
        return !folded_.isEmpty() && folded_.contains(relativePath.toCaseFolded());
    }

  private:
    QSet<QString> folded_;
};

// One directory of the walk: the source directory and its counterpart in the destination, both held
// open, and the source's entries as the file system listed them.
struct Level {
    platform::DirectoryHandle from;
    platform::DirectoryHandle to;
    QString relativePath; // of the directory below the source, ending in "/"; empty for the source itself
    QString target;       // the destination directory's absolute path, for the flush at the end
    std::vector<platform::DirectoryEntry> entries;
    std::size_t next = 0;
};

// A level for the pair of directories. A directory that cannot be listed (no read permission) is copied
// empty, as a recursive listing passes over it.
Level levelOf(platform::DirectoryHandle from, platform::DirectoryHandle to, QString relativePath,
              QString target) {
    Level level{std::move(from), std::move(to), std::move(relativePath), std::move(target), {}, 0};
    (void)platform::listDirectory(level.from, level.entries);
    return level;
}

// What a copy has written, so that it can be made durable as a whole at the end: the files, and every
// directory that gained an entry (a file or a directory created in it).
class WrittenEntries {
  public:
    void addFile(const QString &path, const QString &directory) {
        files_.push_back(path.toStdString());
        addEntryIn(directory);
    }
    void addEntryIn(const QString &directory) { directories_.insert(directory); }

    // The content of every file, then every changed directory, flushed to disk.
    bool flush() const {
        if (!platform::flushFilesToDisk(files_)) return false;
        for (const QString &directory : directories_) {
            if (!platform::flushDirectory(directory.toStdString())) return false;
        }
        return true;
    }

  private:
    std::vector<std::string> files_;
    // Ordered, so that two runs of the same copy flush the same directories in the same order.
    std::set<QString> directories_;
};

QStringList listedPaths(const VerifiedManifest &manifest) {
    QStringList paths;
    paths.reserve(qsizetype(manifest.files().size()));
    for (const auto &[path, digest] : manifest.files())
        paths.append(path);
    return paths;
}

} // namespace

bool backupTree(const QString &source, const QString &destination, const QStringList &excluded,
                QString *message, CopyFault *fault) {
    // Stops the copy at an entry: the sentence for the user, the entry and the system's error for logs.
    const auto stopAt = [&](const QString &relativePath, const QString &sentence, int systemError = 0) {
        if (fault != nullptr) *fault = {relativePath, systemError};
        return fail(message, sentence);
    };
    if (!isPlainDirectory(source)) return fail(message, kBackupDirectoryUnusable);
    const bool destinationExisted = QFileInfo::exists(destination);
    if (!QDir().mkpath(destination) || !isPlainDirectory(destination))
        return fail(message, kBackupDirectoryUnusable);
    const QString sourceRoot = QFileInfo(source).absoluteFilePath();
    const QString targetRoot = QFileInfo(destination).absoluteFilePath();
    platform::DirectoryHandle from = platform::openDirectory(sourceRoot.toStdString());
    platform::DirectoryHandle to = platform::openDirectory(targetRoot.toStdString());
    if (!from.isOpen() || !to.isOpen()) return fail(message, kBackupDirectoryUnusable);
    WrittenEntries written;
    if (!destinationExisted) written.addEntryIn(QFileInfo(targetRoot).absolutePath());

    // Depth first, each directory in the order the file system lists it, and a directory's entry before
    // the entries inside it, so that a refused link stops the copy before anything below it is visited.
    // Every name is looked up in the directory just listed (source) or just created or opened
    // (destination), through its handle: no path is walked again from the root, and a link put in a
    // directory's place after it was examined is not followed.
    const Exclusions exclusions(excluded);
    std::vector<Level> walk;
    walk.push_back(levelOf(std::move(from), std::move(to), QString(), targetRoot));
    while (!walk.empty()) {
        Level &level = walk.back();
        if (level.next == level.entries.size()) {
            walk.pop_back();
            continue;
        }
        const platform::DirectoryEntry &entry = level.entries[level.next++];
        const QString name = QString::fromStdString(entry.name);
        const QString relativePath = level.relativePath + name;
        // Before every other check, so that nothing inside an excluded subtree can stop the copy.
        if (exclusions.covers(relativePath)) continue;
        if (!isSafeRelativePath(relativePath) || entry.kind == platform::EntryKind::Link)
            return stopAt(relativePath, kBackupUnsupportedEntry + relativePath);

        const QString target = level.target + u'/' + name;
        if (entry.kind == platform::EntryKind::Directory) {
            // A link already standing at the target would carry everything below it out of the
            // destination; only a real directory there is merged.
            platform::DirectoryHandle targetDirectory = platform::makePlainSubdirectory(level.to, entry.name);
            if (!targetDirectory.isOpen()) return stopAt(relativePath, kCannotCreateBackupDirectory);
            written.addEntryIn(level.target);
            // Listed as a directory, it fails to open as a plain one only when it was replaced (by a link,
            // say) or removed since: the copy stops rather than pass over it.
            platform::DirectoryHandle sourceDirectory =
                platform::openPlainSubdirectory(level.from, entry.name);
            if (!sourceDirectory.isOpen())
                return stopAt(relativePath, kBackupUnsupportedEntry + relativePath);
            // Invalidates level and entry.
            walk.push_back(
                levelOf(std::move(sourceDirectory), std::move(targetDirectory), relativePath + u'/', target));
            continue;
        }
        // The copy itself refuses an existing target (any letter case the file system treats as the same).
        int systemError = 0;
        if (entry.kind != platform::EntryKind::PlainFile ||
            !platform::copyPlainFileAt(level.from, entry.name, level.to, &systemError))
            return stopAt(relativePath, kCannotBackUpFile + relativePath, systemError);
        written.addFile(target, level.target);
    }
    // A complete copy is a durable one: the install relies on the carried-over files and the backup being on
    // disk before it moves the install root, so that a power loss after the switch cannot leave them empty.
    if (!written.flush()) return fail(message, kBackupDirectoryUnusable);
    return true;
}

bool carryOverLocalFiles(const TrustAnchor &anchor, const QString &installRoot, const QString &newTree,
                         QString *message, CopyFault *fault) {
    VerifiedManifest current;
    if (!verifyInstalledTree(anchor, ReleasePurpose::Installed, installRoot, current, message)) return false;
    VerifiedManifest next;
    if (!verifyInstalledTree(anchor, ReleasePurpose::New, newTree, next, message)) return false;

    QStringList excluded = listedPaths(current);
    excluded += listedPaths(next);
    excluded << QString(kReleaseManifestFileName) << QString(kReleaseSignatureFileName);
    return backupTree(installRoot, newTree, excluded, message, fault);
}

} // namespace updater
