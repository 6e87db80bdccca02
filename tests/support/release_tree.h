#pragma once
// Signed release trees for tests: a directory holding a release's files and "release-manifest.json" with
// "release-manifest.sig", signed with the test key, so that verifyInstalledTree accepts it in every test
// program. Build a valid tree, then change one thing (and re-sign where the test is not about the
// signature) to reach the rule a test is about:
//
//     const ReleaseManifest manifest = ReleaseTreeBuilder().version("1.3.0", 130).writeTo(root);
//     writeTreeFile(root, "lib/core.dll", "tampered");                  // a digest mismatch
//     editManifest(root, [](ReleaseManifest &m) { m["edition"] = "x"; }); // a rule, re-signed
//
// Failures to write are reported as test failures (ADD_FAILURE); the functions carry on.

#include "publish/manifest_builder.h"
#include "release/manifest.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <functional>

namespace updater::test {

// A release: its files (key to content) and its identity. By default the files are
//     orvane.exe, orvane-updater.exe, lib/core.dll, data/assets/pack.bin (64 KiB), readme.txt
// whose contents name the version (so two versions differ), version "1.2.0", build 120, channel
// releaseChannel.
class ReleaseTreeBuilder {
  public:
    ReleaseTreeBuilder();

    // Sets the identity; default files not replaced by file() follow the new version.
    ReleaseTreeBuilder &version(const QString &version, qint64 build);
    ReleaseTreeBuilder &channel(const QString &channel);
    // Adds or replaces one file.
    ReleaseTreeBuilder &file(const QString &key, const QByteArray &content);
    ReleaseTreeBuilder &withoutFile(const QString &key);
    // Leaves only orvane.exe and orvane-updater.exe (the smallest valid release).
    ReleaseTreeBuilder &onlyExecutables();

    ReleaseIdentity identity() const { return identity_; }
    // Every file with its content, the defaults filled in for the current version.
    QMap<QString, QByteArray> files() const;
    // The manifest that lists exactly files(), its text as written, and the text's test-key signature.
    ReleaseManifest manifest() const;
    QByteArray manifestText() const;
    QByteArray signature() const;

    // Creates directory (with parents), writes every file and the signed manifest pair; returns the
    // manifest. Files already in the directory stay, unlisted.
    ReleaseManifest writeTo(const QString &directory) const;

  private:
    ReleaseIdentity identity_;
    QMap<QString, QByteArray> files_; // explicit files
    QList<QString> removedDefaults_;  // defaults dropped with withoutFile
};

// Writes one file below a tree (directories created), leaving the manifest alone.
void writeTreeFile(const QString &root, const QString &key, const QByteArray &content);
QByteArray readTreeFile(const QString &root, const QString &key);

// The manifest object on disk, parsed without any check (empty when it does not parse).
ReleaseManifest readManifest(const QString &root);

// Replaces the manifest pair: these exact bytes, signed with the test key.
void resignManifestText(const QString &root, const QByteArray &text);
// Replaces the manifest pair with this object as the publisher writes it, signed with the test key.
void resignManifest(const QString &root, const ReleaseManifest &manifest);
// Reads the manifest, lets edit change it, writes it back signed with the test key.
void editManifest(const QString &root, const std::function<void(ReleaseManifest &)> &edit);
// The same for the file list only.
void editFileList(const QString &root, const std::function<void(ManifestFileList &)> &edit);

} // namespace updater::test
