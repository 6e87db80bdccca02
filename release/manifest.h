#pragma once
// The signed release manifest: every release tree (installed, backed up or staged) carries at its root
// "release-manifest.json", a JSON object that names the release and lists each of its files with the
// SHA-256 of its content, and "release-manifest.sig", the raw 64-byte signature over it. This component
// proves the signature, checks that the document describes a compatible player release with a
// well-formed file list, and hands back a VerifiedManifest: the one form in which a manifest that was
// proven travels. It never touches the disk. It is also the one owner of the manifest's member names:
// every other component reads the file list and the identity through it, never by member name.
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
#include <QtGlobal>

#include <map>

namespace updater {

// A manifest's top-level object, with all its members; file-list keys exactly as stored. Proven only when
// it came out of a VerifiedManifest: the publisher assembles and checks such objects before it signs.
using ReleaseManifest = QJsonObject;

// The order of the JSON reader's members: ascending Unicode code points. It differs from QString's own
// order (UTF-16 code units) where a character beyond U+FFFF meets one from U+E000 to U+FFFF.
struct ListedPathOrder {
    bool operator()(const QString &left, const QString &right) const;
};

// The file list: each listed path, exactly as stored, to its listed SHA-256 as stored (64 lower-case
// hexadecimal digits once verified, see above), in the JSON object's order. Every walk over the list goes
// in that order, and so it decides which failing file is reported first.
using ManifestFileList = std::map<QString, QByteArray, ListedPathOrder>;

// What a release manifest says about its release besides the file list: "version", "build" and "channel"
// (read by readReleaseIdentity, release/release_identity.h).
struct ReleaseIdentity {
    QString version;
    qint64 build = 0;
    QString channel;
};

class VerifiedManifest;

// Verifies the signature over the manifest bytes, parses them and checks every rule; the first failure
// decides the message. On success out holds the verified manifest; on failure out is left as it was, so
// that a refused document is never held as a verified one. The signature is proven under anchor for what
// the release is (trust/trust_anchor.h): only a caller that reads the release already installed passes
// ReleasePurpose::Installed.
[[nodiscard]] bool loadReleaseManifest(const TrustAnchor &anchor, ReleasePurpose release,
                                       const QByteArray &manifest, const QByteArray &signature,
                                       VerifiedManifest &out, QString *message = nullptr);

// A manifest whose signature verified and whose every rule held, with the bytes that were verified. Only
// loadReleaseManifest makes one; a default-constructed value is empty (no bytes, no files) and is what a
// caller holds before a load succeeds.
class VerifiedManifest {
  public:
    VerifiedManifest() = default;

    // "release-manifest.json" exactly as verified, and its 64-byte "release-manifest.sig".
    const QByteArray &bytes() const { return bytes_; }
    const QByteArray &signature() const { return signature_; }
    // SHA-256 of bytes(), 64 lower-case hexadecimal digits: the digest of exactly the verified bytes, so
    // that what identifies a release is never read from disk a second time.
    const QByteArray &sha256Hex() const { return sha256Hex_; }
    const ReleaseIdentity &identity() const { return identity_; }
    const ManifestFileList &files() const { return files_; }
    // The whole verified object, for a reader of members this component does not name.
    const ReleaseManifest &object() const { return object_; }

  private:
    friend bool loadReleaseManifest(const TrustAnchor &, ReleasePurpose, const QByteArray &,
                                    const QByteArray &, VerifiedManifest &, QString *);

    QByteArray bytes_;
    QByteArray signature_;
    QByteArray sha256Hex_;
    ReleaseIdentity identity_;
    ManifestFileList files_;
    ReleaseManifest object_;
};

inline constexpr QLatin1StringView kReleaseManifestFileName{"release-manifest.json"};
inline constexpr QLatin1StringView kReleaseSignatureFileName{"release-manifest.sig"};

// The application and the helper: every release lists both at its root; the helper starts and guards the
// application by this name, and the application copies the helper into a job by this one.
inline constexpr QLatin1StringView kApplicationFileName{"orvane.exe"};
inline constexpr QLatin1StringView kUpdaterFileName{"orvane-updater.exe"};
inline constexpr QLatin1StringView kReleaseFormat{"orvane-release-v1"};
inline constexpr QLatin1StringView kPlayerEdition{"player"};
inline constexpr qsizetype kMaxReleaseFiles = 15000;

// The sentences of a refused manifest (loadReleaseManifest, above).
extern const QString kReleaseSignatureInvalid; // the signature does not verify
extern const QString kNotPlayerRelease;        // the identity: format, edition, version, build or channel
extern const QString kInvalidFileList;         // an entry: path, digest, count or the two programs
extern const QString kFileDirectoryConflict;   // a listed file is a directory of another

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

// The file list of a manifest object, verified or not: the publisher reads its own unsigned text with it.
// A missing list, or one of another type, reads as empty; a value that is no JSON string as empty text.
ManifestFileList listedFiles(const ReleaseManifest &manifest);

// The manifest object of a release: "format" kReleaseFormat, "edition" kPlayerEdition, the identity's
// "version", "build" and "channel", and the file list. The one place a manifest object is assembled (the
// publisher and the tests' release trees both use it); the object is not checked.
ReleaseManifest releaseManifestObject(const ReleaseIdentity &identity, const ManifestFileList &files);

// The same object with its file list replaced by files, every other member kept: tests use it to sign
// manifests whose list the helper must refuse.
ReleaseManifest withListedFiles(ReleaseManifest manifest, const ManifestFileList &files);

} // namespace updater
