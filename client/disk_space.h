#pragma once
// The free-space checks before each step of an update that writes much, so that a full disk is refused
// up front with a sentence that says how much is needed and how much is free, instead of failing half-way
// (or leaving the helper to fail during the install):
//   - before a download: the bytes still to fetch, on the volume of the data folder's "updates";
//   - before staging: the release's unpacked size, on the volume of the recovery directory;
//   - before the hand-over: what the helper copies there, the data backup (the data folder without
//     "updates") and the carried-over files (those in the install root that the installed release does not
//     list), on the volume of the recovery directory, beside the staged release.
// Each asks for a margin on top (freeSpaceMargin), since other programs write too and the file system
// needs room for its own records. The volume is the one of the nearest existing ancestor of the path.
// Free space that cannot be learnt refuses nothing (the write itself still fails cleanly).

#include "client/installation.h"
#include "release/manifest.h"

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

namespace updater {

struct DownloadTarget;

// The sentences of a refusal; %1 is what is needed (the margin included), %2 what is free, each in MB
// (10^6 bytes, one decimal, the need rounded up and the free space down).
extern const QString kDownloadSpaceShort;
extern const QString kStagingSpaceShort;
extern const QString kHandOverSpaceShort;

inline constexpr qint64 kMinimumFreeSpaceMargin = 64 * 1024 * 1024;

enum class SpaceNeed { Download, Staging, HandOver };

// The margin asked on top of neededBytes: 5 % of it, at least kMinimumFreeSpaceMargin.
qint64 freeSpaceMargin(qint64 neededBytes);

// Bytes available to this user on the volume that holds path (or its nearest existing ancestor); -1 when
// unknown.
qint64 availableBytesAt(const QString &path);

// True when the volume of path has neededBytes plus the margin free. False with the sentence of what
// (naming both amounts) otherwise.
[[nodiscard]] bool checkFreeSpace(const QString &path, qint64 neededBytes, SpaceNeed what,
                                  QString *message = nullptr);

// The download check: the bytes of the target that its partial download (client/package_download.h) in
// updatesDirectory does not hold yet.
[[nodiscard]] bool checkDownloadSpace(const QString &updatesDirectory, const DownloadTarget &target,
                                      QString *message = nullptr);

// What the helper will copy at the hand-over: the size of the data folder without "updates", plus the
// files of the install root that its installed release manifest does not list.
qint64 handOverCopyBytes(const Installation &installation, const VerifiedManifest &installedManifest);

} // namespace updater
