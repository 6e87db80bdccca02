/*
 * Derives the paths of an installation's data, downloads and recovery folders by string work
 * alone, creating nothing on disk, and checks job directory names.
 */
#include "client/installation.h"

#include "job/job_directory.h"
#include "job/update_job.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace updater {

QString defaultDataFolder() {
    const QString localAppData = qEnvironmentVariable("LOCALAPPDATA");
    // Without this return the result would be "/Quellbright", a folder at the drive's root.
    if (localAppData.isEmpty()) return {};
    return QDir::cleanPath(QDir::fromNativeSeparators(localAppData) + QLatin1String("/Quellbright"));
}

QString recoveryDirectory(const Installation &installation) {
    return JobDirectory::recoveryDirectoryBeside(installation.installRoot);
}

QString updatesDirectory(const Installation &installation) {
    return installation.dataFolder + QLatin1String("/updates");
}

bool isJobToken(const QString &name) {
    // Unlike "$", "\z" refuses a trailing newline.
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{32}\\z"));
    return pattern.match(name).hasMatch();
}

} // namespace updater
