#pragma once
// The publisher's preflight of a release: before anything is hashed, signed or packed, the whole release
// directory and the identity it is to be signed with are checked against the rules the helper and
// staging apply (path rules, manifest rules, the version grammar, the one channel, the package format's
// size limits and the offer's bounds), using their own code. Every problem is collected, each naming the
// file it is about and the rule it breaks in plain English, so that one run shows everything to fix.
//
// The sentences are the publisher's (English); the helper's user sentences are not shown here.

#include "release/manifest.h"
#include "release/release_identity.h"

#include <QList>
#include <QMap>
#include <QString>

namespace updater {

// One thing the publisher must fix: the file or folder it is about (relative to the release directory,
// empty for the release as a whole) and the rule, as one English sentence without a final full stop.
struct ReleaseProblem {
    QString file;
    QString rule;

    bool operator==(const ReleaseProblem &) const = default;
};

// Rules a release may break. %1 is the name at fault (kReservedName) or the other file (kCaseDuplicate).
extern const QString kReleaseDirectoryUnusable; // missing, not a directory, or below a link
extern const QString kReleaseEntryIsLink;
extern const QString kEmptyFolder;
extern const QString kReservedName;
extern const QString kMissingProgram; // about "orvane.exe" or "orvane-updater.exe"
extern const QString kCaseDuplicate;
extern const QString kNameNotUtf8;
extern const QString kReleaseFileTooLarge;  // %1 its size in bytes, %2 the limit in bytes
extern const QString kReleaseTotalTooLarge; // %1 the release's bytes, %2 the limit
extern const QString kPathTooLong;          // %1 the path's UTF-16 units, %2 the limit
extern const QString kNameEndsInDot;        // %1 the name
extern const QString kNameEndsInSpace;      // %1 the name
extern const QString kNameForbidden;        // %1 the name, %2 the character, quoted or as U+XXXX

// The problem as one line: "<file>: <rule>", or the rule alone.
QString problemLine(const ReleaseProblem &problem);

// The rule a path breaks, in English, naming the component at fault; empty for a safe path.
QString pathFaultRule(const QString &path, PathFault fault);

// The rule a manifest fault breaks, in English (the file it is about is the fault's key).
QString manifestFaultRule(const ManifestFault &fault);

// Version grammar, build range and channel, each as the helper and the offer check judge them.
QList<ReleaseProblem> identityProblems(const ReleaseIdentity &identity);

// A release directory as found on disk: every regular file (key as the helper will see it, to its size).
struct ReleaseScan {
    QMap<QString, qint64> files;
    qint64 totalBytes = 0;
    QList<ReleaseProblem> problems; // sorted by file
};

// Walks the directory (links are never followed) and checks everything that can be known without reading
// a file: the directory itself is plain, no links, nothing but files and folders, no empty folder, names
// valid UTF-8 and safe paths, no two names equal after case folding, no file that is also a folder, the
// two programs present, the number of files, each file's size and the total against the package and
// offer limits, and the size of the manifest that would list them. The manifest pair at the top is left
// out (it is what signing writes). The identity only sizes the manifest here; identityProblems judges it.
// True when nothing is wrong.
bool scanReleaseTree(const QString &directory, const ReleaseIdentity &identity, ReleaseScan &scan);

} // namespace updater
