#pragma once
// The publisher's side of the delta package (package/delta_format.h): from the signed directory of the
// release players have and the signed directory of the new release, writes the delta that turns the one
// into the other, and reports what the offer must state about it.
//
// A file the old release lists at the same path with the same SHA-256 is kept, with no entry. Each other
// file of the new manifest becomes the cheapest entry that reproduces it: a "take" when the old release
// lists a file with the same SHA-256 (wherever it lies); else, of the kinds that fit, the smallest
// of a full entry, a patch and a diff against the old file at the same path. Patches (at level 9, and 19
// too for files up to 4 MiB, the smaller kept) use zstd's
// "patch-from" mode: the old file is the frame's prefix, with long-distance matching, and a window just
// large enough to reach back over it (at most 2^kMaxDeltaWindowLog; a larger base gets no patch). Diffs
// match the new file against the old one through a suffix array (publish/binary_diff.h); one that takes
// longer than kDiffTimeBudget is given up and the file takes the smaller of the other two. A diff's
// difference stream is the smaller of zstd's and the modelled coding, within kModelledDifferenceBudget.

#include "package/delta_format.h"
#include "publish/progress.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace updater {

// What one changed file's diff may take, suffix sorting and matching together, before it is given up.
inline constexpr std::chrono::seconds kDiffTimeBudget{60};

// How many bytes of new files in all may have their diff's difference modelled (package/difference_model.h)
// rather than zstd's. The modelled coding is far smaller on code (about 0.57 of zstd -19 on a real 69 MB
// library) but decodes at about 15 MB/s against zstd's 1.5 GB/s, and staging a delta must stay within
// about 1.5 times copying the installed tree: 4 MiB is about 0.3 s on one core. Files get it in the new
// manifest's order while the sum of their sizes (which bounds their differences) stays within the budget.
inline constexpr qint64 kModelledDifferenceBudget = 4 << 20;

// Why a file that is not taken got its kind: each candidate's data size (-1: not tried), and a reason.
struct DeltaChoice {
    QString path;
    DeltaEntryKind kind = DeltaEntryKind::Full;
    qint64 fullSize = -1;
    qint64 patchSize = -1;
    qint64 diffSize = -1;
    QString why;
};

// "take", "patch", "full" or "diff".
QString deltaKindName(DeltaEntryKind kind);

struct DeltaSummary {
    QByteArray fromManifestSha256; // the old release's "release-manifest.json"
    qint64 sizeBytes = 0;
    QByteArray sha256;
    qint64 expandedBytes = 0; // the new release's total size
    qint64 kept = 0; // unchanged at the same path: no entry
    qint64 takes = 0;
    qint64 patches = 0;
    qint64 fullEntries = 0;
    qint64 diffs = 0;
    QList<DeltaChoice> choices; // every entry that is not a take, in entry order
};

// Writes the delta atomically to deltaPath. Neither manifest's signature is checked here. False, with a
// sentence, when either manifest pair is missing or malformed, a listed path is unsafe, a new file is
// missing, too large, changes while it is read or differs from its listed digest, the delta would be larger
// than an offer may name, or it cannot be saved; the target is then unchanged.
//
// With a kind (Patch or Diff) in onlyKind, every changed file with a usable old file at its path gets that
// kind whatever its size (seeds for the fuzz target, comparisons of the kinds); a diff past its time
// budget still falls back.
// With a coding in onlyCoding, every diff's difference has that coding, whatever its size or the budget.
struct DeltaWriterOptions {
    std::optional<DeltaEntryKind> onlyKind;
    std::optional<DifferenceCoding> onlyCoding;
    qint64 modelledDifferenceBudget = kModelledDifferenceBudget;
};
[[nodiscard]] bool writeDelta(const QString &oldDirectory, const QString &newDirectory,
                              const QString &deltaPath, DeltaSummary &summary,
                              const ProgressCallback &progress = {}, QString *message = nullptr,
                              const DeltaWriterOptions &options = {});

} // namespace updater
