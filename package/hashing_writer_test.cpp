#include "package/hashing_writer.h"

#include "base/digest.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

namespace updater {
namespace {

// Bytes that differ at every position, so that a chunk taken twice, skipped or out of order shows.
QByteArray pattern(qsizetype size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 2166136261u ^ quint32(seed);
    for (char &byte : bytes) {
        state = state * 16777619u + 1u;
        byte = char(state >> 24);
    }
    return bytes;
}

// Hands content to the writer in chunks of the given sizes (each at most kChunkSize).
void feed(HashingWriter &writer, const QByteArray &content, const std::vector<qint64> &chunkSizes) {
    qint64 offset = 0;
    for (const qint64 size : chunkSizes) {
        char *buffer = writer.nextBuffer();
        std::memcpy(buffer, content.constData() + offset, size_t(size));
        writer.submit(size);
        offset += size;
    }
    ASSERT_EQ(offset, content.size());
}

QByteArray hex(const std::array<std::uint8_t, 32> &digest) {
    return QByteArray(reinterpret_cast<const char *>(digest.data()), qsizetype(digest.size())).toHex();
}

std::uint32_t adler32Of(const QByteArray &content) {
    return std::uint32_t(adler32_z(adler32(0, nullptr, 0),
                                   reinterpret_cast<const Bytef *>(content.constData()),
                                   size_t(content.size())));
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class HashingWriterTest : public ::testing::Test {
  protected:
    std::unique_ptr<QFileDevice> openForWriting(const QString &name) {
        auto file = std::make_unique<QFile>(directory.filePath(name));
        EXPECT_TRUE(file->open(QIODevice::WriteOnly));
        return file;
    }

    QTemporaryDir directory;
};

// One writer serves content after content, as staging uses it for every entry: each gets its own digest
// and its own file, whatever the chunking, including empty chunks and enough chunks to go round the ring
// of buffers many times, and whether the expected size sends the content through the worker or keeps it
// on the caller's thread, rightly or wrongly.
TEST_F(HashingWriterTest, EachContentIsHashedAndWrittenInOrder) {
    constexpr qint64 full = HashingWriter::kChunkSize;
    const struct {
        const char *name;
        std::vector<qint64> chunks;
    } cases[] = {
        {"empty", {}},
        {"one empty chunk", {0}},
        {"one byte", {1}},
        {"one full chunk", {full}},
        {"uneven chunks", {7, 0, full, 1, full - 1, 3}},
        {"round the ring", std::vector<qint64>(23, full)},
        {"many small", std::vector<qint64>(300, 11)},
    };
    HashingWriter writer;
    int seed = 0;
    for (const auto &test : cases) {
        qint64 total = 0;
        for (const qint64 size : test.chunks)
            total += size;
        for (const qint64 expected : {total, qint64(0), 100 * full}) {
            const QString name =
                QStringLiteral("%1 expecting %2").arg(QLatin1String(test.name)).arg(expected);
            const QByteArray content = pattern(total, ++seed);
            writer.begin(openForWriting(name), expected, HashingWriter::Sums::Sha256AndAdler32);
            feed(writer, content, test.chunks);
            const HashingWriter::Result result = writer.finish();
            EXPECT_EQ(hex(result.sha256), sha256Hex(content)) << name.toStdString();
            EXPECT_EQ(result.adler32, adler32Of(content)) << name.toStdString();
            EXPECT_TRUE(result.written) << name.toStdString();
            ASSERT_NE(result.file, nullptr);
            EXPECT_EQ(result.file->fileName(), directory.filePath(name));
            EXPECT_EQ(readAll(directory.filePath(name)), content) << name.toStdString();
        }
    }
}

TEST_F(HashingWriterTest, WithoutAFileTheContentIsOnlyHashed) {
    HashingWriter writer;
    const QByteArray content = pattern(3 * HashingWriter::kChunkSize, 1);
    writer.begin(nullptr, content.size(), HashingWriter::Sums::Sha256);
    feed(writer, content, {HashingWriter::kChunkSize, HashingWriter::kChunkSize, HashingWriter::kChunkSize});
    const HashingWriter::Result result = writer.finish();
    EXPECT_EQ(hex(result.sha256), sha256Hex(content));
    EXPECT_EQ(result.adler32, 1u); // not asked for
    EXPECT_FALSE(result.written);
    EXPECT_EQ(result.file, nullptr);
}

// A file that refuses the writes: the failure is reported at the end, the hash is still the content's,
// and the next content starts clean.
TEST_F(HashingWriterTest, AFailedWriteIsReportedAndDoesNotCarryOver) {
    ASSERT_TRUE(QFile(directory.filePath(QStringLiteral("read-only"))).open(QIODevice::WriteOnly));
    auto readOnly = std::make_unique<QFile>(directory.filePath(QStringLiteral("read-only")));
    ASSERT_TRUE(readOnly->open(QIODevice::ReadOnly));

    HashingWriter writer;
    const QByteArray content = pattern(5000, 2);
    writer.begin(std::move(readOnly), content.size(), HashingWriter::Sums::Sha256AndAdler32);
    feed(writer, content, {1000, 4000});
    HashingWriter::Result result = writer.finish();
    EXPECT_FALSE(result.written);
    EXPECT_EQ(hex(result.sha256), sha256Hex(content));
    EXPECT_TRUE(readAll(directory.filePath(QStringLiteral("read-only"))).isEmpty());

    writer.begin(openForWriting(QStringLiteral("next")), content.size(),
                 HashingWriter::Sums::Sha256AndAdler32);
    feed(writer, content, {5000});
    result = writer.finish();
    EXPECT_TRUE(result.written);
    EXPECT_EQ(hex(result.sha256), sha256Hex(content));
}

// A caller that gives up half-way (a failed check returns at once) destroys the writer with chunks in
// flight: the writer finishes them on the file it still owns before either goes away.
TEST_F(HashingWriterTest, DestroyedWithChunksInFlightItFinishesThemFirst) {
    const QByteArray content = pattern(4 * HashingWriter::kChunkSize, 3);
    {
        HashingWriter writer;
        writer.begin(openForWriting(QStringLiteral("abandoned")), content.size(),
                     HashingWriter::Sums::Sha256AndAdler32);
        feed(writer, content, std::vector<qint64>(4, HashingWriter::kChunkSize));
    }
    EXPECT_EQ(readAll(directory.filePath(QStringLiteral("abandoned"))), content);
}

} // namespace
} // namespace updater
