/*
 * Keeps a JSON record in the updates directory of releases that failed and of repeated failures to
 * deliver one, and judges from it whether an offer may be tried now. Entries are matched by
 * manifest hash, not version, so a release with another manifest is judged afresh. Each change
 * reads the whole record, alters it in memory and writes it back through save; nothing is cached,
 * so judgeOffer sees the last saved state. A failed release blocks its offer until allowRetry
 * removes it or newer failures push it out, while delivery failures just impose a growing wait.
 */
#include "client/failed_releases.h"

#include "base/failure.h"
#include "base/file_io.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <algorithm>
#include <array>

namespace updater {
namespace {

const QLatin1StringView kFormat{"orvane-update-policy-v1"};

namespace Key {
const QLatin1StringView Format{"format"};
const QLatin1StringView FailedReleases{"failedReleases"};
const QLatin1StringView Attempt{"attempt"};
const QLatin1StringView ManifestSha256{"manifestSha256"};
const QLatin1StringView Version{"version"};
const QLatin1StringView Message{"message"};
const QLatin1StringView FailedAt{"failedAt"};
const QLatin1StringView Stage{"stage"};
const QLatin1StringView Failures{"failures"};
const QLatin1StringView LastFailureAt{"lastFailureAt"};
} // namespace Key

// Indexed by the value of AttemptStage when writing and turned back into it by position when
// reading, so the order must follow the enum. Renaming an entry makes a saved attempt with the old
// name unreadable.
constexpr std::array<QLatin1StringView, 3> kStageNames{
    QLatin1StringView("download"), QLatin1StringView("staging"), QLatin1StringView("hand-over")};

QString timeText(const QDateTime &time) {
    // Qt::ISODate carries no fractions of a second, so a time read back can be up to a second
    // earlier than the one recorded.
    return time.toUTC().toString(Qt::ISODate);
}

QDateTime timeOf(const QJsonValue &value) {
    QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODate);
    // Keeps the clock reading and sets just the zone, so text without a zone mark counts as UTC,
    // not local time.
    time.setTimeZone(QTimeZone::utc());
    return time;
}

QJsonObject toJson(const UpdatePolicyRecord &record) {
    QJsonArray failed;
    for (const FailedRelease &release : record.failedReleases)
        failed.append(QJsonObject{{Key::ManifestSha256, QString::fromLatin1(release.manifestSha256)},
                                  {Key::Version, release.version},
                                  {Key::Message, release.message},
                                  {Key::FailedAt, timeText(release.failedAt)}});
    QJsonObject object{{Key::Format, kFormat}, {Key::FailedReleases, failed}};
    const AttemptFailures &attempt = record.attempt;
    // Without failures the key is left out; fromJson reads a missing key as zero failures, so both
    // forms mean the same.
    if (attempt.failures > 0)
        object.insert(Key::Attempt,
                      QJsonObject{{Key::ManifestSha256, QString::fromLatin1(attempt.manifestSha256)},
                                  {Key::Stage, kStageNames[std::size_t(attempt.stage)]},
                                  {Key::Failures, attempt.failures},
                                  {Key::LastFailureAt, timeText(attempt.lastFailureAt)},
                                  {Key::Message, attempt.message}});
    return object;
}

UpdatePolicyRecord fromJson(const QJsonObject &object) {
    UpdatePolicyRecord record;
    // Another format gives an empty record, the same result as text that is not a JSON object, so
    // no release is held back by it.
    if (object.value(Key::Format).toString() != kFormat) return record;
    for (const QJsonValue &value : object.value(Key::FailedReleases).toArray()) {
        const QJsonObject entry = value.toObject();
        FailedRelease release{entry.value(Key::ManifestSha256).toString().toLatin1(),
                              entry.value(Key::Version).toString(), entry.value(Key::Message).toString(),
                              timeOf(entry.value(Key::FailedAt))};
        // An entry without a hash could not be matched to an offer, so it is dropped while the
        // others are kept.
        if (!release.manifestSha256.isEmpty()) record.failedReleases.append(release);
    }
    const QJsonObject attempt = object.value(Key::Attempt).toObject();
    const auto stage =
        std::find(kStageNames.begin(), kStageNames.end(), attempt.value(Key::Stage).toString());
    const int failures = attempt.value(Key::Failures).toInt();
    // The attempt is taken whole or not at all: an unknown stage name has no enum value, and a
    // count without a hash belongs to no release.
    if (failures > 0 && stage != kStageNames.end() &&
        !attempt.value(Key::ManifestSha256).toString().isEmpty())
        record.attempt = {attempt.value(Key::ManifestSha256).toString().toLatin1(),
                          AttemptStage(stage - kStageNames.begin()), failures,
                          timeOf(attempt.value(Key::LastFailureAt)), attempt.value(Key::Message).toString()};
    return record;
}

bool save(const Installation &installation, const UpdatePolicyRecord &record, QString *message) {
    const QString path = updatePolicyPath(installation);
    // The updates directory may not exist yet when the first failure is recorded.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return fail(message, saveFailureMessage(path));
    return saveFileAtomically(path, QJsonDocument(toJson(record)).toJson(), message);
}

} // namespace

qint64 backOffSeconds(int failures) {
    if (failures <= 0) return 0;
    qint64 seconds = kFirstBackOffSeconds;
    // Doubles once per failure after the first: the third waits four times kFirstBackOffSeconds.
    // Stopping at the limit keeps a large count from overflowing, and the minimum below trims a
    // last doubling that went past it.
    for (int n = 1; n < failures && seconds < kLongestBackOffSeconds; ++n)
        seconds *= 2;
    return std::min(seconds, kLongestBackOffSeconds);
}

QString updatePolicyPath(const Installation &installation) {
    return updatesDirectory(installation) + QLatin1Char('/') + kUpdatePolicyFileName;
}

UpdatePolicyRecord readUpdatePolicy(const Installation &installation) {
    return fromJson(
        QJsonDocument::fromJson(readFileLimited(updatePolicyPath(installation), kRecordSizeCap)).object());
}

OfferJudgement judgeOffer(const Installation &installation, const QByteArray &manifestSha256,
                          const QDateTime &now) {
    const UpdatePolicyRecord record = readUpdatePolicy(installation);
    OfferJudgement judgement;
    for (const FailedRelease &release : record.failedReleases) {
        // Checked before the back-off, so a release that failed stays refused however long ago
        // that was.
        if (release.manifestSha256 == manifestSha256) {
            judgement.verdict = OfferVerdict::FailedBefore;
            judgement.failedRelease = release;
            return judgement;
        }
    }
    const AttemptFailures &attempt = record.attempt;
    if (attempt.failures > 0 && attempt.manifestSha256 == manifestSha256) {
        // The wait runs from the last failure, not the first. At retryAfter itself the offer is
        // free again, since the comparison below is strict.
        const QDateTime retryAfter = attempt.lastFailureAt.addSecs(backOffSeconds(attempt.failures));
        // A last failure in the future means the clock was set back: the wait counts from now instead.
        if (now < retryAfter && attempt.lastFailureAt <= now.addSecs(kLongestBackOffSeconds)) {
            judgement.verdict = OfferVerdict::BackingOff;
            judgement.attempt = attempt;
            judgement.retryAfter = retryAfter;
        }
    }
    return judgement;
}

bool recordFailedRelease(const Installation &installation, const FailedRelease &release, QString *message) {
    UpdatePolicyRecord record = readUpdatePolicy(installation);
    // Removing the old entry before appending keeps one per release and moves a repeated failure
    // to the newest place.
    record.failedReleases.removeIf(
        [&](const FailedRelease &known) { return known.manifestSha256 == release.manifestSha256; });
    record.failedReleases.append(release);
    // The oldest entries stand at the front and go first; a release dropped here is no longer
    // refused by judgeOffer.
    while (record.failedReleases.size() > kMaxFailedReleasesKept)
        record.failedReleases.removeFirst();
    // The release is now refused outright, so its count of delivery failures has no further use.
    // An attempt for another release stays.
    if (record.attempt.manifestSha256 == release.manifestSha256) record.attempt = {};
    return save(installation, record, message);
}

bool recordAttemptFailure(const Installation &installation, const QByteArray &manifestSha256,
                          AttemptStage stage, const QString &failureMessage, const QDateTime &now,
                          QString *message) {
    UpdatePolicyRecord record = readUpdatePolicy(installation);
    AttemptFailures &attempt = record.attempt;
    // Must be read before the assignment below, because attempt refers to the record being
    // overwritten. There is room for one release, so a failure of another starts again at 1 and
    // replaces the earlier count.
    const int earlier = attempt.manifestSha256 == manifestSha256 ? attempt.failures : 0;
    attempt = {manifestSha256, stage, earlier + 1, now.toUTC(), failureMessage};
    return save(installation, record, message);
}

bool clearAttemptFailures(const Installation &installation, QString *message) {
    UpdatePolicyRecord record = readUpdatePolicy(installation);
    // With nothing to clear, the file is neither written nor created.
    if (record.attempt.failures == 0) return true;
    record.attempt = {};
    return save(installation, record, message);
}

bool allowRetry(const Installation &installation, const QByteArray &manifestSha256, QString *message) {
    UpdatePolicyRecord record = readUpdatePolicy(installation);
    record.failedReleases.removeIf(
        [&](const FailedRelease &known) { return known.manifestSha256 == manifestSha256; });
    // The back-off has to go as well, or judgeOffer could still hold the release back after its
    // failed entry is removed.
    if (record.attempt.manifestSha256 == manifestSha256) record.attempt = {};
    return save(installation, record, message);
}

} // namespace updater
