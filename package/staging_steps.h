#pragma once
// The steps that every way of staging a release shares (a full package, a delta): making the staging
// directory, checking the signed manifest's identity against the offer, and giving a proven file its
// mode and final name. Whoever stages a release takes these from here, so that the rules stay one.

#include "package/package_staging.h"
#include "release/manifest.h"

#include <QByteArrayView>
#include <QString>

class QTemporaryFile;

namespace updater {

struct UpdateOffer;

// Creates the staging directory, which must not exist, with its missing parents. The last component is
// made with a plain mkdir, which refuses an existing directory, so a directory that appears after the
// existence check is refused as well. StagingRefusal::None, StagingExists, StagingNotCreated or
// StagingNotPlain.
StagingRefusal createStagingDirectory(const QString &stagingDirectory);

// Makes the folder that will hold the file at filePath, with its missing parents, and tells whether it is
// there. Workers staging files side by side call it at the same moment for folders they share, so a folder
// that another thread makes meanwhile counts as made (Qt's mkpath on Windows gives up when a parent it is
// about to make appears under it).
[[nodiscard]] bool makeFolderOf(const QString &filePath);

// Whether the verified manifest names the offered version and build on this build's channel:
// StagingRefusal::None, VersionMismatch, ChannelMismatch or BuildMismatch.
StagingRefusal checkReleaseIdentity(const ReleaseManifest &manifest, const UpdateOffer &offer);

// Whether content that starts with these bytes is a program on POSIX: an ELF image or a script with an
// interpreter line.
bool looksLikeProgram(QByteArrayView head);

// Gives a proven file the mode of a release file and its final name. The rename never replaces an
// existing file; it closes the file first and fails when the last buffered write does.
[[nodiscard]] bool commitStagedFile(QTemporaryFile &staged, const QString &target, bool program);

} // namespace updater
