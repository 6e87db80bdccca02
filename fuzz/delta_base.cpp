/*
 * Writes a small release from contents held in memory, then signs it in place and returns its
 * manifest's digest. The files must be on disk before the manifest is published for their
 * directory. Any failure ends the process through violated(), so a returned digest belongs to a
 * release that was written in full.
 */
#include "fuzz/delta_base.h"

#include "base/digest.h"
#include "base/release_channel.h"
#include "fuzz/fuzz_support.h"
#include "publish/manifest_builder.h"
#include "release/manifest.h"

#include <QDir>
#include <QFile>

namespace updater::fuzz {

// Repeated text makes the data files larger and compressible: levels.dat is 6 × 200 = 1200 bytes,
// core.dll 11 × 300 = 3300.
QMap<QString, QByteArray> deltaBaseFiles() {
    return {{QStringLiteral("orvane.exe"), "MZ application 1.4.1"},
            {QStringLiteral("orvane-updater.exe"), "MZ helper 1.4.1"},
            {QStringLiteral("data/levels.dat"), QByteArray("level ").repeated(200)},
            {QStringLiteral("data/old-place.bin"), QByteArray("moved file ").repeated(40)},
            {QStringLiteral("lib/core.dll"), QByteArray("core 1.4.1 ").repeated(300)}};
}

QByteArray writeDeltaBase(const QString &directory) {
    const QMap<QString, QByteArray> files = deltaBaseFiles();
    for (auto file = files.begin(); file != files.end(); ++file) {
        const QString path = directory + u'/' + file.key();
        // Dropping the last section leaves the parent: "data/levels.dat" needs directory/data,
        // while "orvane.exe" needs only directory.
        QDir().mkpath(path.section(u'/', 0, -2));
        QFile out(path);
        // A short write counts as a failure too.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(file.value()) != file.value().size())
            violated("the installed release cannot be written", path);
    }
    QString message;
    if (!publishReleaseManifest(directory, {QStringLiteral("1.4.1"), 1401, QString(releaseChannel)},
                                testKey(), &message))
        violated("the installed release cannot be signed", message);
    return fileSha256Hex(directory + u'/' + kReleaseManifestFileName);
}

} // namespace updater::fuzz
