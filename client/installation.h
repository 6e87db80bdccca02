#pragma once
// Where one installation of the application keeps the things an update touches, as the application
// knows them: its install root, its per-user data folder and its update source.
//
//     P/<install root>                 "orvane.exe", "orvane-updater.exe" and the rest of the release
//     P/"Orvane更新恢复"/<token>/       one job directory per update (the helper's journal and trees)
//     <data folder>/"updates"           downloads (left out of the helper's data backup)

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
