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

// Collects the marked keys of a content handed over block by block.
class MarkedKeyScanner {
  public:
    explicit MarkedKeyScanner(QList<QByteArray> &keys) : keys_(keys) { keys_.clear(); }

    void block(QByteArrayView bytes) {
        window_ += bytes;
        for (qsizetype at = window_.indexOf(kPublicKeyMarkerBegin); at >= 0 && at + kMarkedLength <= window_.size();
             at = window_.indexOf(kPublicKeyMarkerBegin, at + 1)) {
            // The whole marked text lies in the window (the loop's condition), so both slices are in range.
            const QByteArrayView marked = QByteArrayView(window_).sliced(at, kMarkedLength);
            const QByteArrayView base64 = marked.sliced(kPublicKeyMarkerBegin.size(), kMarkedPublicKeyLength);
            if (marked.endsWith(kPublicKeyMarkerEnd) && decodeStrictBase64(base64).size() == kPublicKeyBlobLength)
                keys_.append(base64.toByteArray());
        }
        // The window keeps the last kMarkedLength - 1 bytes: a marked key across two blocks is seen once, in
        // the block where it ends, and one seen already never fits in what is kept.
        window_ = window_.right(std::min<qsizetype>(window_.size(), kMarkedLength - 1));
    }

  private:
    static constexpr qsizetype kMarkedLength =
        kPublicKeyMarkerBegin.size() + kMarkedPublicKeyLength + kPublicKeyMarkerEnd.size();
    QList<QByteArray> &keys_;
    QByteArray window_;
};

} // namespace

bool findMarkedPublicKeys(const QString &path, QList<QByteArray> &keys, QString *message) {
    QFile file(path);
    MarkedKeyScanner scanner(keys);
    if (!file.open(QIODevice::ReadOnly)) return fail(message, file.errorString());
    for (;;) {
        const QByteArray block = file.read(kReadBlock);
        if (block.isEmpty()) {
            if (file.error() != QFileDevice::NoError) return fail(message, file.errorString());
            return true;
        }
        scanner.block(block);
    }
}

QList<QByteArray> markedPublicKeys(QByteArrayView content) {
    QList<QByteArray> keys;
    MarkedKeyScanner(keys).block(content);
    return keys;
}

} // namespace updater
