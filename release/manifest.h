#pragma once
// The signed release manifest: every release tree (installed, backed up or staged) carries at its root
// "release-manifest.json", a JSON object that names the release and lists each of its files with the
// SHA-256 of its content, and "release-manifest.sig", the raw 64-byte signature over it. This component
// proves the signature, checks that the document describes a compatible player release with a
// well-formed file list, and hands back the verified object. It never touches the disk.
//
// The file list is the "runtime" member: relative path (isSafeRelativePath) to 64 lower-case hexadecimal
// digits. The digit pattern's "$" also matches before one final line feed, so a value of 64 digits and a
// line feed passes here; it never equals a computed digest, so tree verification and staging refuse the
// file it names. It names "orvane.exe" and "orvane-updater.exe", holds 2 to 15,000 files, and no two paths
// are equal after case folding, none is the manifest pair itself, and none is a directory of another.

#include "release/path_rules.h"
#include "trust/trust_anchor.h"

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1StringView>
#include <QList>
#include <QString>

namespace updater {

// The verified top-level object of a manifest, with all its members; file-list keys exactly as stored.
using ReleaseManifest = QJsonObject;

inline constexpr QLatin1StringView kReleaseManifestFileName{"release-manifest.json"};
inline constexpr QLatin1StringView kReleaseSignatureFileName{"release-manifest.sig"};

// The application and the helper: every release lists both at its root; the helper starts and guards the
// application by this name, and the application copies the helper into a job by this one.
inline constexpr QLatin1StringView kApplicationFileName{"orvane.exe"};
inline constexpr QLatin1StringView kUpdaterFileName{"orvane-updater.exe"};
inline constexpr QLatin1StringView kReleaseFormat{"orvane-release-v1"};
inline constexpr QLatin1StringView kPlayerEdition{"player"};
inline constexpr qsizetype kMaxReleaseFiles = 15000;

// The sentences of a refused manifest.
extern const QString kReleaseSignatureInvalid; // the signature does not verify
extern const QString kNotPlayerRelease;        // the identity: format, edition, version, build or channel
extern const QString kInvalidFileList;         // an entry: path, digest, count or the two programs
extern const QString kFileDirectoryConflict;   // a listed file is a directory of another

// Verifies the signature over the manifest bytes, parses them and checks every rule; the first failure
// decides the message. When the signature fails, out is left as it was; once it has verified, out holds
// the parsed object (empty when the text is not a JSON object) whatever follows. Use out only after true.
// The signature is proven with the compiled-in keys for what the release is (trust/trust_anchor.h): only
// a caller that reads the release already installed passes ReleasePurpose::Installed.
[[nodiscard]] bool loadReleaseManifest(const QByteArray &manifest, const QByteArray &signature,
                                       ReleaseManifest &out, QString *message = nullptr,
                                       ReleasePurpose release = ReleasePurpose::New);

// The rules of loadReleaseManifest after the signature, on a parsed object: release identity, file
// entries, then file-versus-directory conflicts. The publisher runs them before it signs.
[[nodiscard]] bool checkReleaseManifest(const ReleaseManifest &manifest, QString *message = nullptr);

// The rules checkReleaseManifest applies, one value each, so that a caller who must tell its user which
// rule a manifest breaks (the publisher's tool) and the helper's own check cannot drift apart.
enum class ManifestRule {
    WrongFormat,        // "format" is not kReleaseFormat
    WrongEdition,       // "edition" is not kPlayerEdition
    FileCount,          // the list holds fewer than 2 or more than kMaxReleaseFiles files
    MissingProgram,     // "orvane.exe" or "orvane-updater.exe" (key) is not listed
    UnsafePath,         // key breaks a path rule (pathFault)
    CaseDuplicate,      // key equals other after case folding
    BadDigest,          // key's value is not 64 lower-case hex digits
    ManifestPairListed, // key names "release-manifest.json" or "release-manifest.sig"
    FileIsDirectory,    // key (a file) is a directory of other, after case folding
};

struct ManifestFault {
    ManifestRule rule;
    QString key;   // the file the rule is about, as stored; empty for the identity rules
    QString other; // the other file of a case duplicate or a file-versus-directory conflict
    PathFault pathFault = PathFault::None;
};

// Every rule the object breaks, in the order checkReleaseManifest meets them (identity, then each entry in
// key order, then conflicts), at most one fault per entry. A limit above 0 stops the search after that
// many faults; checkReleaseManifest asks for one and reports the first.
QList<ManifestFault> releaseManifestFaults(const ReleaseManifest &manifest, qsizetype limit = 0);

} // namespace updater
