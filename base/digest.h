#pragma once
// SHA-256 of bytes in memory, through the platform's hash (every digest in the helper goes there).

#include <QByteArray>

namespace updater {

// The 32-byte digest.
QByteArray sha256(QByteArrayView bytes);

// The digest as 64 lower-case hexadecimal digits.
QByteArray sha256Hex(QByteArrayView bytes);

} // namespace updater
