#pragma once
// The publisher's English for every rule by which the client's own checks refuse something, chosen by the
// checks' refusal codes (never read out of the players' sentences): the offer check, the update source,
// package and delta staging, and tree verification. Each is one sentence without a final full stop.

#include "package/staging_refusal.h"
#include "release/tree_verification.h"
#include "trust/offer.h"
#include "trust/update_source.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace updater {

// The offer check's rule. payload is the envelope's payload as far as it can be read (for the stamps of
// an expired or future offer), now the clock's time the check used.
QString offerRefusalRule(OfferRefusal refusal, const QJsonObject &payload, const QDateTime &now);

// The update source's rule.
QString sourceRefusalRule(SourceRefusal refusal);

// A package's staging rule; helperMessage is the staging's sentence, from which only a file path that
// the rule names is taken (after the sentence's fixed start).
QString stagingRefusalRule(StagingRefusal refusal, const QString &helperMessage);

// A delta's staging rule. fromManifestSha256 is what the delta applies to, installedManifestSha256 that of
// the release it was staged against (both for the wrong-base rule).
QString deltaRefusalRule(StagingRefusal refusal, const QString &helperMessage,
                         const QByteArray &fromManifestSha256, const QByteArray &installedManifestSha256);

// Tree verification's rule for a tree as a whole (its root or its manifest pair).
QString treeRefusalRule(TreeRefusal refusal, const QString &helperMessage);

// The one rule a download address breaks, checked in the order a publisher fixes them; empty when the
// client accepts it. text is the address as given: a literal space is refused, though a tolerant reading
// would quietly turn it into "%20".
QString urlRule(const QString &text, const QStringList &allowedHosts);

} // namespace updater
