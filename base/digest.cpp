/*
 * Feeds bytes to the platform's hash, either in one piece or block by block from a file, and
 * returns the digest raw or as hexadecimal text. The overload that takes a path alone allocates a
 * block and hands over to the one that reads.
 */
#include "base/digest.h"

#include "base/platform.h"

#include <QFile>

#include <memory>

namespace updater {

QByteArray sha256(QByteArrayView bytes) {
    platform::Sha256 hash;
    hash.update(bytes.data(), static_cast<std::size_t>(bytes.size()));
    const auto digest = hash.finish();
    return QByteArray(reinterpret_cast<const char *>(digest.data()), static_cast<qsizetype>(digest.size()));
}

QByteArray sha256Hex(QByteArrayView bytes) {
    return sha256(bytes).toHex();
}

QByteArray fileSha256Hex(const QString &path, char *buffer) {
    QFile file(path);
    // Unbuffered: the blocks go straight from the system into our buffer, with no second copy.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return {};
    platform::Sha256 hash;
    for (;;) {
        const qint64 got = file.read(buffer, kFileDigestBlockSize);
        // A read error discards what was hashed so far, so a partial digest is never returned.
        if (got < 0) return {};
        if (got == 0) break;
        // Only the bytes just read are hashed; a short read leaves older data behind them.
        hash.update(buffer, static_cast<std::size_t>(got));
    }
    const auto digest = hash.finish();
    // Wraps the digest without copying it; toHex makes its own array before the local digest goes
    // away.
    return QByteArray::fromRawData(reinterpret_cast<const char *>(digest.data()), qsizetype(digest.size()))
        .toHex();
}

QByteArray fileSha256Hex(const QString &path) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kFileDigestBlockSize);
    return fileSha256Hex(path, buffer.get());
}

} // namespace updater
