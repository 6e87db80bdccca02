/*
 * Checks the in-memory digest against known vectors and then uses it as the reference for the file
 * version. The files cover no data, less than one block and several blocks.
 */
#include "base/digest.h"

#include "tests/support/printers.h"
#include "tests/support/release_tree.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace updater {
namespace {

TEST(Digest, KnownVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256("abc").size(), 32);
}

TEST(FileSha256Hex, DigestsWholeFilesInBlocks) {
    QTemporaryDir directory;
    // Four blocks of 262144 bytes and 7 bytes more, so the loop must carry its state across blocks
    // and end on a short one.
    QByteArray large(1024 * 1024 + 7, '\0');
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char((i * 131) >> 3);
    test::writeTreeFile(directory.path(), QStringLiteral("abc"), "abc");
    test::writeTreeFile(directory.path(), QStringLiteral("empty"), QByteArray());
    test::writeTreeFile(directory.path(), QStringLiteral("large"), large);

    EXPECT_EQ(fileSha256Hex(directory.filePath(QStringLiteral("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(fileSha256Hex(directory.filePath(QStringLiteral("empty"))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // No vector is known for this content, so the file digest is compared with the one taken in a
    // single update.
    EXPECT_EQ(fileSha256Hex(directory.filePath(QStringLiteral("large"))), sha256Hex(large));
    // Failure gives an empty array, which cannot be mistaken for the 64 digits of an empty file.
    EXPECT_EQ(fileSha256Hex(directory.filePath(QStringLiteral("missing"))), QByteArray());
    EXPECT_EQ(fileSha256Hex(directory.path()), QByteArray()) << "a directory";
}

} // namespace
} // namespace updater
