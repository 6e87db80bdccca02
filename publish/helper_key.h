#pragma once
// Which public key a built helper trusts, read from its bytes: the one compiled-in key stands there between
// fixed markers (trust/public_key_marker.h). A release whose helper trusts another key than the one that
// signs the next release can never be updated again, so the tool reads this before it signs a tree.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace updater {

// Which markers a key stands between: the trusted key's, or the predecessor's of a helper built for a key
// rotation (taken only for the release already installed).
enum class MarkedKey { Trusted, Predecessor };

// Every marked key in the file, in the order found: each the 96 Base64 characters between the markers
// that decode to a 72-byte blob. A helper built from this code base holds exactly one trusted key, and
// one predecessor or none. False (with the reason) only when the file cannot be read.
[[nodiscard]] bool findMarkedPublicKeys(const QString &path, QList<QByteArray> &keys, QString *message,
                                        MarkedKey which = MarkedKey::Trusted);

// The same of a content at hand (the helper's entry of a package, unpacked).
QList<QByteArray> markedPublicKeys(QByteArrayView content, MarkedKey which = MarkedKey::Trusted);

} // namespace updater
