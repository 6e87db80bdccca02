#pragma once
// Where one installation of the application keeps the things an update touches, as the application
// knows them: its install root, its per-user data folder and its update source.
//
//     P/<install root>                 "orvane.exe", "orvane-updater.exe" and the rest of the release
//     P/"Orvane更新恢复"/<token>/       one job directory per update (the helper's journal and trees)
//     <data folder>/"updates"           downloads (left out of the helper's data backup)
//
// The job directory's members are named by JobDirectory (job/job_directory.h) only.
//
// File-system steps of client/: every rename goes through platform::renameDurably (never replaces, flushes
// both parents, retries a passing hold on Windows such as a virus scanner's), every copy through
// platform::copyFileNoOverwrite, and whatever a later step relies on is flushed first (flushFilesToDisk,
// flushDirectory); records are saved with saveFileAtomically. Qt file calls remain allowed only where
// neither a hold nor a power loss can mislead a later step:
// - reading: QFile for reading, readFileLimited, QFileInfo queries, QDir::entryList (a failed read is
//   reported, nothing is changed);
// - making directories: QDir::mkdir/mkpath (no counterpart in the platform layer; where a later step relies
//   on the new name, the directory that holds it is flushed before that step);
// - writing the download's ".partial" through QFile (flushed before its durable rename to the final name);
// - removing: QFile::remove and QDir::removeRecursively, only of downloads and their validators (a lost
//   removal leaves a file the next clean-up or download removes again) and of trees already renamed durably into the trash, whose removal the
//   next clean-up finishes whatever part of it a kill or power loss undid.
// QDir::rename, QFile::rename and QFile::copy are not used.

#include <QJsonObject>
#include <QString>

namespace updater {

struct Installation {
    QString installRoot; // absolute, clean, "/" separators: the directory that holds "orvane.exe"
    QString dataFolder;  // absolute, "/" separators: "Quellbright" under LOCALAPPDATA
    QJsonObject source;  // the update source object, exactly as it goes into the job record
};

// "Quellbright" under the directory that LOCALAPPDATA names, clean with "/" separators; empty when the
// variable is not set.
QString defaultDataFolder();

// P/"Orvane更新恢复" beside the install root.
QString recoveryDirectory(const Installation &installation);

// The data folder's "updates" subtree, where downloads go.
QString updatesDirectory(const Installation &installation);

// True when the name is a token: 32 lower-case hex digits (the name of every job directory).
bool isJobToken(const QString &name);

} // namespace updater
