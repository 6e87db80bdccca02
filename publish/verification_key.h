#pragma once
// The helper's checks (tree verification, staging, the offer check) trust the one key compiled into the
// program (trust/public_key.h). The publisher's tool runs those very checks for the publisher's own key:
// its program defines the embedded key as the one chosen here at run time (publish/chosen_public_key.cpp,
// linked into orvane-publish only). Test programs link the test key instead, and there only that key can
// be chosen.

#include <QByteArray>
#include <QByteArrayView>

namespace updater {

// Makes the helper's checks in this process trust the key (96 Base64 characters of the 72-byte blob).
// False when this program's embedded key is fixed and is another one.
[[nodiscard]] bool trustForVerification(const QByteArray &publicKeyBase64);

// The key last chosen; empty before any choice. Only the tool's definition of the embedded key reads it.
QByteArrayView chosenPublicKeyBase64();

} // namespace updater
