#pragma once
// The publisher's release manifest: describes a release directory (every file with the SHA-256 of its
// content, plus the release's identity) and writes the signed pair "release-manifest.json" and
// "release-manifest.sig" into it, so that verifyInstalledTree accepts the directory under the key that
// signed it.

#include "publish/signing.h"
#include "release/manifest.h"

#include <QByteArray>
#include <QString>

namespace updater {

// What a manifest says about its release besides the file list.
struct ReleaseIdentity {
    QString version;
    qint64 build = 0;
    QString channel;
};

// Lists every regular file below directory, except the manifest pair at its root, with its digest, and
// sets "format" "orvane-release-v1", "edition" "player", "version", "build" and "channel". Refuses a
// directory that holds a link or anything but files and directories, a file name the helper would
// refuse, and a list that breaks a manifest rule (so nothing is signed that the helper would reject).
[[nodiscard]] bool buildReleaseManifest(const QString &directory, const ReleaseIdentity &identity,
                                        ReleaseManifest &manifest, QString *message = nullptr);

// The manifest as written to disk: indented by four spaces, keys in ascending order, UTF-8, a line feed
// after each line.
QByteArray releaseManifestText(const ReleaseManifest &manifest);

// Writes exactly these manifest bytes and their signature into directory, each replaced atomically. The
// bytes are not checked: tests use this to sign manifests the helper must refuse.
[[nodiscard]] bool writeSignedManifest(const QString &directory, const QByteArray &manifestText,
                                       const SigningKey &key, QString *message = nullptr);

// buildReleaseManifest, then writeSignedManifest of its text.
[[nodiscard]] bool publishReleaseManifest(const QString &directory, const ReleaseIdentity &identity,
                                          const SigningKey &key, QString *message = nullptr);

} // namespace updater
