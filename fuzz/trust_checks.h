#pragma once
// The meaning of an accepted update source, URL and offer, read from the rules one check at a time, for
// the targets that drive loadUpdateSource, isAllowedUrl and verifyOffer.

#include "trust/offer.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace updater::fuzz {

// 1 to 251 characters, the first a lower-case ASCII letter or digit, the rest letters, digits, dots or
// hyphens, no two dots in a row.
bool isHostName(const QString &host);

// Aborts unless the URL is what the URL rule allows: valid, https, no user information, no fragment,
// port absent or 443, fully decoded host (lower-cased) on the list.
void requireAllowedUrlMeaning(const QUrl &url, const QStringList &hosts);

// Runs verifyOffer on the envelope against the fixed clock (fuzzNow) and the hosts the seeds download
// from, and checks the outcome: a refusal carries a sentence and leaves the offer as it was; an
// acceptance leaves the message alone and yields exactly what the rules allow. Returns the offer on
// acceptance and the message on refusal.
struct OfferOutcome {
    bool accepted = false;
    UpdateOffer offer;
    QString message;
};
OfferOutcome verifyOfferChecked(const QByteArray &envelope);

} // namespace updater::fuzz
