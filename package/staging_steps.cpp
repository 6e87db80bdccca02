/*
 * Puts release files in place on disk in small steps that end at the first failure and report it
 * as a refusal value or false. Nothing is kept between calls, so the state that counts is the file
 * system itself, which is asked again wherever another thread may have changed it.
 */
#include "package/staging_steps.h"

#include "base/file_io.h"
#include "base/platform.h"
#include "release/path_rules.h"
#include "release/release_identity.h"
#include "trust/offer.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

namespace updater {

StagingRefusal createStagingDirectory(const QString &stagingDirectory) {
    // Without cleanPath, a trailing slash would make absolutePath name the staging directory
    // itself: mkpath would then create it and the mkdir after it would fail.
    const QFileInfo staging(QDir::cleanPath(stagingDirectory));
    if (pathExists(staging.filePath())) return StagingRefusal::StagingExists;
    if (!QDir().mkpath(staging.absolutePath()) || !QDir().mkdir(staging.filePath()))
        return StagingRefusal::StagingNotCreated;
    if (!isPlainDirectory(stagingDirectory)) return StagingRefusal::StagingNotPlain;
    return StagingRefusal::None;
}

bool makeFolderOf(const QString &filePath) {
    const QString folder = QFileInfo(filePath).path();
    if (QFileInfo(folder).isDir()) return true;
    // With only /r there, /r/saves/slot1/one.sav makes saves first, then slot1.
    return makeFolderOf(folder) && (QDir().mkdir(folder) || QFileInfo(folder).isDir());
}

StagingRefusal checkReleaseIdentity(const ReleaseManifest &manifest, const UpdateOffer &offer) {
    switch (offerMismatch(readReleaseIdentity(manifest), offer)) {
    case OfferMismatch::None:
        break;
    case OfferMismatch::Version:
        return StagingRefusal::VersionMismatch;
    case OfferMismatch::Channel:
        return StagingRefusal::ChannelMismatch;
    case OfferMismatch::Build:
        return StagingRefusal::BuildMismatch;
    }
    return StagingRefusal::None;
}

bool looksLikeProgram(QByteArrayView head) {
    // The literal is split because a hex escape also takes the hex digits after it, and E is one.
    return head.startsWith(QByteArrayView("\x7f"
                                          "ELF")) ||
           head.startsWith(QByteArrayView("#!"));
}

bool commitStagedFile(QTemporaryFile &staged, const QString &target, bool program) {
    // The mode goes on through the open handle before the rename, so the final name never shows a
    // file with another mode.
    if (!platform::setReleaseFileMode(staged.handle(), program) || !staged.rename(target)) return false;
    staged.setAutoRemove(false); // it now carries the target's name
    return true;
}

} // namespace updater
