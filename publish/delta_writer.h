#pragma once
// The publisher's side of the delta package (package/delta_format.h): from the signed directory of the
// release players have and the signed directory of the new release, writes the delta that turns the one
// into the other, and reports what the offer must state about it.
//
// Each file of the new manifest becomes the cheapest entry that reproduces it: a "take" when the old
// release lists a file with the same SHA-256 (wherever it lies), else a patch against the old file at the
// same path when that is smaller than compressing the file on its own, else a full entry. Patches use
// zstd's "patch-from" mode: the old file is the frame's prefix, with long-distance matching, and a window
// just large enough to reach back over it (at most 2^kMaxDeltaWindowLog; a larger base gets no patch).

#include "publish/progress.h"

#include <QByteArray>
#include <QString>

namespace updater {

struct DeltaSummary {
    QByteArray fromManifestSha256; // the old release's "release-manifest.json"
    qint64 sizeBytes = 0;
    QByteArray sha256;
    qint64 expandedBytes = 0; // the new release's total size
    qint64 takes = 0;
    qint64 patches = 0;
    qint64 fullEntries = 0;
};

// Writes the delta atomically to deltaPath. Neither manifest's signature is checked here. False, with a
// sentence, when either manifest pair is missing or malformed, a listed path is unsafe, a new file is
// missing, too large, changes while it is read or differs from its listed digest, the delta would be larger
// than an offer may name, or it cannot be saved; the target is then unchanged.
[[nodiscard]] bool writeDelta(const QString &oldDirectory, const QString &newDirectory,
                              const QString &deltaPath, DeltaSummary &summary,
                              const ProgressCallback &progress = {}, QString *message = nullptr);

} // namespace updater
