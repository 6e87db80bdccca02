#include "job/tree_copy.h"

#include "base/failure.h"
#include "base/platform.h"
#include "release/manifest.h"
#include "release/path_rules.h"
#include "release/tree_verification.h"

#include <QDir>
#include <QDirIterator>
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

    // True when the relative path is an excluded path or lies below one ("updates" covers
    // "UPDATES/x" but not "updates2").
    bool covers(const QString &relativePath) const {
        if (folded_.isEmpty()) return false;
        const QString folded = relativePath.toCaseFolded();
        if (folded_.contains(folded)) return true;
        for (qsizetype slash = folded.indexOf(u'/'); slash >= 0; slash = folded.indexOf(u'/', slash + 1)) {
            if (folded_.contains(QStringView(folded).left(slash).toString())) return true;
        }
        return false;
    }

  private:
    QSet<QString> folded_;
};

// What a copy has written, so that it can be made durable as a whole at the end: the files, and every
// directory that gained an entry (a file or a directory created in it).
class WrittenEntries {
  public:
    void addFile(const QString &path) {
        files_.push_back(path.toStdString());
        addEntryIn(QFileInfo(path).absolutePath());
    }
    void addDirectory(const QString &path) { addEntryIn(QFileInfo(path).absolutePath()); }

    // The content of every file, then every changed directory, flushed to disk.
    bool flush() const {
        if (!platform::flushFilesToDisk(files_)) return false;
        for (const QString &directory : directories_) {
            if (!platform::flushDirectory(directory.toStdString())) return false;
        }
        return true;
    }

  private:
    void addEntryIn(const QString &directory) { directories_.insert(directory); }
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
                QString *message) {
    if (!isPlainDirectory(source)) return fail(message, kBackupDirectoryUnusable);
    const bool destinationExisted = QFileInfo::exists(destination);
    if (!QDir().mkpath(destination) || !isPlainDirectory(destination))
        return fail(message, kBackupDirectoryUnusable);
    WrittenEntries written;
    if (!destinationExisted) written.addDirectory(QFileInfo(destination).absoluteFilePath());

    const Exclusions exclusions(excluded);
    // Absolute paths are clean, so every walked path is the source prefix followed by the relative path.
    const QString sourceRoot = QFileInfo(source).absoluteFilePath();
    const QString targetRoot = QFileInfo(destination).absoluteFilePath();
    const qsizetype prefixLength = sourceRoot.endsWith(u'/') ? sourceRoot.size() : sourceRoot.size() + 1;

    // Without FollowSymlinks the walk never descends through a link; a directory is listed before the
    // entries inside it, so a refused link stops the copy before anything below it is visited.
    QDirIterator walk(sourceRoot,
                      QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString relativePath = path.mid(prefixLength);
        if (exclusions.covers(relativePath)) continue;
        if (!isSafeRelativePath(relativePath) || platform::isReparsePoint(path.toStdString()))
            return fail(message, kBackupUnsupportedEntry + relativePath);

        const QString target = targetRoot + u'/' + relativePath;
        const QFileInfo entry = walk.fileInfo();
        if (entry.isDir()) {
            // A link already standing at the target would carry everything below it out of the
            // destination; only a real directory there is merged.
            if (platform::isReparsePoint(target.toStdString()) || !QDir().mkpath(target))
                return fail(message, kCannotCreateBackupDirectory);
            written.addDirectory(target);
            continue;
        }
        // The copy itself refuses an existing target (any letter case the file system treats as the same).
        if (!entry.isFile() || !QDir().mkpath(QFileInfo(target).absolutePath()) ||
            !platform::copyFileNoOverwrite(path.toStdString(), target.toStdString()))
            return fail(message, kCannotBackUpFile + relativePath);
        written.addFile(target);
    }
    // A complete copy is a durable one: the install relies on the carried-over files and the backup being on
    // disk before it moves the install root, so that a power loss after the switch cannot leave them empty.
    if (!written.flush()) return fail(message, kBackupDirectoryUnusable);
    return true;
}

bool carryOverLocalFiles(const QString &installRoot, const QString &newTree, QString *message) {
    const TrustAnchor anchor = embeddedTrustAnchor();
    VerifiedManifest current;
    if (!verifyInstalledTree(anchor, ReleasePurpose::Installed, installRoot, current, message)) return false;
    VerifiedManifest next;
    if (!verifyInstalledTree(anchor, ReleasePurpose::New, newTree, next, message)) return false;

    QStringList excluded = listedPaths(current);
    excluded += listedPaths(next);
    excluded << QString(kReleaseManifestFileName) << QString(kReleaseSignatureFileName);
    return backupTree(installRoot, newTree, excluded, message);
}

} // namespace updater
