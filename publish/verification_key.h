#pragma once
// The bridge to checks that trusted the key compiled into the program (trust/public_key.h) instead of a
// trust anchor given to them. Tree verification and staging now take the tool's anchor as a value, so no
// check reads the key a LoaderTrust holds any more; what is left is loadersCanTrust, which in a test program
// (linked with the test key) still refuses any other key. orvane-publish defines its embedded key as the one
// a LoaderTrust holds (publish/chosen_public_key.cpp). Due to go, with that refusal.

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
