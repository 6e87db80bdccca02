/*
 * Turns the refusal codes of the update checks into English sentences that say which rule was
 * broken. Each function but urlRule is a plain switch: a code goes in, a fixed template comes out,
 * filled where needed from the payload, the clock, the digests or a helper's message. Package and
 * delta staging share one switch, reached through two thin functions. urlRule takes no code; it
 * examines the address text itself, step by step, and reports the first rule it breaks. An empty
 * string means there is nothing to report.
 */
#include "publish/refusal_rules.h"

#include "base/file_io.h"

namespace updater {

namespace {

// The templates below carry numbered markers that the switches fill with QString::arg. Keep the
// markers and the arguments at the matching return in step: an argument with no marker left is
// dropped with a runtime warning, and a marker without an argument shows up literally.
const QString kOfferTooLargeRule = QStringLiteral("the envelope is larger than clients read (%1 bytes)");
// The expected value is typed into the sentence rather than filled in from a constant, so a change
// of format name must be made here too.
const QString kOfferFormatRule = QStringLiteral("the envelope's \"format\" is not \"orvane-update-envelope-v1\"");
const QString kOfferSignatureRule =
    QStringLiteral("the signature does not verify under the given key (signed with another key, or changed "
                   "after signing)");
// The marker has no quotes of its own because the callers pass the member name already quoted,
// such as "build" with its quotation marks.
const QString kOfferMemberRule = QStringLiteral("the payload's %1 is not what clients accept");
const QString kOfferStampRule = QStringLiteral("\"issuedAt\" or \"expiresAt\" is no ISO 8601 date and time");
const QString kOfferFutureRule =
    QStringLiteral("issued in the future: issued %1, the clock says %2 (more than %3 seconds ahead)");
const QString kOfferExpiredRule = QStringLiteral("expired: it expired %1, the clock says %2");
const QString kOfferBackwardsRule = QStringLiteral("expires (%1) before it is issued (%2)");
const QString kOfferLifetimeRule =
    QStringLiteral("valid too long: issued %1, expires %2; clients accept at most %3 days");
const QString kOfferUrlRule = QStringLiteral("the download address \"%1\" is not one the update source allows");
const QString kOfferDigestRule = QStringLiteral("\"sha256\" or \"manifestSha256\" is not 64 lower-case hex digits");
const QString kOfferNotesRule = QStringLiteral("the release notes are longer than clients accept");
// Only the upper end of the hour range is a marker; the percent range and the lower bound of 1 are
// fixed text.
const QString kOfferRolloutRule =
    QStringLiteral("\"rollout\" is not {\"percent\": 0 to 100}, alone or with both \"startsAt\" (ISO 8601) "
                   "and \"fullAfterHours\" (1 to %1)");

const QString kSourceSchemaRule = QStringLiteral("\"schema\" is not 1, or the text is no JSON object");
const QString kSourceChannelRule = QStringLiteral("\"channel\" is not \"stable-no-warmup\"");
const QString kSourceHostRule = QStringLiteral("an entry of \"allowedHosts\" is no well-formed host name");
const QString kSourceFeedMissingRule = QStringLiteral("no \"feedUrl\" is given");
// The 16 is written out, unlike the limits filled in through arg, so the sentence does not follow
// a changed limit by itself.
const QString kSourceTooManyHostsRule = QStringLiteral("\"allowedHosts\" lists more than 16 hosts");
const QString kSourceFeedRule =
    QStringLiteral("\"feedUrl\" is not https on port 443 at one of the \"allowedHosts\"");

const QString kStagePackageMismatch = QStringLiteral("the package file is not the one the offer names (%1)");
const QString kStageDirectory = QStringLiteral("the trial staging directory could not be made or used");
const QString kStageMagic = QStringLiteral("not an update package (its first bytes are not the package magic)");
const QString kStageManifestLength = QStringLiteral("the manifest length is out of range");
const QString kStageManifestCutShort =
    QStringLiteral("the file ends inside the manifest or its signature (the package is cut short)");
const QString kStageManifestDigest = QStringLiteral("its manifest is not the one the offer names");
const QString kStageManifestKey =
    QStringLiteral("its manifest signature does not verify under the given key (signed with another key, or "
                   "changed after signing), or the manifest breaks a rule");
const QString kStageIdentity = QStringLiteral("its release's %1 differs from the offer's");
// The argument is a clause about the entry, so the result reads, for example, "an entry's header
// is broken: its path is not UTF-8".
const QString kStageEntry = QStringLiteral("an entry's header is broken: %1");
const QString kStageTruncated = QStringLiteral("the package is truncated (an entry's data runs past its end)");
const QString kStagePrefix = QStringLiteral("an entry's length prefix differs from its unpacked size");
const QString kStageStream = QStringLiteral("an entry's compressed data does not unpack: %1");
const QString kStageContent = QStringLiteral("the unpacked \"%1\" is not the file the manifest lists");
// A bare marker passes its argument through unchanged: these refusals concern the package as a
// whole and need no common opening words.
const QString kStageCount = QStringLiteral("%1");
const QString kStageSave = QStringLiteral("a staged file could not be saved (%1)");

const QString kDeltaFileMismatch = QStringLiteral("the delta file is not the one the offer names (%1)");
const QString kDeltaInstalledInvalid =
    QStringLiteral("the release it applies to does not verify as an installed tree (%1)");
// Starts with a verb and has no subject, so it reads properly only after words that name the
// delta.
const QString kDeltaWrongBase = QStringLiteral(
    "applies to the release whose manifest has sha256 %1, but the release given has sha256 %2");
const QString kDeltaMagicRule = QStringLiteral("not a delta package (its first bytes are not the delta magic)");
const QString kDeltaTake = QStringLiteral("an entry takes or patches a file the release it applies to lacks");
const QString kDeltaKept =
    QStringLiteral("a listed file has no entry, and the release it applies to does not hold it as it is");
const QString kDeltaTruncated = QStringLiteral("the delta is truncated (an entry's data runs past its end)");
const QString kDeltaRebuild = QStringLiteral("a patched or full entry does not rebuild: %1");

const QString kTreeRoot = QStringLiteral("the directory is missing, not a directory, or on or below a link");
const QString kTreeManifest =
    QStringLiteral("its manifest pair is missing, unreadable, signed with another key, or breaks a rule");
const QString kTreeFile = QStringLiteral("the listed file \"%1\" is missing, below a link, or changed");

// This text must be returned as it is and never passed through arg, which would take the %20 for a
// place marker and replace it. Like the next few rules it lacks a subject, so it has to follow the
// name or text of the address.
const QString kUrlSpace = QStringLiteral("contains a literal space; write it as %20");
const QString kUrlInvalid = QStringLiteral("is not a valid address");
const QString kUrlScheme = QStringLiteral("must be https, not \"%1\"");
const QString kUrlUser = QStringLiteral("must not carry a user name or password");
const QString kUrlFragment = QStringLiteral("must not have a fragment (\"#...\")");
const QString kUrlPort = QStringLiteral("must use port 443 or none, not %1");
const QString kUrlHost = QStringLiteral("its host \"%1\" is not one of the update source's allowed hosts (%2)");

// A missing member and one that is not a JSON string both give an empty toString(), so an
// "issuedAt" written as a number is also shown as "(not given)". The text is quoted as it stands
// in the payload, not parsed or converted to UTC.
QString stamp(const QJsonObject &payload, const char *member) {
    const QString text = payload.value(QLatin1StringView(member)).toString();
    return text.isEmpty() ? QStringLiteral("(not given)") : text;
}

// Converting to UTC first makes the result end in Z and independent of the local zone: 14:30 at
// two hours ahead of UTC is shown as 12:30:00Z. Fractions of a second are dropped.
QString isoNow(const QDateTime &now) {
    return now.toUTC().toString(Qt::ISODate);
}

// The path after a fixed start of a sentence, or the sentence itself.
QString after(const QString &message, const QString &start) {
    // With the start "bad: ", the message "bad: a/b" gives "a/b", while "other" comes back whole.
    // The start must therefore match the helper's wording exactly, or the full sentence lands
    // where a path belongs.
    return message.startsWith(start) ? message.mid(start.size()) : message;
}

} // namespace

// The payload is read only for the time stamps and the download address, and the clock only for
// the future and expired cases. Pass the same clock reading the check used, or the sentence may
// show a time that does not fit the refusal.
QString offerRefusalRule(OfferRefusal refusal, const QJsonObject &payload, const QDateTime &now) {
    switch (refusal) {
    case OfferRefusal::None:
        return {};
    case OfferRefusal::EnvelopeTooLarge:
        return kOfferTooLargeRule.arg(kMaxEnvelopeSize);
    case OfferRefusal::FormatUnknown:
        return kOfferFormatRule;
    case OfferRefusal::SignatureInvalid:
        return kOfferSignatureRule;
    case OfferRefusal::ProductMismatch:
        return kOfferMemberRule.arg(QStringLiteral("\"product\""));
    case OfferRefusal::ChannelMismatch:
        return kOfferMemberRule.arg(QStringLiteral("\"channel\""));
    case OfferRefusal::PlatformMismatch:
        return kOfferMemberRule.arg(QStringLiteral("\"platform\""));
    case OfferRefusal::ProtocolUnsupported:
        return kOfferMemberRule.arg(QStringLiteral("\"protocol\""));
    case OfferRefusal::VersionInvalid:
        return kOfferMemberRule.arg(QStringLiteral("\"version\""));
    case OfferRefusal::BuildOutOfRange:
        return kOfferMemberRule.arg(QStringLiteral("\"build\""));
    case OfferRefusal::SizeOutOfRange:
        return kOfferMemberRule.arg(QStringLiteral("\"sizeBytes\""));
    case OfferRefusal::ExpandedSizeOutOfRange:
        return kOfferMemberRule.arg(QStringLiteral("\"expandedBytes\""));
    case OfferRefusal::StampUnreadable:
        return kOfferStampRule;
    case OfferRefusal::IssuedInTheFuture:
        // The two-text arg fills %1 and %2 in one pass, and the number then goes to the lowest
        // marker left, %3. The lifetime rule below is filled the same way.
        return kOfferFutureRule.arg(stamp(payload, "issuedAt"), isoNow(now)).arg(kAllowedClockSkewSeconds);
    case OfferRefusal::Expired:
        return kOfferExpiredRule.arg(stamp(payload, "expiresAt"), isoNow(now));
    case OfferRefusal::ExpiresBeforeIssued:
        // The expiry comes first here, the reverse of the lifetime rule, because this template
        // names it first.
        return kOfferBackwardsRule.arg(stamp(payload, "expiresAt"), stamp(payload, "issuedAt"));
    case OfferRefusal::LifetimeTooLong:
        return kOfferLifetimeRule.arg(stamp(payload, "issuedAt"), stamp(payload, "expiresAt"))
            .arg(kMaxOfferLifetimeDays);
    case OfferRefusal::DownloadUrlNotAllowed:
        return kOfferUrlRule.arg(payload.value(QLatin1StringView("downloadUrl")).toString());
    case OfferRefusal::DigestMalformed:
        return kOfferDigestRule;
    case OfferRefusal::ReleaseNotesTooLong:
        return kOfferNotesRule;
    case OfferRefusal::RolloutInvalid:
        return kOfferRolloutRule.arg(kMaxRolloutHours);
    case OfferRefusal::CriticalInvalid:
        return kOfferMemberRule.arg(QStringLiteral("\"critical\""));
    case OfferRefusal::MinimumVersionInvalid:
        return kOfferMemberRule.arg(QStringLiteral("\"minimumVersion\""));
    }
    // Reached only by a value that no case lists. Leaving out a default label lets compilers warn
    // when a new enumerator has no case; at run time such a value would give the same empty string
    // as None.
    return {};
}

// These sentences are all fixed text, so the code alone is enough and no details of the source are
// needed.
QString sourceRefusalRule(SourceRefusal refusal) {
    switch (refusal) {
    case SourceRefusal::None:
        return {};
    case SourceRefusal::SchemaUnknown:
        return kSourceSchemaRule;
    case SourceRefusal::ChannelMismatch:
        return kSourceChannelRule;
    case SourceRefusal::HostMalformed:
        return kSourceHostRule;
    case SourceRefusal::NotConfigured:
        return kSourceFeedMissingRule;
    case SourceRefusal::TooManyHosts:
        return kSourceTooManyHostsRule;
    case SourceRefusal::FeedNotAllowed:
        return kSourceFeedRule;
    }
    return {};
}

namespace {

// One rule for every staging refusal of either kind; the digests serve the wrong-base rule of a delta.
QString stagingRule(StagedFrom from, StagingRefusal refusal, const QString &helperMessage,
                    const QByteArray &fromManifestSha256, const QByteArray &installedManifestSha256) {
    // The kind changes the wording for a file mismatch, bad magic, an entry's stored size and
    // cut-off data. All other refusals read the same for both kinds.
    const bool delta = from == StagedFrom::Delta;
    // Both choices are file-level constants, so the reference stays valid and no string is copied.
    // The three mismatch cases add only the reason, as in "the delta file is not the one the offer
    // names (its size differs)".
    const QString &fileMismatch = delta ? kDeltaFileMismatch : kStagePackageMismatch;
    switch (refusal) {
    case StagingRefusal::None:
        return {};
    case StagingRefusal::PackageUnreadable:
        return fileMismatch.arg(QStringLiteral("it cannot be read"));
    case StagingRefusal::PackageSizeMismatch:
        return fileMismatch.arg(QStringLiteral("its size differs"));
    case StagingRefusal::PackageDigestMismatch:
        return fileMismatch.arg(QStringLiteral("its SHA-256 differs"));
    case StagingRefusal::InstalledTreeInvalid:
        // The helper's message goes in whole here, whereas the content and save cases below strip
        // its opening words. The remaining cases ignore it.
        return kDeltaInstalledInvalid.arg(helperMessage);
    case StagingRefusal::InstalledNotBase:
        // The digests are turned into text byte for byte, not hex-encoded, so callers must pass
        // them as hex text already. Their order matters: first the manifest the delta was made
        // for, then the one of the release given.
        return kDeltaWrongBase.arg(QString::fromLatin1(fromManifestSha256),
                                   QString::fromLatin1(installedManifestSha256));
    // Three different failures of the directory share one sentence, so the text alone does not
    // tell them apart.
    case StagingRefusal::StagingExists:
    case StagingRefusal::StagingNotCreated:
    case StagingRefusal::StagingNotPlain:
        return kStageDirectory;
    case StagingRefusal::BadMagic:
        return delta ? kDeltaMagicRule : kStageMagic;
    case StagingRefusal::ManifestLengthOutOfRange:
        return kStageManifestLength;
    case StagingRefusal::ManifestPairCutShort:
        return kStageManifestCutShort;
    case StagingRefusal::ManifestDigestMismatch:
        return kStageManifestDigest;
    case StagingRefusal::ManifestNotVerified:
        return kStageManifestKey;
    case StagingRefusal::VersionMismatch:
        return kStageIdentity.arg(QStringLiteral("version"));
    case StagingRefusal::ChannelMismatch:
        return kStageIdentity.arg(QStringLiteral("channel"));
    case StagingRefusal::BuildMismatch:
        return kStageIdentity.arg(QStringLiteral("build"));
    case StagingRefusal::PathLengthOutOfRange:
        return kStageEntry.arg(QStringLiteral("its path length is out of range"));
    case StagingRefusal::HeaderPastEndOfFile:
        return kStageEntry.arg(QStringLiteral("it runs past the end of the file"));
    case StagingRefusal::PathNotUtf8:
        return kStageEntry.arg(QStringLiteral("its path is not UTF-8"));
    case StagingRefusal::PathNotListed:
        return kStageEntry.arg(QStringLiteral("its path is not listed in the manifest"));
    case StagingRefusal::PathUnsafe:
        return kStageEntry.arg(QStringLiteral("its path breaks a path rule"));
    case StagingRefusal::PathRepeated:
        return kStageEntry.arg(QStringLiteral("its path comes twice"));
    case StagingRefusal::UnknownKind:
        return kStageEntry.arg(QStringLiteral("its kind is none of take, patch, full and diff"));
    case StagingRefusal::ExpandedSizeOutOfRange:
        return kStageEntry.arg(QStringLiteral("its unpacked size is out of range"));
    case StagingRefusal::StoredSizeOutOfRange:
        return kStageEntry.arg(delta ? QStringLiteral("its data size is out of range")
                                     : QStringLiteral("its stored size is out of range"));
    case StagingRefusal::TotalAboveOffer:
        return kStageEntry.arg(QStringLiteral("the entries unpack to more than the offer's \"expandedBytes\""));
    // A take entry and a patch entry both need an installed file to work from, and the shared
    // sentence covers either one lacking it.
    case StagingRefusal::TakeNotInstalled:
    case StagingRefusal::BaseNotInstalled:
        return kDeltaTake;
    case StagingRefusal::KeptNotInstalled:
        return kDeltaKept;
    case StagingRefusal::StoredDataPastEndOfFile:
        return delta ? kDeltaTruncated : kStageTruncated;
    case StagingRefusal::LengthPrefixMismatch:
        return kStagePrefix;
    case StagingRefusal::StreamDamaged:
        return kStageStream.arg(QStringLiteral("the zlib stream is damaged"));
    case StagingRefusal::StreamSizeMismatch:
        return kStageStream.arg(QStringLiteral("it unpacks to another size"));
    case StagingRefusal::BytesAfterStream:
        return kStageStream.arg(QStringLiteral("bytes follow the zlib stream"));
    case StagingRefusal::ChecksumMismatch:
        return kStageStream.arg(QStringLiteral("its checksum does not match"));
    case StagingRefusal::SourceUnreadable:
        return kDeltaRebuild.arg(QStringLiteral("the installed file it is made from cannot be read"));
    case StagingRefusal::BaseTooLarge:
        return kDeltaRebuild.arg(QStringLiteral("its base file is larger than a patch may use"));
    case StagingRefusal::WindowTooLarge:
        return kDeltaRebuild.arg(QStringLiteral("its frame asks for a larger window than clients allow"));
    case StagingRefusal::FrameDamaged:
        return kDeltaRebuild.arg(QStringLiteral("its data is damaged"));
    case StagingRefusal::FrameSizeMismatch:
        return kDeltaRebuild.arg(QStringLiteral("it rebuilds to another size"));
    case StagingRefusal::BytesAfterFrame:
        return kDeltaRebuild.arg(QStringLiteral("bytes follow its data"));
    case StagingRefusal::DiffInstructionInvalid:
        return kDeltaRebuild.arg(QStringLiteral("an instruction of its diff is invalid"));
    case StagingRefusal::ContentMismatch:
        // The start stripped here is the staged-file one; treeRefusalRule strips a different
        // constant. Swapping them would put the whole helper sentence inside the quotes.
        return kStageContent.arg(after(helperMessage, kStagedFileCheckFailed));
    case StagingRefusal::BytesAfterLastEntry:
        return kStageCount.arg(QStringLiteral("bytes follow the last entry"));
    case StagingRefusal::TotalBelowOffer:
        // The sentence names two causes because a left-out file also lowers the total: with three
        // files of 100 bytes and an offer of 300, two entries add up to only 200.
        return kStageCount.arg(
            QStringLiteral("the entries unpack to less than the offer's \"expandedBytes\", or a listed file has no entry"));
    case StagingRefusal::SaveFailed:
        return kStageSave.arg(after(helperMessage, kCannotSave));
    }
    return {};
}

} // namespace

// No digests are passed, so InstalledNotBase would be worded with blanks in their place. Refusals
// from staging a delta belong to deltaRefusalRule.
QString stagingRefusalRule(StagingRefusal refusal, const QString &helperMessage) {
    return stagingRule(StagedFrom::Package, refusal, helperMessage, {}, {});
}

QString deltaRefusalRule(StagingRefusal refusal, const QString &helperMessage,
                         const QByteArray &fromManifestSha256, const QByteArray &installedManifestSha256) {
    return stagingRule(StagedFrom::Delta, refusal, helperMessage, fromManifestSha256,
                       installedManifestSha256);
}

// The helper message matters only for the refusals about a single listed file; the root and
// manifest sentences do not use it.
QString treeRefusalRule(TreeRefusal refusal, const QString &helperMessage) {
    switch (refusal) {
    case TreeRefusal::None:
        return {};
    case TreeRefusal::RootNotPlain:
        return kTreeRoot;
    case TreeRefusal::ManifestRefused:
        return kTreeManifest;
    // One sentence serves all three, as it already lists missing, below a link and changed as
    // alternatives. The path comes from the helper message once its fixed start is removed.
    case TreeRefusal::NotPlainFile:
    case TreeRefusal::BelowLink:
    case TreeRefusal::ContentMismatch:
        return kTreeFile.arg(after(helperMessage, kFileCheckFailed));
    }
    return {};
}

QString urlRule(const QString &text, const QStringList &allowedHosts) {
    // This has to look at the raw text, because the tolerant parser below quietly encodes a space
    // as %20 and the parsed address would no longer show it.
    if (text.contains(u' ')) return kUrlSpace;
    // Read as the offer check reads the address it is given.
    const QUrl url(text, QUrl::TolerantMode);
    // Empty text ends here too, since an empty QUrl is not valid.
    if (!url.isValid()) return kUrlInvalid;
    if (url.scheme() != QLatin1StringView("https")) return kUrlScheme.arg(url.scheme());
    if (!url.userInfo().isEmpty()) return kUrlUser;
    if (!url.fragment().isEmpty()) return kUrlFragment;
    // port() gives -1 when the address names none, so both that and an explicit 443 pass, while
    // 8443 is refused and quoted.
    if (url.port() != -1 && url.port() != 443) return kUrlPort.arg(url.port());
    // Whatever isAllowedUrl turns down at this point is reported as a host problem. A further rule
    // added there needs its own check above this line, or its refusals will be given the wrong
    // reason.
    if (!isAllowedUrl(url, allowedHosts))
        return kUrlHost.arg(url.host(QUrl::FullyDecoded), allowedHosts.join(QStringLiteral(", ")));
    return {};
}

} // namespace updater
