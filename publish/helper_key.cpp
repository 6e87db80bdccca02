#include "publish/helper_key.h"

#include "base/failure.h"
#include "trust/offer.h"
#include "trust/public_key_marker.h"

#include <QFile>

#include <algorithm>

namespace updater {

namespace {

constexpr qsizetype kPublicKeyBlobLength = 72;
constexpr qint64 kReadBlock = 1 << 20;

} // namespace

bool findMarkedPublicKeys(const QString &path, QList<QByteArray> &keys, QString *message) {
    keys.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return fail(message, file.errorString());
    const qsizetype markedLength = kPublicKeyMarkerBegin.size() + kMarkedPublicKeyLength + kPublicKeyMarkerEnd.size();
    // The window keeps the last markedLength - 1 bytes of what was read, so that a marked key across two blocks
    // is seen once, in the block where it ends.
    QByteArray window;
    for (;;) {
        const QByteArray block = file.read(kReadBlock);
        if (block.isEmpty()) {
            if (file.error() != QFileDevice::NoError) return fail(message, file.errorString());
            return true;
        }
        window += block;
        for (qsizetype at = window.indexOf(kPublicKeyMarkerBegin); at >= 0 && at + markedLength <= window.size();
             at = window.indexOf(kPublicKeyMarkerBegin, at + 1)) {
            // The whole marked text lies in the window (the loop's condition), so both slices are in range.
            const QByteArrayView marked = QByteArrayView(window).sliced(at, markedLength);
            const QByteArrayView base64 = marked.sliced(kPublicKeyMarkerBegin.size(), kMarkedPublicKeyLength);
            if (marked.endsWith(kPublicKeyMarkerEnd) && decodeStrictBase64(base64).size() == kPublicKeyBlobLength)
                keys.append(base64.toByteArray());
        }
        // A begin marker whose key does not fit yet stays in the window; nothing before it can start one.
        const qsizetype keep = std::min<qsizetype>(window.size(), markedLength - 1);
        window = window.right(keep);
    }
}

} // namespace updater
