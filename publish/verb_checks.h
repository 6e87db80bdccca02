#pragma once
// The checks several verbs of the publisher's tool run alike, each reporting every problem it finds into
// the verb's report: output paths, a manifest's rules and identity, the key the tree's helper trusts, a
// package as the publisher's reader and the offer's bounds see it, and a signed release directory before
// it is packed.

#include "publish/package_reader.h"
#include "publish/verb_report.h"
#include "release/manifest.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace updater {

// Sentences more than one verb gives: a package or delta whose manifest does not verify under --key
// (kOtherKey) or under the key given (kOtherGivenKey); an offer the client's check refuses (%1 the rule,
// kOfferRefused) or one just signed that does not pass it (%1 why, kOfferNotProven).
extern const QString kOtherKey;
extern const QString kOtherGivenKey;
extern const QString kOfferRefused;
extern const QString kOfferNotProven;

// The path as the file system names it: through links for what exists, cleaned for what does not yet.
QString resolvedPath(const QString &path);
// Whether path lies below directory, both resolved.
bool isInside(const QString &path, const QString &directory);

// A package or delta to be written at path: refused when the path exists (a published artefact must never
// change under the offers that already name its size and digest) or lies inside one of the directories
// it is made from.
void checkNewArtefact(const QString &path, const QStringList &directories, VerbReport &report);

// Writes a new file; never replaces one, not even one that appears meanwhile.
[[nodiscard]] bool writeNewFile(const QString &path, const QByteArray &bytes, QString *message);

// A manifest's identity as the helper and staging read it, with a problem (for where) for a "version" that
// is not text or a "build" that is not a number (which the reading would take as empty or 0).
ReleaseIdentity manifestIdentity(const ReleaseManifest &manifest, VerbReport &report, const QString &where);

// The helper's manifest rules and the identity rules, each problem naming its file.
void checkManifest(const ReleaseManifest &manifest, VerbReport &report, const QString &where);

// The key the tree's "orvane-updater.exe" trusts (96 Base64 characters); empty, with a problem, when it
// cannot be told. When it is not nextKey, players of the tree's release could not take the next one: a
// problem naming both keys. In a rotation (nextKey is not signingKey) the helper must also carry
// signingKey as its predecessor, or the next release could not install over this tree, signed with
// signingKey; predecessor is what it carries.
QByteArray checkHelperKey(const QString &directory, const QByteArray &nextKey, const QByteArray &signingKey,
                          VerbReport &report, QByteArray *predecessor = nullptr);

// The lines that name the key the helper trusts and, when it carries one, its predecessor key.
QString helperKeyLines(const QByteArray &key, const QByteArray &predecessor);

// The release's identity as --json members and as a text line.
QJsonObject identityJson(const ReleaseManifest &manifest);
// identityJson with the numbers an offer states of an artefact (package or delta) of the release.
QJsonObject artefactJson(const ReleaseManifest &manifest, qint64 sizeBytes, const QByteArray &sha256,
                         qint64 expandedBytes);
QString identityText(const ReleaseManifest &manifest);

// An artefact's size against what an offer may name, the problem naming where.
void checkOfferedSize(qint64 sizeBytes, const QString &where, VerbReport &report);

// The package's own checks that need no key: the reader's layout rules, the helper's manifest rules,
// identity and the offer's bounds. Problems name where.
bool checkPackage(const QString &path, const QString &where, VerbReport &report, PackageContents &contents);

// The files of the directory that its manifest does not list (the manifest pair aside): they would not
// ship, whatever the publisher meant. Problems name them after prefix.
void unlistedFiles(const QString &directory, const ReleaseManifest &manifest, const QString &prefix,
                   VerbReport &report);

// The manifest pair of a tree as stored, with a problem for each that is missing or malformed (names
// after prefix). True when both are there.
bool readManifestPair(const QString &directory, const QString &prefix, VerbReport &report,
                      QByteArray &manifestBytes, QByteArray &signature);

// The checks before packing a signed release directory: its manifest pair is there, the manifest keeps
// every rule, every file is listed, and every listed file is there within an entry's size, the total
// within an offer's. Problems name files below the directory, after prefix. True when none was found;
// manifest and total are filled.
bool checkSignedDirectory(const QString &directory, const QString &prefix, VerbReport &report,
                          ReleaseManifest &manifest, qint64 &total);

} // namespace updater
