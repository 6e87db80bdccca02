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
    MarkedKeyScanner(QList<QByteArray> &keys, MarkedKey which)
        : keys_(keys), begin_(which == MarkedKey::Trusted ? kPublicKeyMarkerBegin : kPredecessorKeyMarkerBegin),
          end_(which == MarkedKey::Trusted ? kPublicKeyMarkerEnd : kPredecessorKeyMarkerEnd),
          markedLength_(begin_.size() + kMarkedPublicKeyLength + end_.size()) {
        keys_.clear();
    }

    void block(QByteArrayView bytes) {
        window_ += bytes;
        for (qsizetype at = window_.indexOf(begin_); at >= 0 && at + markedLength_ <= window_.size();
             at = window_.indexOf(begin_, at + 1)) {
            // The whole marked text lies in the window (the loop's condition), so both slices are in range.
            const QByteArrayView marked = QByteArrayView(window_).sliced(at, markedLength_);
            const QByteArrayView base64 = marked.sliced(begin_.size(), kMarkedPublicKeyLength);
            if (marked.endsWith(end_) && decodeStrictBase64(base64).size() == kPublicKeyBlobLength)
                keys_.append(base64.toByteArray());
        }
        // The window keeps the last markedLength_ - 1 bytes: a marked key across two blocks is seen once, in
        // the block where it ends, and one seen already never fits in what is kept.
        window_ = window_.right(std::min<qsizetype>(window_.size(), markedLength_ - 1));
    }

  private:
    QList<QByteArray> &keys_;
    const QByteArrayView begin_;
    const QByteArrayView end_;
    const qsizetype markedLength_;
    QByteArray window_;
};

} // namespace

bool findMarkedPublicKeys(const QString &path, QList<QByteArray> &keys, QString *message, MarkedKey which) {
    QFile file(path);
    MarkedKeyScanner scanner(keys, which);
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

QList<QByteArray> markedPublicKeys(QByteArrayView content, MarkedKey which) {
    QList<QByteArray> keys;
    MarkedKeyScanner(keys, which).block(content);
    return keys;
}

} // namespace updater
