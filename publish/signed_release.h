#pragma once
// A signed release directory as the publisher's writers read it: the manifest text and signature exactly
// as stored, and the manifest's file list, each listed path checked to be one an entry can carry. The
// signature is not checked here (the publisher may sign with a key this build does not embed).

#include "release/manifest.h"

#include <QByteArray>
#include <QString>

namespace updater {

struct SignedRelease {
    QByteArray manifestBytes;
    QByteArray signature;
    ManifestFileList fileList; // unverified: path to listed digest
};

// What both writers say of one listed file, each followed by its key.
extern const QString kListedFileUnreadable;     // it cannot be read whole
extern const QString kListedFileTooLarge;       // larger than a package entry allows
extern const QString kListedFileDigestMismatch; // its bytes differ from its SHA-256 in the manifest

// The manifest pair is missing or malformed; followed by the release directory.
extern const QString kBadManifestPair;

// False, with a sentence, when the manifest pair is missing or malformed or a listed path is unsafe or
// too long for an entry.
[[nodiscard]] bool readSignedRelease(const QString &directory, SignedRelease &release,
                                     QString *message = nullptr);

} // namespace updater
