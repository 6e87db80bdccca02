#pragma once
// A signed release directory as the publisher's writers read it: the manifest text and signature exactly
// as stored, and the manifest's file list, each listed path checked to be one an entry can carry. The
// signature is not checked here (the publisher may sign with a key this build does not embed).

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace updater {

struct SignedRelease {
    QByteArray manifestBytes;
    QByteArray signature;
    QJsonObject fileList; // "runtime": path to digest
};

// False, with a sentence, when the manifest pair is missing or malformed or a listed path is unsafe or
// too long for an entry.
[[nodiscard]] bool readSignedRelease(const QString &directory, SignedRelease &release,
                                     QString *message = nullptr);

} // namespace updater
