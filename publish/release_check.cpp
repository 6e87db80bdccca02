/*
 * Checks a release directory and the identity it will be signed with, and turns each broken rule
 * into an English sentence. The tree scan works in two stages: a walk over the disk gathers file
 * sizes and the problems only the disk can show, then the manifest those files would give is built
 * in memory and judged by the shared manifest rules. Both stages share a record of what was
 * already told, so a bad folder is not told again for the files below it. The identity is judged
 * by a separate call, so a full verdict needs both.
 */
#include "publish/release_check.h"

#include "base/platform.h"
#include "base/release_channel.h"
#include "package/package_format.h"
#include "publish/manifest_builder.h"
#include "trust/offer.h"
#include "trust/version.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonValue>
#include <QSet>

#include <algorithm>

#ifndef Q_OS_WIN
#include <dirent.h>
#endif

namespace updater {

// These constants are visible to other files because the header declares them extern; without that
// declaration a const at namespace scope would be private to this file, as those in the unnamed
// namespace below are.
const QString kReleaseDirectoryUnusable =
    QStringLiteral("the release directory is missing, not a directory, or lies "
                   "below a link");
const QString kReleaseEntryIsLink = QStringLiteral("is a link; a release holds plain files and folders only");
const QString kEmptyFolder =
    QStringLiteral("empty folder; the update carries files only, so it would not exist "
                   "after an update (put a file in it or remove it)");
const QString kReservedName = QStringLiteral("name \"%1\" is a reserved device name on Windows");
const QString kMissingProgram = QStringLiteral("missing: every release holds \"orvane.exe\" and "
                                               "\"orvane-updater.exe\" at its top");
const QString kCaseDuplicate =
    QStringLiteral("differs only in letter case from \"%1\"; Windows sees one file");

const QString kNameNotUtf8 = QStringLiteral("name is not valid UTF-8");
const QString kReleaseFileTooLarge =
    QStringLiteral("file is %1 bytes, an entry may hold at most %2 bytes (256 MiB)");
const QString kReleaseTotalTooLarge =
    QStringLiteral("the release holds %1 bytes, an update may unpack to at most "
                   "%2 bytes (3 GiB)");
const QString kPathTooLong = QStringLiteral("path is %1 characters, the limit is %2");
const QString kNameEndsInDot = QStringLiteral("name \"%1\" ends in a dot");
const QString kNameEndsInSpace = QStringLiteral("name \"%1\" ends in a space");
const QString kNameForbidden = QStringLiteral("name \"%1\" holds %2, which Windows does not allow in a name");

namespace {

const QString kNotFileOrFolder = QStringLiteral("is neither a file nor a folder");
const QString kManifestTooLarge = QStringLiteral("the manifest would be %1 bytes, the limit is %2 bytes; the "
                                                 "release has too many or too long names");
const QString kBadVersion =
    QStringLiteral("version \"%1\" is not a version: two to four dot-separated numbers "
                   "of one to six digits each, such as 1.4.2");
const QString kBadBuild = QStringLiteral("build %1 is outside 1 to %2");
const QString kBadChannel = QStringLiteral("channel \"%1\" is not the one channel clients accept, \"%2\"");

const QString kPathEmpty = QStringLiteral("the path is empty");
const QString kPathAbsolute = QStringLiteral("path starts with \"/\"");
const QString kPathForbidden = QStringLiteral("name holds %1, which Windows does not allow in a path");
const QString kPathNotUtf16 = QStringLiteral("name holds a lone surrogate, which is no character");
const QString kPathEmptyComponent = QStringLiteral("path has an empty component");
const QString kPathDot = QStringLiteral("path has a \".\" or \"..\" component");

const QString kWrongFormat = QStringLiteral("the manifest's \"format\" is not \"orvane-release-v1\"");
const QString kWrongEdition = QStringLiteral("the manifest's \"edition\" is not \"player\"");
const QString kFileCount = QStringLiteral("a release holds 2 to %1 files");
const QString kBadDigest = QStringLiteral("the listed SHA-256 is not 64 lower-case hex digits");
const QString kManifestPairName =
    QStringLiteral("has the name of the manifest pair, which only signing writes");
const QString kFileIsFolder = QStringLiteral("is a file, and also a folder of \"%1\" after case folding");


// How a character is named in a sentence: printable ones quoted, the rest as code points.
QString describeCharacter(QChar character) {
    // Control characters, DEL and the replacement character would be invisible or misleading
    // between quotes. A tab gives "U+0009"; the upper-casing is for the hex digits, which arg()
    // writes in lower case.
    if (character.unicode() < 0x20 || character.unicode() == 0xFFFD || character.unicode() == 0x7f)
        return QStringLiteral("U+%1").arg(character.unicode(), 4, 16, QLatin1Char('0')).toUpper();
    return QStringLiteral("\"%1\"").arg(character);
}

// The first component of the path that breaks a component rule.
QString faultyComponent(const QString &path) {
    // Each component is judged as if it were a whole path: in "lib/LPT1.dll", "lib" passes and
    // "LPT1.dll" is returned. The whole path is the fallback when no component is at fault by
    // itself.
    for (const QString &component : path.split(u'/'))
        if (relativePathFault(component) != PathFault::None) return component;
    return path;
}

// Describes the first match in the order of the text, not of the character list. With controls
// set, anything below U+0020 matches as well; without a match the result is empty.
QString firstOf(const QString &text, QStringView characters, bool controls) {
    for (const QChar character : text)
        if (characters.contains(character) || (controls && character.unicode() < 0x20))
            return describeCharacter(character);
    return {};
}

// The names in a directory that are not valid UTF-8. Qt's directory listing leaves such names out, so the
// directory is read once more through the system. Windows names are UTF-16 and have no such case here.
QStringList undecodableNames(const QString &directory) {
    QStringList names;
#ifndef Q_OS_WIN
    DIR *stream = opendir(QFile::encodeName(directory).constData());
    if (!stream) return names;
    while (const dirent *entry = readdir(stream)) {
        // The name is copied at once, because the next readdir may overwrite the entry.
        const QByteArray name(entry->d_name);
        const QString decoded = QString::fromUtf8(name);
        // Decoding puts U+FFFD in place of bad bytes, so encoding again gives other bytes: a lone
        // FF comes back as EF BF BD. A valid name survives the round trip and is not listed, "."
        // and ".." included.
        if (decoded.toUtf8() != name) names.append(decoded);
    }
    closedir(stream);
#else
    Q_UNUSED(directory);
#endif
    return names;
}

} // namespace

QString problemLine(const ReleaseProblem &problem) {
    return problem.file.isEmpty() ? problem.rule : problem.file + QStringLiteral(": ") + problem.rule;
}

QString pathFaultRule(const QString &path, PathFault fault) {
    switch (fault) {
    case PathFault::None:
        return {};
    case PathFault::Empty:
        return kPathEmpty;
    case PathFault::TooLong:
        return kPathTooLong.arg(path.size()).arg(kMaxRelativePathLength);
    case PathFault::Absolute:
        return kPathAbsolute;
    case PathFault::ForbiddenCharacter:
        return kPathForbidden.arg(firstOf(path, u"\\:\u0000\uFFFD", false));
    case PathFault::NotWellFormedUtf16:
        return kPathNotUtf16;
    case PathFault::EmptyComponent:
        return kPathEmptyComponent;
    case PathFault::DotComponent:
        return kPathDot;
    case PathFault::TrailingDotOrSpace: {
        const QString component = faultyComponent(path);
        // One fault value covers both endings, so the last character picks the sentence: "d." gets
        // the dot rule, "a " the space rule.
        return (component.endsWith(u'.') ? kNameEndsInDot : kNameEndsInSpace).arg(component);
    }
    case PathFault::ForbiddenInComponent: {
        const QString component = faultyComponent(path);
        // Both arguments go into one arg() call, which fills the places in a single pass. In a
        // chain of calls, a name that itself holds "%2" would have that text replaced.
        return kNameForbidden.arg(component, firstOf(component, u"<>\"|?*", true));
    }
    case PathFault::ReservedDeviceName:
        return kReservedName.arg(faultyComponent(path));
    }
    return {};
}

QString manifestFaultRule(const ManifestFault &fault) {
    switch (fault.rule) {
    case ManifestRule::WrongFormat:
        return kWrongFormat;
    case ManifestRule::WrongEdition:
        return kWrongEdition;
    case ManifestRule::FileCount:
        return kFileCount.arg(kMaxReleaseFiles);
    case ManifestRule::MissingProgram:
        return kMissingProgram;
    case ManifestRule::UnsafePath:
        return pathFaultRule(fault.key, fault.pathFault);
    case ManifestRule::CaseDuplicate:
        return kCaseDuplicate.arg(fault.other);
    case ManifestRule::BadDigest:
        return kBadDigest;
    case ManifestRule::ManifestPairListed:
        return kManifestPairName;
    case ManifestRule::FileIsDirectory:
        return kFileIsFolder.arg(fault.other);
    }
    return {};
}

// The three checks are independent, so one call can return up to three problems. Their file is
// left empty, which marks them as being about the release as a whole.
QList<ReleaseProblem> identityProblems(const ReleaseIdentity &identity) {
    QList<ReleaseProblem> problems;
    // The offer's own checks decide: its version must match the grammar and its build be an integer in
    // range, and the staged manifest must state both exactly.
    if (!isValidVersion(identity.version)) problems.append({{}, kBadVersion.arg(identity.version)});
    // A double holds every whole number only up to 2^53, so 9007199254740993 would be judged as
    // 9007199254740992. The second comparison uses the integer itself, which keeps the upper limit
    // free of that rounding.
    if (!isIntegerInRange(QJsonValue(double(identity.build)), kMaxBuildNumber) ||
        identity.build > kMaxBuildNumber)
        problems.append({{}, kBadBuild.arg(identity.build).arg(kMaxBuildNumber)});
    if (identity.channel != releaseChannel)
        problems.append({{}, kBadChannel.arg(identity.channel, releaseChannel)});
    return problems;
}

bool scanReleaseTree(const QString &directory, const ReleaseIdentity &identity, ReleaseScan &scan) {
    scan = ReleaseScan{};
    QList<ReleaseProblem> &problems = scan.problems;
    if (!isPlainDirectory(directory)) {
        problems.append({{}, kReleaseDirectoryUnusable});
        // The only early return: without a plain directory there is nothing to walk. Every later
        // problem is collected and the scan goes on.
        return false;
    }
    const QString base = absolutePathAsWritten(directory);
    // The slash is added only if missing, so the root "/" works too. With base "/srv/release" the
    // prefix is 13 characters long, and cutting it from "/srv/release/lib/core.dll" leaves the key
    // "lib/core.dll".
    const QString prefix = base.endsWith(u'/') ? base : base + u'/';

    QSet<QString> reported;    // keys whose problem is already told
    QList<QString> badFolders; // folders whose own name breaks a rule: told once, not per file below
    const auto underBadFolder = [&](const QString &key) {
        // The added slash makes this a test for a real parent: folder "d." covers "d./f" but not a
        // sibling named "d.x".
        return std::any_of(badFolders.cbegin(), badFolders.cend(),
                           [&](const QString &folder) { return key.startsWith(folder + u'/'); });
    };
    const auto report = [&](const QString &key, const QString &rule) {
        problems.append({key, rule});
        reported.insert(key);
    };

    // A name that is not UTF-8 is shown with U+FFFD in place of its bad bytes.
    const auto reportUndecodable = [&](const QString &path, const QString &key) {
        const QStringList names = undecodableNames(path);
        for (const QString &name : names)
            report(key.isEmpty() ? name : key + u'/' + name, kNameNotUtf8);
        // Tells the caller that the folder holds something, even if Qt lists nothing in it.
        return !names.isEmpty();
    };
    // The iterator gives the entries below the base but never the base itself, so the top
    // directory needs its own call.
    reportUndecodable(base, {});
    // Hidden brings in dot files, and System brings in broken links and special files such as
    // pipes, which would otherwise go unnoticed. FollowSymlinks is not set, so the walk does not
    // descend through links to folders.
    QDirIterator entries(base, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        const QString key = path.mid(prefix.size());
        const QFileInfo info = entries.fileInfo();
        // This must come before isDir() and isFile(), which look through a link at its target and
        // would take it for an ordinary folder or file.
        if (platform::isReparsePoint(path.toStdString())) {
            report(key, kReleaseEntryIsLink);
            continue;
        }
        if (info.isDir()) {
            const bool hasUndecodable = reportUndecodable(path, key);
            // A folder whose only entries have undecodable names looks empty to QDir, so without
            // the first condition it would be called empty as well.
            if (!hasUndecodable &&
                QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
                report(key, kEmptyFolder);
            const PathFault fault = relativePathFault(key);
            // The fault is that of the whole key, so a folder below a bad one inherits its
            // parent's fault and is skipped. This relies on the iterator giving a folder before
            // its contents. Excess length is left to the files below, whose keys are longer still.
            if (fault != PathFault::None && fault != PathFault::TooLong && !underBadFolder(key)) {
                report(key, pathFaultRule(key, fault));
                badFolders.append(key);
            }
            continue;
        }
        if (!info.isFile()) {
            report(key, kNotFileOrFolder);
            continue;
        }
        // The whole key is compared, so only the pair at the top is skipped; a file of the same
        // name in a subfolder, or one spelled in another case, goes on to the manifest rules.
        if (key == kReleaseManifestFileName || key == kReleaseSignatureFileName) continue;
        if (info.size() > kMaxEntryExpandedSize)
            report(key, kReleaseFileTooLarge.arg(info.size()).arg(kMaxEntryExpandedSize));
        // A file over the size limit is still recorded, so that the path rules, the file count and
        // the total take it into account.
        scan.files.insert(key, info.size());
        scan.totalBytes += info.size();
    }

    // The helper's own manifest rules over the list the manifest would hold (digests are not known yet;
    // a placeholder of the right form stands in, so no digest rule can fire).
    const QByteArray placeholder(64, '0');
    ManifestFileList fileList;
    for (auto file = scan.files.cbegin(); file != scan.files.cend(); ++file)
        fileList.emplace(file.key(), placeholder);
    const ReleaseManifest manifest = releaseManifestObject(identity, fileList);
    for (const ManifestFault &fault : releaseManifestFaults(manifest)) {
        if (fault.rule == ManifestRule::UnsafePath) {
            if (reported.contains(fault.key)) continue;
            // A file below a folder that is already told about is told only for its own name or length.
            if (underBadFolder(fault.key)) {
                const QString name = fault.key.section(u'/', -1);
                // With "d./f" the folder "d." has been told and "f" is fine by itself, so nothing
                // is added. With "d./a|b" the file's own name breaks a rule and is told for that
                // alone, without the folder's fault.
                if (const PathFault own = relativePathFault(name); own != PathFault::None)
                    report(fault.key, pathFaultRule(name, own));
                else if (fault.key.size() > kMaxRelativePathLength)
                    report(fault.key, pathFaultRule(fault.key, PathFault::TooLong));
                continue;
            }
        }
        report(fault.key, manifestFaultRule(fault));
    }

    if (scan.totalBytes > kMaxExpandedSize)
        problems.append({{}, kReleaseTotalTooLarge.arg(scan.totalBytes).arg(kMaxExpandedSize)});
    // The placeholder is as long as a real hex SHA-256, so the text measured here is as long as it
    // would be with the true digests.
    const qint64 manifestSize = releaseManifestText(manifest).size();
    if (manifestSize > kMaxManifestLength)
        problems.append({{}, kManifestTooLarge.arg(manifestSize).arg(kMaxManifestLength)});

    // Problems about the whole release have an empty file and so come first. A stable sort keeps
    // several problems of one file in the order they were found.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const ReleaseProblem &a, const ReleaseProblem &b) { return a.file < b.file; });
    return problems.isEmpty();
}

} // namespace updater
