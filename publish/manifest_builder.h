#pragma once
// The publisher's release manifest: describes a release directory (every file with the SHA-256 of its
// content, plus the release's identity) and writes the signed pair "release-manifest.json" and
// "release-manifest.sig" into it, so that verifyInstalledTree accepts the directory under the key that
// signed it.

#include "publish/progress.h"
#include "publish/release_check.h"
#include "publish/signing.h"
#include "release/manifest.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace updater {

// Checks the whole directory first (scanReleaseTree) and, only when nothing is wrong, hashes every file
// into the manifest. False with every problem found; then manifest is unchanged. The identity is written
// as given: the tool judges it with identityProblems, and tests sign identities the helper must refuse.
[[nodiscard]] bool buildReleaseManifest(const QString &directory, const ReleaseIdentity &identity,
                                        ReleaseManifest &manifest, QList<ReleaseProblem> &problems,
                                        const ProgressCallback &progress = {});

// The same, with the problems joined into one message, one line each.
[[nodiscard]] bool buildReleaseManifest(const QString &directory, const ReleaseIdentity &identity,
                                        ReleaseManifest &manifest, QString *message = nullptr);

// The manifest as written to disk: indented by four spaces, keys in ascending order, UTF-8, a line feed
// after each line.
QByteArray releaseManifestText(const ReleaseManifest &manifest);

// Writes exactly these manifest bytes and their signature into directory, each replaced atomically. The
// bytes are not checked: tests use this to sign manifests the helper must refuse. A kill between the two
// saves leaves a pair whose signature does not verify, which every reader refuses.
[[nodiscard]] bool writeSignedManifest(const QString &directory, const QByteArray &manifestText,
                                       const SigningKey &key, QString *message = nullptr);

// buildReleaseManifest, then writeSignedManifest of its text.
[[nodiscard]] bool publishReleaseManifest(const QString &directory, const ReleaseIdentity &identity,
                                          const SigningKey &key, QString *message = nullptr);

} // namespace updater
