#include "publish/difference_encoder.h"

#include "package/diff_application.h"
#include "tests/support/package_bytes.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <zstd.h>

namespace updater {
namespace {

// Old content, and a diff over it whose instructions are given (copy, seek); the difference bytes follow
// the pattern of code whose addresses moved: mostly zeros, a few bytes after certain old bytes changed.
struct Case {
    const char *name;
    QByteArray old;
    BinaryDiff diff;
};

void addInstruction(BinaryDiff &diff, qint64 copy, qint64 seek) {
    for (const qint64 field : {copy, qint64(0), seek}) {
        char bytes[8];
        qToBigEndian(field, bytes);
        diff.control.append(bytes, 8);
    }
}

// Code-like: the byte after every 0xe8 of old changes by the same amount, a few others at random.
Case codeLike(const char *name, qint64 size, quint32 seed) {
    QRandomGenerator random(seed);
    Case made{name, QByteArray(qsizetype(size), Qt::Uninitialized), {}};
    for (char &c : made.old)
        c = char(random.bounded(8) == 0 ? 0xe8 : random.bounded(256));
    made.diff.difference = QByteArray(qsizetype(size), '\0');
    for (qint64 i = 1; i < size; ++i)
        if (uchar(made.old.at(i - 1)) == 0xe8 || random.bounded(200) == 0)
            made.diff.difference[i] = char(uchar(made.old.at(i - 1)) == 0xe8 ? 0x10 : random.bounded(256));
    // Copies of several lengths, some across the 64 KiB input chunks, with seeks back and forth.
    qint64 position = 0, left = size;
    while (left > 0) {
        const qint64 copy = std::min(left, qint64(random.bounded(1, 90000)));
        left -= copy;
        position += copy;
        const qint64 seek = left > 0 ? -std::min(position, qint64(random.bounded(3))) : 0;
        addInstruction(made.diff, copy, seek); // backwards only, so that every copy stays within old
        position += seek;
    }
    return made;
}

Case uniform(const char *name, qint64 size, quint32 seed) {
    Case made{name, test::incompressibleBytes(qsizetype(size), seed), {}};
    made.diff.difference = test::incompressibleBytes(qsizetype(size), seed + 1);
    addInstruction(made.diff, size, 0);
    return made;
}

class ModelledDifferenceTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(directory_.isValid()); }

    // Decodes stream as staging does, by the diff's instructions over old: the refusal of the first
    // read or of the end, and what was made.
    StagingRefusal decode(const QByteArray &stream, const Case &c, QByteArray &made) {
        const QString path = directory_.filePath(QStringLiteral("stream"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(stream) != stream.size())
            ADD_FAILURE() << "cannot write the stream";
        file.close();
        if (!file.open(QIODevice::ReadOnly)) ADD_FAILURE() << "cannot read the stream";
        made = QByteArray(c.diff.difference.size(), Qt::Uninitialized);
        if (const StagingRefusal refused = stream_.start(file, 0, stream.size());
            refused != StagingRefusal::None)
            return refused;
        const auto *old = reinterpret_cast<const uchar *>(c.old.constData());
        qint64 position = 0, at = 0;
        for (qsizetype i = 0; i < c.diff.control.size(); i += 24) {
            const qint64 copy = qFromBigEndian<qint64>(c.diff.control.constData() + i);
            if (const StagingRefusal refused = stream_.read(made.data() + at, old + position, copy);
                refused != StagingRefusal::None)
                return refused;
            at += copy;
            position += copy + qFromBigEndian<qint64>(c.diff.control.constData() + i + 16);
        }
        return stream_.finish();
    }

    QTemporaryDir directory_;
    ModelledStream stream_; // reused across cases, as staging reuses it across entries
};

// Round trips over random and structured differences, and the reason the coding exists: on code-like
// differences it is well below zstd's best.
TEST_F(ModelledDifferenceTest, DecodesWhatWasEncodedAndBeatsZstdOnCodeLikeDifferences) {
    const QList<Case> cases = {
        codeLike("code-like, 300 KiB", 300 * 1024, 1),
        codeLike("code-like, one byte", 1, 2),
        uniform("uniform random bytes", 100000, 3),
        {"all zeros", QByteArray(70000, 'a'),
         [] {
             BinaryDiff diff;
             diff.difference = QByteArray(70000, '\0');
             addInstruction(diff, 70000, 0);
             return diff;
         }()},
        {"no copy at all", "old",
         [] {
             BinaryDiff diff;
             addInstruction(diff, 0, 0);
             return diff;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray stream = encodeModelledDifference(c.old, c.diff);
        QByteArray made;
        ASSERT_EQ(decode(stream, c, made), StagingRefusal::None);
        EXPECT_EQ(made, c.diff.difference);
    }
    const Case code = codeLike("code-like", 1 << 20, 9);
    QByteArray zstdFrame(qsizetype(ZSTD_compressBound(size_t(code.diff.difference.size()))),
                         Qt::Uninitialized);
    const size_t zstdSize =
        ZSTD_compress(zstdFrame.data(), size_t(zstdFrame.size()), code.diff.difference.constData(),
                      size_t(code.diff.difference.size()), 19);
    ASSERT_FALSE(ZSTD_isError(zstdSize));
    EXPECT_LT(double(encodeModelledDifference(code.old, code.diff).size()), 0.8 * double(zstdSize));
}

// Every cut of a stream, a stream with bytes after its end, one that does not start with the coder's zero,
// and garbage: each refused or (garbage) decoded to some bytes, never read past its end.
TEST_F(ModelledDifferenceTest, RefusesStreamsCutShortLongerOrDamaged) {
    const Case c = codeLike("code-like", 20000, 4);
    const QByteArray stream = encodeModelledDifference(c.old, c.diff);
    QByteArray made;
    // Every cut near either end, and every 29th between (each decode makes the model's tables anew).
    for (qsizetype cut = 0; cut < stream.size(); cut += cut < 16 || cut > stream.size() - 16 ? 1 : 29) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(decode(stream.first(cut), c, made), StagingRefusal::FrameDamaged);
    }
    EXPECT_EQ(decode(stream + '\0', c, made), StagingRefusal::BytesAfterFrame);
    QByteArray notZero = stream;
    notZero[0] = '\1';
    EXPECT_EQ(decode(notZero, c, made), StagingRefusal::FrameDamaged);
    for (quint32 seed = 0; seed < 20; ++seed) {
        QByteArray garbage = test::incompressibleBytes(qsizetype(50 + seed * 97), seed);
        garbage[0] = '\0';
        const StagingRefusal refused = decode(garbage, c, made);
        EXPECT_TRUE(refused == StagingRefusal::None || refused == StagingRefusal::FrameDamaged ||
                    refused == StagingRefusal::BytesAfterFrame)
            << int(refused);
        if (refused == StagingRefusal::None) {
            EXPECT_NE(made, c.diff.difference);
        }
    }
}

} // namespace
} // namespace updater
