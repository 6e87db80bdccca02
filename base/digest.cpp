#include "base/digest.h"

#include "base/platform.h"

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

} // namespace updater
