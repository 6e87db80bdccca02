#pragma once
// Reads the big-endian fields of fuzzed bytes the way the formats lay them out, to state what an offer
// would say about them. It never fails: a read past the end gives 0 (or nothing) and marks the cursor.

#include <QByteArray>
#include <QtGlobal>

namespace updater::fuzz {

struct ByteCursor {
    const QByteArray &bytes;
    qint64 at = 0;
    bool pastEnd = false;

    // A signed integer of 2, 4 or 8 bytes, or 1 byte unsigned.
    qint64 integer(int width) {
        if (at + width > bytes.size()) {
            pastEnd = true;
            return 0;
        }
        quint64 value = 0;
        for (int i = 0; i < width; ++i)
            value = value << 8 | quint8(bytes.at(qsizetype(at++)));
        if (width == 2) return qint16(quint16(value));
        if (width == 4) return qint32(quint32(value));
        return qint64(value);
    }

    // The next count bytes; nothing (and the mark) when they are not all there.
    QByteArray take(qint64 count) {
        if (count < 0 || at + count > bytes.size()) {
            pastEnd = true;
            return {};
        }
        const QByteArray part = bytes.mid(qsizetype(at), qsizetype(count));
        at += count;
        return part;
    }
};

} // namespace updater::fuzz
