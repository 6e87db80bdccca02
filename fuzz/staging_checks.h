#pragma once
// Stages package bytes the way the package targets need and checks the outcome against what staging
// promises: a refusal carries a sentence, leaves nothing outside the staging directory and no file under
// a final name that was not proven (every file there is listed with its digest; the manifest pair, which
// marks a tree complete, is absent); a success leaves the message alone and exactly the manifest's files
// plus the pair, a tree that verifyInstalledTree accepts.

#include "trust/offer.h"

#include <QByteArray>

namespace updater::fuzz {

// Writes the package into a fresh work directory below the scratch directory, stages it into a staging
// directory there (whose parent does not exist yet) and checks the outcome. True when staging succeeded.
bool stageAndCheck(const QByteArray &package, const UpdateOffer &offer);

} // namespace updater::fuzz
