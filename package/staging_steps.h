#pragma once
// The steps that every way of staging a release shares (a full package, a delta): making the staging
// directory, checking the signed manifest's identity against the offer, and giving a proven file its
// mode and final name. Whoever stages a release takes these from here, so that the rules stay one.

#include "package/package_staging.h"
#include "release/manifest.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

class QTemporaryFile;

namespace updater {

struct UpdateOffer;

// Creates the staging directory, which must not exist, with its missing parents. The last component is
// made with a plain mkdir, which refuses an existing directory, so a directory that appears after the
// existence check is refused as well. StagingRefusal::None, StagingExists, StagingNotCreated or
// StagingNotPlain.
StagingRefusal createStagingDirectory(const QString &stagingDirectory);

// Makes the folders that will hold the release's files (paths relative to the staging directory), one
// after another, before the workers that write the files start: Qt's mkpath on Windows fails when another
// thread creates one of the missing parents at the same moment, and workers staging files side by side
// would. A folder that cannot be made is left to the save of its first file, which then fails at that
// file's place in the order of checks.
void makeReleaseFolders(const QString &stagingDirectory, const QStringList &filePaths);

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
