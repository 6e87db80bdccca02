/*
 * Turns a refusal rule into the sentence shown to the player, and tells whether the package reader
 * judges that rule. Both public functions go through factsOf, which maps a rule to a sentence
 * group and a flag, so the two answers come from one switch. stagingSentence then picks the text
 * from the group, from whether a package or a delta is being staged and, for a few groups, from
 * the caller's detail. Nothing here changes after the constants are initialised, and no call
 * depends on an earlier one.
 */
#include "package/staging_refusal.h"

#include "base/file_io.h"

namespace updater {

// A const at namespace scope is normally private to its source file. These are visible elsewhere
// because the included header declares them extern first, so a new shared sentence needs its
// declaration there too.
const QString kPackageMismatch = QStringLiteral("下载包大小或 SHA-256 校验失败。");
const QString kStagingUnavailable = QStringLiteral("更新暂存目录不可用。");
const QString kBadPackageFormat = QStringLiteral("更新包格式错误。");
const QString kStagingBadManifestLength = QStringLiteral("文件清单长度错误。");
const QString kStagingManifestMismatch = QStringLiteral("更新包与已签名清单不匹配。");
const QString kStagingReleaseMismatch = QStringLiteral("更新包版本或分支不匹配。");
const QString kBadPackagePathLength = QStringLiteral("包内路径长度错误。");
const QString kBadPackageEntry = QStringLiteral("包内路径或文件大小无效。");
const QString kPackageTruncated = QStringLiteral("更新包被截断或解压大小无效。");
const QString kPackageUnpackFailed = QStringLiteral("更新文件解压失败或大小超限。");
// Ends in a colon because the file's path is appended directly, with no separator added.
const QString kStagedFileCheckFailed = QStringLiteral("包内文件校验失败：");
const QString kStagingCountOrTotalMismatch = QStringLiteral("更新包文件数量或解压总量不匹配。");
const QString kBadDeltaEntry = QStringLiteral("增量包内路径、来源或文件大小无效。");
const QString kDeltaRebuildFailed = QStringLiteral("增量文件还原失败或大小超限。");
const QString kInstalledNotDeltaBase = QStringLiteral("已安装版本与增量包不匹配。");

namespace {

// These have no extern declaration and sit in the unnamed namespace, so other files get them only
// as results of stagingSentence.
const QString kDeltaMismatch = QStringLiteral("增量包大小或 SHA-256 校验失败。");
const QString kBadDeltaFormat = QStringLiteral("增量包格式错误。");
const QString kDeltaTruncated = QStringLiteral("增量包被截断。");

// The groups of rules that share a sentence.
enum class Group {
    None,
    FileMismatch,
    InstalledTree,
    NotBase,
    Directory,
    Format,
    ManifestLength,
    ManifestPair,
    Identity,
    PathLength,
    Entry,
    Truncated,
    Rebuild,
    Content,
    CountOrTotal,
    Save,
};

// The one table of the rules: each rule's sentence group and whether the package reader judges it.
struct RuleFacts {
    Group group;
    // Defaults to false, so an entry in factsOf that gives only a group, such as {Group::Content},
    // is not a package reader rule.
    bool packageReader = false;
};

// The switch has no default, which lets a compiler that checks enum switches warn when a new rule
// has no case. Cases are split by flag as well as by sentence, so one group can appear in two
// returns.
RuleFacts factsOf(StagingRefusal rule) {
    using R = StagingRefusal;
    switch (rule) {
    case R::None:
        return {Group::None};
    case R::PackageUnreadable:
    case R::PackageSizeMismatch:
    case R::PackageDigestMismatch:
        return {Group::FileMismatch};
    case R::InstalledTreeInvalid:
        return {Group::InstalledTree};
    case R::InstalledNotBase:
        return {Group::NotBase};
    case R::StagingExists:
    case R::StagingNotCreated:
    case R::StagingNotPlain:
        return {Group::Directory};
    case R::BadMagic:
        return {Group::Format, true};
    case R::ManifestLengthOutOfRange:
        return {Group::ManifestLength, true};
    case R::ManifestPairCutShort:
        return {Group::ManifestPair, true};
    // Shares its sentence with ManifestPairCutShort but not its flag, so merging the two cases
    // would change what isPackageReaderRule answers.
    case R::ManifestDigestMismatch:
    case R::ManifestNotVerified:
        return {Group::ManifestPair};
    case R::VersionMismatch:
    case R::ChannelMismatch:
    case R::BuildMismatch:
        return {Group::Identity};
    case R::PathLengthOutOfRange:
        return {Group::PathLength, true};
    case R::HeaderPastEndOfFile:
    case R::PathNotUtf8:
    case R::PathNotListed:
    case R::PathUnsafe:
    case R::PathRepeated:
    case R::ExpandedSizeOutOfRange:
    case R::StoredSizeOutOfRange:
    case R::TotalAboveOffer:
        return {Group::Entry, true};
    case R::UnknownKind:
    case R::TakeNotInstalled:
    case R::BaseNotInstalled:
    case R::KeptNotInstalled:
        return {Group::Entry};
    case R::StoredDataPastEndOfFile:
    case R::LengthPrefixMismatch:
        return {Group::Truncated, true};
    case R::StreamDamaged:
    case R::StreamSizeMismatch:
    case R::BytesAfterStream:
    case R::ChecksumMismatch:
    case R::SourceUnreadable:
    case R::BaseTooLarge:
    case R::WindowTooLarge:
    case R::FrameDamaged:
    case R::FrameSizeMismatch:
    case R::BytesAfterFrame:
    case R::DiffInstructionInvalid:
        return {Group::Rebuild};
    case R::ContentMismatch:
        return {Group::Content};
    case R::BytesAfterLastEntry:
        return {Group::CountOrTotal, true};
    case R::TotalBelowOffer:
        return {Group::CountOrTotal};
    case R::SaveFailed:
        return {Group::Save};
    }
    // Reached only by a value with no case above; it then reads like None, with an empty sentence
    // and a false flag.
    return {Group::None};
}

} // namespace

// The sentence follows from, not the rule's own origin. For example, PathLengthOutOfRange gives
// kBadPackagePathLength for a package but kBadDeltaEntry for a delta, the same text a delta gets
// for the Entry group. That is why PathLength and Entry stay separate groups.
QString stagingSentence(StagedFrom from, StagingRefusal rule, const QString &detail) {
    const bool delta = from == StagedFrom::Delta;
    switch (factsOf(rule).group) {
    case Group::None:
        return {};
    case Group::FileMismatch:
        return delta ? kDeltaMismatch : kPackageMismatch;
    case Group::InstalledTree:
        // The detail is the whole sentence here, so an empty detail gives an empty result, just as
        // None does.
        return detail;
    case Group::NotBase:
        return kInstalledNotDeltaBase;
    case Group::Directory:
        return kStagingUnavailable;
    case Group::Format:
        return delta ? kBadDeltaFormat : kBadPackageFormat;
    case Group::ManifestLength:
        return kStagingBadManifestLength;
    case Group::ManifestPair:
        return kStagingManifestMismatch;
    case Group::Identity:
        return kStagingReleaseMismatch;
    case Group::PathLength:
        return delta ? kBadDeltaEntry : kBadPackagePathLength;
    case Group::Entry:
        return delta ? kBadDeltaEntry : kBadPackageEntry;
    case Group::Truncated:
        return delta ? kDeltaTruncated : kPackageTruncated;
    case Group::Rebuild:
        return delta ? kDeltaRebuildFailed : kPackageUnpackFailed;
    case Group::Content:
        return kStagedFileCheckFailed + detail;
    case Group::CountOrTotal:
        return kStagingCountOrTotalMismatch;
    case Group::Save:
        return saveFailureMessage(detail);
    }
    return {};
}

// The sentence group cannot answer this: BytesAfterLastEntry gives true and TotalBelowOffer gives
// false, though both belong to CountOrTotal. None gives false.
bool isPackageReaderRule(StagingRefusal rule) {
    return factsOf(rule).packageReader;
}

} // namespace updater
