#pragma once
// What the application remembers about earlier attempts, so that a release that failed is not tried again
// by itself and repeated failures do not turn into a loop that fills the disk.
//
// The record is "<data folder>/updates/update-policy.json", saved atomically (the "updates" subtree is
// left out of the helper's data backup, so a rollback that restores the data never takes it back). It
// holds:
//   - failed releases: each release that the helper installed, started and rolled back, by the SHA-256 of
//     its "release-manifest.json", with its version, the helper's sentence and the time (UTC). At most
//     kMaxFailedReleasesKept, the newest. An offer of such a release is "failed before" (never delivered)
//     until the application asks for it explicitly (allowRetry) or a release with another manifest is
//     offered (which is simply not in the list);
//   - the attempt: consecutive failures of downloading, staging or handing over one offered release (by
//     its manifest digest). The schedule: after n consecutive failures the next attempt waits
//         backOffSeconds(n) = min(15 min * 2^(n - 1), 24 h)
//     from the last one: 15 min, 30 min, 1 h, 2 h, 4 h, 8 h, 16 h, then 24 h for ever. An offer of
//     another release starts the count again; a confirmed update (reported at the next start) and
//     allowRetry end it. A delivered job does not: its hand-over may still fail, which is learnt at the
//     next start and counted then, so that a hand-over that keeps failing backs off too. A cancelled
//     download is no failure.
//
// A record that cannot be read is taken as empty: the worst it costs is one more attempt.
//
// The time of every decision is the caller's clock (UTC), so the schedule can be checked.

#include "client/installation.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace updater {

inline constexpr QLatin1StringView kUpdatePolicyFileName{"update-policy.json"};
inline constexpr qsizetype kMaxFailedReleasesKept = 16;
inline constexpr qint64 kFirstBackOffSeconds = 15 * 60;
inline constexpr qint64 kLongestBackOffSeconds = 24 * 60 * 60;

// Which step of an attempt failed.
enum class AttemptStage { Download, Staging, HandOver };

struct FailedRelease {
    QByteArray manifestSha256; // 64 lower-case hex digits
    QString version;
    QString message;    // the helper's sentence (or the client's, when the helper gave none)
    QDateTime failedAt; // UTC
};

struct AttemptFailures {
    QByteArray manifestSha256;                   // the release attempted; empty when no failure is counted
    AttemptStage stage = AttemptStage::Download; // of the last failure
    int failures = 0;                            // consecutive
    QDateTime lastFailureAt;                     // UTC
    QString message;                             // the last failure's sentence
};

struct UpdatePolicyRecord {
    QList<FailedRelease> failedReleases; // oldest first
    AttemptFailures attempt;
};

enum class OfferVerdict {
    Deliver,      // nothing stands against an attempt now
    FailedBefore, // the release was installed and rolled back before: only an explicit retry delivers it
    BackingOff,   // the last attempts of this release failed: not before retryAfter
};

struct OfferJudgement {
    OfferVerdict verdict = OfferVerdict::Deliver;
    FailedRelease failedRelease; // FailedBefore: the record of its failure
    AttemptFailures attempt;     // BackingOff: the failures counted
    QDateTime retryAfter;        // BackingOff: the earliest time of the next attempt (UTC)
};

// The back-off after this many consecutive failures (0 for none), see above.
qint64 backOffSeconds(int failures);

QString updatePolicyPath(const Installation &installation);

// The record as saved; empty when there is none or it cannot be read.
UpdatePolicyRecord readUpdatePolicy(const Installation &installation);

// What stands against delivering the release with this manifest digest at now.
OfferJudgement judgeOffer(const Installation &installation, const QByteArray &manifestSha256,
                          const QDateTime &now);

// Adds (or renews) the release's failure record and ends its attempt count: a failed release is not
// backed off but refused.
[[nodiscard]] bool recordFailedRelease(const Installation &installation, const FailedRelease &release,
                                       QString *message = nullptr);

// Counts one failure of an attempt at the release with this manifest digest.
[[nodiscard]] bool recordAttemptFailure(const Installation &installation, const QByteArray &manifestSha256,
                                        AttemptStage stage, const QString &failureMessage,
                                        const QDateTime &now, QString *message = nullptr);

// Ends the count of failed attempts (an update succeeded).
[[nodiscard]] bool clearAttemptFailures(const Installation &installation, QString *message = nullptr);

// The application asks explicitly for this release: its failure record and its attempt count go, so the
// next deliverUpdate of it proceeds.
[[nodiscard]] bool allowRetry(const Installation &installation, const QByteArray &manifestSha256,
                              QString *message = nullptr);

} // namespace updater
