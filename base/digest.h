#pragma once
// SHA-256 of bytes in memory and of files, through the platform's hash (every digest in the helper goes
// there).

#include <QByteArray>
#include <QString>

namespace updater {

// The 32-byte digest.
QByteArray sha256(QByteArrayView bytes);

// The digest as 64 lower-case hexadecimal digits.
QByteArray sha256Hex(QByteArrayView bytes);

// Large enough that a read costs little next to hashing, small enough to stay in the processor's cache.
inline constexpr qint64 kFileDigestBlockSize = 256 * 1024;

// SHA-256 of the file's whole content as 64 lower-case hexadecimal digits, or empty when the file cannot
// be opened or read to its end. The file is streamed in blocks; it is never held in memory whole.
QByteArray fileSha256Hex(const QString &path);

// The same, read through the caller's buffer of kFileDigestBlockSize bytes, so that a walk over many files
// reuses one block.
QByteArray fileSha256Hex(const QString &path, char *buffer);

} // namespace updater
