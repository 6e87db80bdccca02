#pragma once
// A stable, private place for this installation in a staged rollout. The installation id is 16 bytes
// from the system's secure random source, kept as 32 lower-case hex digits in
// "<data folder>/updates/installation-id" (the "updates" subtree stays out of the helper's data backup, so
// a rollback never brings back another id). It is made once, on first need, saved atomically, and never
// leaves the machine: only the bucket derived from it is used, and only here.
//
// The bucket of a release is a number in [0, kRolloutScale): the first eight bytes of
// SHA-256(id ":" manifest digest), big-endian, modulo kRolloutScale. The release's manifest digest is the
// salt, so who goes first differs from release to release (no player is always among the first to meet
// a bad release), while one release keeps each installation's bucket however often its offer is re-signed
// with another share: raising the share only adds installations, lowering it only removes ones that have
// not taken it yet.

#include "client/installation.h"
#include "trust/offer.h"

#include <QByteArray>
#include <QDateTime>
#include <QLatin1StringView>
#include <QString>

namespace updater {

inline constexpr QLatin1StringView kInstallationIdFileName{"installation-id"};

QString installationIdPath(const Installation &installation);

// The saved id, or a new one saved now when there is none or it is not 32 lower-case hex digits. After a
// save the file is read back, so that two processes making one at once end up using the same. False (id
// untouched) only when no id can be kept: a bucket from an id that is not kept would move at every run.
[[nodiscard]] bool readOrCreateInstallationId(const Installation &installation, QByteArray &id,
                                              QString *message = nullptr);

// The bucket of this id for the release with this manifest digest, as above.
int rolloutBucket(const QByteArray &installationId, const QByteArray &manifestSha256);

struct RolloutJudgement {
    bool withheld = false;     // the installation is outside the share now
    int share = kRolloutScale; // the offer's share now, in [0, kRolloutScale]
    int bucket = -1;           // this installation's bucket; -1 when the share needed none (0 or all)
};

// Whether this installation may take the offer at now. A share of none or all needs no id; otherwise an id
// that cannot be kept withholds the offer (the conservative answer: a halted or small share must not
// reach an installation by chance).
RolloutJudgement judgeRollout(const Installation &installation, const UpdateOffer &offer,
                              const QDateTime &now);

} // namespace updater
