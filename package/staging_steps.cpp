#include "package/staging_steps.h"

#include "base/platform.h"
#include "base/release_channel.h"
#include "release/path_rules.h"
#include "trust/offer.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonValue>
#include <QTemporaryFile>

#include <cmath>

namespace updater {

namespace {

// "build" read as a number (0 when it is not one), truncated toward zero to a signed 64-bit integer.
// A value outside that range cannot equal any offered build, so it reads as 0 as well.
qint64 readBuild(const QJsonValue &value) {
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::fabs(number) >= 9223372036854775808.0) return 0;
    return static_cast<qint64>(number);
}

} // namespace

StagingRefusal createStagingDirectory(const QString &stagingDirectory) {
    const QFileInfo staging(QDir::cleanPath(stagingDirectory));
    if (staging.exists() || staging.isSymLink()) return StagingRefusal::StagingExists;
    if (!QDir().mkpath(staging.absolutePath()) || !QDir().mkdir(staging.filePath()))
        return StagingRefusal::StagingNotCreated;
    if (!isPlainDirectory(stagingDirectory)) return StagingRefusal::StagingNotPlain;
    return StagingRefusal::None;
}

StagingRefusal checkReleaseIdentity(const ReleaseManifest &manifest, const UpdateOffer &offer) {
    if (manifest.value(QLatin1StringView("version")).toString() != offer.version)
        return StagingRefusal::VersionMismatch;
    if (manifest.value(QLatin1StringView("channel")).toString() != releaseChannel)
        return StagingRefusal::ChannelMismatch;
    if (readBuild(manifest.value(QLatin1StringView("build"))) != offer.build)
        return StagingRefusal::BuildMismatch;
    return StagingRefusal::None;
}

bool looksLikeProgram(QByteArrayView head) {
    return head.startsWith(QByteArrayView("\x7f"
                                          "ELF")) ||
           head.startsWith(QByteArrayView("#!"));
}

bool commitStagedFile(QTemporaryFile &staged, const QString &target, bool program) {
    if (!platform::setReleaseFileMode(staged.handle(), program) || !staged.rename(target)) return false;
    staged.setAutoRemove(false); // it now carries the target's name
    return true;
}

} // namespace updater
