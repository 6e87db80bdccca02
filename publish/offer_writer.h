#pragma once
// The publisher's side of the signed update offer: the release a package states, the payload object that
// describes it, the feed envelope that carries it with its signature, and the Base64 "offer" text of a job
// record. The publishing tool and the tests make offers only through these functions, so both produce
// exactly what the helper's verifyOffer (trust/offer.h) reads. Beside them, the proofs the tool runs before
// an offer goes out: the client's offer check, and trial stagings of a package or a delta with the client's
// staging code, each with its refusal in English.
//
// Nothing that only builds or signs checks the release description against the helper's rules: tests sign
// offers that break them on purpose.

#include "package/delta_offer.h"
#include "publish/package_reader.h"
#include "publish/signing.h"
#include "release/release_identity.h"
#include "trust/offer.h"
#include "trust/trust_anchor.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace updater {

// What a publisher states about one release.
struct OfferRelease {
    QString version;
    qint64 build = 0;
    qint64 sizeBytes = 0;     // exact size of the package file
    qint64 expandedBytes = 0; // total size of the package's unpacked content
    QString downloadUrl;
    QStringList mirrorUrls;   // the "mirrorUrls" member, left out when empty
    QByteArray sha256;         // 64 lower-case hex digits of the package file's SHA-256
    QByteArray manifestSha256; // 64 lower-case hex digits of the new "release-manifest.json"
    QDateTime issuedAt;
    QDateTime expiresAt;
    QString releaseNotes;     // left out of the payload when empty
    QList<DeltaOffer> deltas; // the "deltas" member, left out when empty
    OfferRollout rollout;     // the "rollout" member, left out when not staged
    bool critical = false;    // "critical": true, left out when false
    QString minimumVersion;   // left out when empty
};

// The release a package (or a delta: its release) states by its own numbers: version, build, sizes and
// digests. For a delta the size and digest are the delta's.
template <typename Contents> OfferRelease releaseOfPackage(const Contents &contents) {
    OfferRelease release;
    const ReleaseIdentity identity = readReleaseIdentity(contents.manifest);
    release.version = identity.version;
    release.build = identity.build;
    release.sizeBytes = contents.sizeBytes;
    release.expandedBytes = contents.expandedBytes;
    release.sha256 = contents.sha256;
    release.manifestSha256 = contents.manifestSha256;
    return release;
}

// The offer a client holds, after verifyOffer, for what release states: what staging reads of it.
UpdateOffer heldOffer(const OfferRelease &release);

// The offer a package implies by its own numbers (heldOffer of releaseOfPackage).
template <typename Contents> UpdateOffer offerOfPackage(const Contents &contents) {
    return heldOffer(releaseOfPackage(contents));
}

// The "rollout" member of a staged share: "percent", and "startsAt" (UTC, to the second, designator Z)
// with "fullAfterHours" when the share grows.
QJsonObject rolloutJson(const OfferRollout &rollout);

// The payload object: the fixed members (product, channel, platform, protocol) and the release's own.
// Stamps are written in UTC with the designator Z, to the second.
QJsonObject offerPayload(const OfferRelease &release);

// The payload object as the bytes that are encoded and signed: compact JSON, UTF-8.
QByteArray offerPayloadBytes(const QJsonObject &payload);

// The compact envelope around these payload bytes and this raw signature, as given (nothing is signed
// here; tests use it to wrap signatures of other forms).
QByteArray offerEnvelope(const QByteArray &payloadBytes, const QByteArray &signature);

// Signs the payload bytes as a feed (release prefix, feed prefix, payload) and wraps them in an envelope.
[[nodiscard]] bool signOfferPayload(const QByteArray &payloadBytes, const SigningKey &key,
                                    QByteArray &envelope, QString *message = nullptr);

// The same for a payload object, serialised by offerPayloadBytes.
[[nodiscard]] bool signOffer(const QJsonObject &payload, const SigningKey &key, QByteArray &envelope,
                             QString *message = nullptr);

// The job record's "offer" text: the envelope in standard Base64 with padding.
QString offerRecordText(const QByteArray &envelope);

// Now, to the second, so that the stamp written in the payload is the instant it stands for.
QDateTime offerIssueTime();

// A trial staging refused: %1 the refusal in English.
extern const QString kStagingRefused;

// The client's whole offer check under anchor, at the real clock; when it refuses, rule says why in
// English (publish/refusal_rules.h).
[[nodiscard]] bool checkOffer(const TrustAnchor &anchor, const QByteArray &envelope,
                              const QStringList &allowedHosts, UpdateOffer &offer, QString *rule);

// Signs the payload with key and runs the client's whole check on the very bytes that go out, under that
// key and with allowedHosts; verified is what a client makes of it. message says why when either fails.
[[nodiscard]] bool signCheckedOffer(const QJsonObject &payload, const SigningKey &key,
                                    const QStringList &allowedHosts, QByteArray &envelope, UpdateOffer &verified,
                                    QString *message);

// Stages the package into a temporary directory with the client's staging code under anchor, against
// offer, verifies the staged tree, then removes it. filesStaged, when given, is the staged tree's file
// count; message (kStagingRefused) says in English why it failed.
[[nodiscard]] bool stagePackageOnTrial(const TrustAnchor &anchor, const QString &packagePath,
                                       const UpdateOffer &offer, qint64 *filesStaged, QString *message);

// The same for a delta, against base, the release it applies to, as a client that has it stages it.
[[nodiscard]] bool stageDeltaOnTrial(const TrustAnchor &anchor, const QString &deltaPath, const QString &base,
                                     const UpdateOffer &offer, const DeltaOffer &delta, qint64 *filesStaged,
                                     QString *message);

} // namespace updater
