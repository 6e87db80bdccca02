#pragma once
// Stages a new release from a delta package (package/delta_format.h) and the installed release it was
// made against. The installed tree is verified first and must be the release the delta names; then every
// file of the new manifest is produced into a temporary file beside its target (copied from an installed
// file, patched from one, or unpacked), hashed as it is written, and takes its final name only once it
// matches the new signed manifest. Every header is judged (paths, kinds, sizes against the fixed limits and
// the offered total, sources against the installed manifest) before any entry's data is read. Once every
// file is in place and on disk, the manifest pair is written last, as full staging does; the result is the
// same tree stagePackage makes from the full package.
//
// Unlike stagePackage, a failed run removes the staging directory it made, so the caller can stage the
// full package into the same place at once. The installed tree is only read.
//
// Memory: each worker holds fixed buffers and a decoder whose window is at most 2^kMaxFullWindowLog;
// patches are applied one at a time, each holding its base file and at most 2^kMaxDeltaWindowLog of
// window (never more than the file it makes), so the peak stays within about 512 MiB plus the workers'
// buffers whatever the delta holds.

#include "package/delta_offer.h"

#include <QString>

namespace updater {

struct UpdateOffer;

// A full entry's frame may ask for at most this window (8 MiB), so that unpacking on every worker at once
// stays small.
inline constexpr int kMaxFullWindowLog = 23;

// Sentences only a delta's staging gives (besides those quoted below); the others are a package's staging
// sentences (package/package_staging.h) or verifyInstalledTree's.
extern const QString kInstalledNotDeltaBase;
extern const QString kBadDeltaEntry;
extern const QString kDeltaRebuildFailed;

// Which rule refused a delta; several share one sentence for the user.
enum class DeltaRefusal {
    None,
    // "增量包大小或 SHA-256 校验失败。"
    DeltaUnreadable,
    DeltaSizeMismatch,
    DeltaDigestMismatch,
    // the sentence of verifyInstalledTree
    InstalledTreeInvalid,
    // kInstalledNotDeltaBase
    InstalledNotBase,
    // kStagingUnavailable
    StagingUnavailable,
    // "增量包格式错误。"
    BadMagic,
    // kStagingBadManifestLength
    ManifestLengthOutOfRange,
    // kStagingManifestMismatch
    ManifestDigestMismatch,
    ManifestNotVerified,
    // kStagingReleaseMismatch
    ReleaseMismatch,
    // kBadDeltaEntry
    PathLengthOutOfRange,
    HeaderPastEndOfFile,
    PathNotUtf8,
    PathNotListed,
    PathUnsafe,
    PathRepeated,
    UnknownKind,
    ExpandedSizeOutOfRange,
    DataSizeOutOfRange,
    TotalAboveOffer,
    TakeNotInstalled,
    BaseNotInstalled,
    // "增量包被截断。"
    DataPastEndOfFile,
    // kDeltaRebuildFailed
    SourceUnreadable,
    BaseTooLarge,
    WindowTooLarge,
    FrameDamaged,
    FrameSizeMismatch,
    BytesAfterFrame,
    // kStagedFileCheckFailed + path
    ContentMismatch,
    // kStagingCountOrTotalMismatch
    BytesAfterLastEntry,
    TotalBelowOffer,
    // kCannotSave + path
    SaveFailed,
};

// Uses the offer's version, build and manifestSha256 and the delta offer's sizes and digests. The
// staging directory must not exist; on failure nothing of this run is left there. refusal, when given,
// names the rule that refused (DeltaRefusal::None on success).
[[nodiscard]] bool stageDelta(const QString &deltaPath, const QString &installRoot,
                              const QString &stagingDirectory, const UpdateOffer &offer,
                              const DeltaOffer &delta, DeltaRefusal *refusal, QString *message = nullptr);

} // namespace updater
