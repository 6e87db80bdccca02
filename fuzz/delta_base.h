#pragma once
// The installed release every delta of the delta_raw target applies to: a few files signed with the test
// key, written the same way by the seed generator (which makes deltas from it) and by the target (which
// stages fuzzed deltas against it), so that a seed's "from" digest names the target's installed release.

#include <QByteArray>
#include <QMap>
#include <QString>

namespace updater::fuzz {

// The installed release's files, by path.
QMap<QString, QByteArray> deltaBaseFiles();

// Writes the installed release into directory (made if missing) and signs it; returns the SHA-256 of its
// "release-manifest.json" (the bytes are the same on every run). Aborts when it cannot.
QByteArray writeDeltaBase(const QString &directory);

} // namespace updater::fuzz
