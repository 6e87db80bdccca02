#pragma once
// The publisher's side of the signed update offer: the payload object that describes one release, the
// feed envelope that carries it with its signature, and the Base64 "offer" text of a job record. The
// publishing tool and the tests make offers only through these functions, so both produce exactly what
// the helper's verifyOffer (trust/offer.h) reads.
//
// Nothing here checks the release description against the helper's rules: tests sign offers that break
// them on purpose.

#include "package/delta_offer.h"
#include "publish/signing.h"
#include "trust/offer.h"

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

} // namespace updater
