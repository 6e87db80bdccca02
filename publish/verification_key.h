#pragma once
// The bridge to the checks that still trust the key compiled into the program (trust/public_key.h) instead
// of a trust anchor given to them: tree verification (release/tree_verification.h) and staging
// (package/package_staging.h, package/delta_staging.h). The tool chooses its anchor from each verb's
// options and passes it down as a value; only at a call into one of those checks does a LoaderTrust, made
// from that value, stand in for the compiled-in key, and only for the call's scope. orvane-publish defines
// its embedded key as the one a LoaderTrust holds (publish/chosen_public_key.cpp); test programs link the
// test key instead, and there only that key can be held. When those checks take an anchor, this goes.

#include "trust/trust_anchor.h"

#include <QByteArray>
#include <QByteArrayView>

namespace updater {

class LoaderTrust {
  public:
    // Makes the checks in this process trust anchor's key until destruction, then the key held before.
    explicit LoaderTrust(const TrustAnchor &anchor);
    ~LoaderTrust();
    LoaderTrust(const LoaderTrust &) = delete;
    LoaderTrust &operator=(const LoaderTrust &) = delete;

    // False when this program's embedded key is fixed and is another one: the checks would not trust it.
    [[nodiscard]] bool holds() const;

  private:
    QByteArray held_;
    QByteArray before_;
};

// Whether the checks could be made to trust anchor's key in this program (LoaderTrust::holds).
[[nodiscard]] bool loadersCanTrust(const TrustAnchor &anchor);

// The key a LoaderTrust holds, as 96 Base64 characters; empty outside one. Only the tool's definition of
// the embedded key reads it.
QByteArrayView chosenPublicKeyBase64();

} // namespace updater
