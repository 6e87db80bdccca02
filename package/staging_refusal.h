#pragma once
// The one vocabulary of both ways of staging a release (a full package, package/package_staging.h; a
// delta, package/delta_staging.h): the rules by which either refuses, the sentence the player reads for
// each, and the recorder that keeps the first refusal in file order while entries are staged on several
// threads. A rule that both stagings judge has one name here and one sentence group; where the two files
// differ (a package's format sentence against a delta's), the group picks the sentence by what is staged.

#include <QString>

#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

namespace updater {

// Which rule refused. Several rules share one sentence for the player; the code tells them apart for
// callers, the publisher's English (publish/refusal_rules.h) and tests. Each group is marked with its
// sentence (package's / delta's where they differ).
enum class StagingRefusal {
    None,
    // kPackageMismatch / "增量包大小或 SHA-256 校验失败。": the downloaded file is not the offered one
    PackageUnreadable,
    PackageSizeMismatch,
    PackageDigestMismatch,
    // the sentence of verifyInstalledTree (a delta's base)
    InstalledTreeInvalid,
    // kInstalledNotDeltaBase
    InstalledNotBase,
    // kStagingUnavailable
    StagingExists,
    StagingNotCreated,
    StagingNotPlain,
    // kBadPackageFormat / "增量包格式错误。"
    BadMagic,
    // kStagingBadManifestLength
    ManifestLengthOutOfRange,
    // kStagingManifestMismatch
    ManifestPairCutShort, // the file ends inside the manifest or its signature
    ManifestDigestMismatch,
    ManifestNotVerified,
    // kStagingReleaseMismatch
    VersionMismatch,
    ChannelMismatch,
    BuildMismatch,
    // kBadPackagePathLength / kBadDeltaEntry
    PathLengthOutOfRange,
    // kBadPackageEntry / kBadDeltaEntry
    HeaderPastEndOfFile,
    PathNotUtf8,
    PathNotListed,
    PathUnsafe,
    PathRepeated,
    UnknownKind, // delta
    ExpandedSizeOutOfRange,
    StoredSizeOutOfRange, // a package entry's stored size, a delta entry's data size
    TotalAboveOffer,
    TakeNotInstalled, // delta
    BaseNotInstalled, // delta
    KeptNotInstalled, // delta: a file with no entry that the installed release does not hold as it is
    // kPackageTruncated / "增量包被截断。"
    StoredDataPastEndOfFile,
    LengthPrefixMismatch, // package
    // kPackageUnpackFailed / kDeltaRebuildFailed
    StreamDamaged,      // package
    StreamSizeMismatch, // package
    BytesAfterStream,   // package
    ChecksumMismatch,   // package
    SourceUnreadable,   // delta, as is every rule up to DiffInstructionInvalid
    BaseTooLarge,
    WindowTooLarge,
    FrameDamaged,
    FrameSizeMismatch,
    BytesAfterFrame,
    DiffInstructionInvalid,
    // kStagedFileCheckFailed + path
    ContentMismatch,
    // kStagingCountOrTotalMismatch
    BytesAfterLastEntry,
    TotalBelowOffer,
    // kCannotSave + path (base/file_io.h)
    SaveFailed,
};

// What is being staged, for the few groups whose sentence names it.
enum class StagedFrom { Package, Delta };

// The sentences of staging (those of a package's format and of a delta's sentences named here; a delta's
// other own sentences stay private to the table).
extern const QString kPackageMismatch;
extern const QString kStagingUnavailable;
extern const QString kBadPackageFormat;
extern const QString kStagingBadManifestLength;
extern const QString kStagingManifestMismatch;
extern const QString kStagingReleaseMismatch;
extern const QString kBadPackagePathLength;
extern const QString kBadPackageEntry;
extern const QString kPackageTruncated;
extern const QString kPackageUnpackFailed;
extern const QString kStagedFileCheckFailed; // followed by the path of the file
extern const QString kStagingCountOrTotalMismatch;
extern const QString kInstalledNotDeltaBase;
extern const QString kBadDeltaEntry;
extern const QString kDeltaRebuildFailed;

// The sentence the player reads for a refusal (empty for None). detail is the entry's path for
// ContentMismatch, the target for SaveFailed and verifyInstalledTree's sentence for InstalledTreeInvalid;
// the other rules ignore it.
QString stagingSentence(StagedFrom from, StagingRefusal rule, const QString &detail = {});

// Whether PackageReader judges the rule (from the bytes of the package and the file list alone, with
// TotalAboveOffer judged against whatever total its caller allows).
bool isPackageReaderRule(StagingRefusal rule);

// The refusal that staging the entries one by one, in file order, would have met first, while they are
// staged on several threads. Every check has a place in that order; a stager records a refusal with its
// place, skips work placed after a refusal already known (it could never be reported), and once every
// thread has ended, every check placed before the lowest refusal recorded has passed.
class FirstRefusal {
  public:
    // The places of a package's checks: the header of entry k (with the size and prefix of its stored
    // data) at 2k + 1, its unpacking, content check and save at 2k + 2. A delta judges every header
    // before any data, so its entries' data checks are placed by entry alone.
    static qint64 headerPlace(qsizetype entry) { return 2 * qint64(entry) + 1; }
    static qint64 dataPlace(qsizetype entry) { return 2 * qint64(entry) + 2; }

    // The detail is moved in, never shared: its text is then owned by the thread that made it until it
    // passes under the lock, and only the record releases it (Qt's reference counts, which live in a
    // library built without thread checking, are never touched from two threads).
    void record(qint64 place, StagingRefusal rule, QString detail = {}) {
        const std::lock_guard lock(mutex_);
        if (place >= place_.load()) return;
        place_.store(place);
        rule_ = rule;
        detail_ = std::move(detail);
    }

    // Whether a refusal placed before place is known: work placed there would never be reported.
    bool isBefore(qint64 place) const { return place_.load() < place; }

    // Once every thread has ended: the refusal (StagingRefusal::None when there is none) and its detail.
    StagingRefusal rule() const { return rule_; }
    const QString &detail() const { return detail_; }

  private:
    std::mutex mutex_;
    std::atomic<qint64> place_{std::numeric_limits<qint64>::max()};
    StagingRefusal rule_ = StagingRefusal::None;
    QString detail_;
};

} // namespace updater
