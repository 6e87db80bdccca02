#pragma once
// A release is public: every file in it reaches every player. Before a tree is signed, each file is read
// for private-key material, so that a key left in the release folder is never signed and shipped. Only
// what is certainly key material counts; nothing else is guessed at:
// - a PEM private-key block ("-----BEGIN <...>PRIVATE KEY-----", the OpenSSH form included);
// - the signing key's own bytes: its key file as given, or its DER form, anywhere in a file;
// - a public-key file as `keygen` writes it (96 Base64 characters of a key blob, nothing else), which
//   shows that the folder of the key pair was copied into the release.

#include "publish/release_check.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace updater {

extern const QString kPrivateKeyBlock;
extern const QString kSigningKeyBytes;
extern const QString kPublicKeyFile;

// The secrets of the files (relative to directory), one problem per file that holds one, in the order
// given. signingKeyFile is the bytes of the key file that signs; signingKeyDer its DER form (either may be
// empty). A file that cannot be read is left to the checks that read it for its digest.
QList<ReleaseProblem> secretProblems(const QString &directory, const QStringList &files,
                                     const QByteArray &signingKeyFile, const QByteArray &signingKeyDer);

} // namespace updater
