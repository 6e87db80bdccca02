/*
 * Packs a small signed release on disk and checks the result from three sides: staging must accept
 * it, a separate decoder must find the expected bytes, and damaged releases must be refused
 * without leaving a package. The fixture writes a fresh release for each test and keeps the
 * builder's file contents and manifest text in memory, so expectations do not come from the
 * package under test.
 */
#include "publish/package_writer.h"

#include "base/digest.h"
#include "package/package_staging.h"
#include "publish/signed_release.h"
#include "release/tree_verification.h"
#include "tests/support/printers.h"
#include "tests/support/release_tree.h"
#include "tests/support/test_key.h"
#include "trust/offer.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

namespace updater {
namespace {

// A xorshift generator with a fixed seed, so each run packs the same bytes and a failure can be
// repeated. The seed must not be zero, since the state would then stay zero. A shorter result is a
// prefix of a longer one.
QByteArray pseudoRandom(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 88172645u;
    for (char &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state >> 24);
    }
    return bytes;
}

class WritePackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        // The output directory has to exist beforehand, because QSaveFile does not create it.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(packagePath()).path()));
        writeRelease();
    }

    QString release() const { return temp.path() + QStringLiteral("/release"); }
    QString packagePath() const { return temp.path() + QStringLiteral("/out/orvane.pkg"); }

    // The release directory: the builder's default files, a program, a file larger than the writer's
    // buffers both ways (incompressible, then highly compressible) and an empty one, signed with the test
    // key.
    void writeRelease() {
        test::ReleaseTreeBuilder builder;
        // The literal is split after \x7f because the E of ELF is a hex digit and would be taken
        // into the escape. The explicit length 8 keeps the trailing zero byte. The large file has
        // 716800 + 2097152 = 2813952 bytes, which takes eleven reads of 256 KiB.
        builder.version(QStringLiteral("3.0"), 300)
            .file(QStringLiteral("orvane.exe"), QByteArray("\x7f"
                                                           "ELF\x02\x01\x01\x00",
                                                           8) +
                                                    pseudoRandom(4000))
            .file(QStringLiteral("data/world.bin"), pseudoRandom(700 * 1024) + QByteArray(2 << 20, 'w'))
            .file(QStringLiteral("data/empty.cfg"), QByteArray());
        builder.writeTo(release());
        files = builder.files();
        manifest = builder.manifestText();
    }

    QTemporaryDir temp;
    QMap<QString, QByteArray> files;
    QByteArray manifest;
};

TEST_F(WritePackageTest, PackedReleaseStagesIntoAVerifiedTree) {
    PackageSummary summary;
    QString message;
    ASSERT_TRUE(writePackage(release(), packagePath(), summary, &message)) << message.toStdString();

    qint64 expanded = 0;
    for (const QByteArray &content : std::as_const(files))
        expanded += content.size();
    EXPECT_EQ(summary.sizeBytes, QFileInfo(packagePath()).size());
    EXPECT_EQ(summary.sha256, fileSha256Hex(packagePath()));
    EXPECT_EQ(summary.expandedBytes, expanded);

    // The sizes and the package digest come from the writer's summary, as a publisher would state
    // them, while the manifest digest comes from the builder's text.
    UpdateOffer offer;
    offer.version = QStringLiteral("3.0");
    offer.build = 300;
    offer.sizeBytes = summary.sizeBytes;
    offer.sha256 = summary.sha256;
    offer.expandedBytes = summary.expandedBytes;
    offer.manifestSha256 = sha256Hex(manifest);
    const QString staging = temp.path() + QStringLiteral("/ready");
    ASSERT_TRUE(stagePackage(packagePath(), staging, offer, &message)) << message.toStdString();
    ReleaseManifest verified;
    EXPECT_TRUE(verifyInstalledTree(staging, verified, &message)) << message.toStdString();
}

// The layout is proven against Qt's own reader: every entry's stored data is what qUncompress takes.
TEST_F(WritePackageTest, EntriesAreWhatQtsQUncompressReads) {
    PackageSummary summary;
    ASSERT_TRUE(writePackage(release(), packagePath(), summary));
    QFile file(packagePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QDataStream in(&file);
    in.setByteOrder(QDataStream::BigEndian);

    QByteArray magic(10, '\0');
    // readRawData takes the bytes as they are; the stream operator for QByteArray would expect
    // Qt's own length field first.
    in.readRawData(magic.data(), 10);
    EXPECT_EQ(magic, QByteArray("ORVANEUP1\n"));
    qint32 manifestLength = 0;
    in >> manifestLength;
    QByteArray storedManifest(manifestLength, '\0');
    in.readRawData(storedManifest.data(), manifestLength);
    EXPECT_EQ(storedManifest, manifest);
    // The signature has no length field: it is a fixed 64 bytes right behind the manifest.
    QByteArray signature(64, '\0');
    in.readRawData(signature.data(), 64);
    QFile signatureFile(release() + QStringLiteral("/release-manifest.sig"));
    ASSERT_TRUE(signatureFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(signature, signatureFile.readAll());

    QStringList seen;
    // The package stores no entry count, so the loop runs over the number of known files; the
    // atEnd check afterwards shows that nothing follows.
    for (qsizetype entry = 0; entry < files.size(); ++entry) {
        qint16 pathLength = 0;
        qint64 storedSize = 0;
        qint64 expandedSize = 0;
        in >> pathLength;
        QByteArray path(pathLength, '\0');
        in.readRawData(path.data(), pathLength);
        in >> storedSize >> expandedSize;
        QByteArray stored(qsizetype(storedSize), '\0');
        in.readRawData(stored.data(), int(storedSize));
        // The stream's status sticks at the first short read, so one check covers all the reads
        // before it.
        ASSERT_EQ(in.status(), QDataStream::Ok);

        const QString key = QString::fromUtf8(path);
        seen.append(key);
        EXPECT_EQ(expandedSize, files.value(key).size()) << key.toStdString();
        EXPECT_EQ(qUncompress(stored), files.value(key)) << key.toStdString();
        if (expandedSize == 0) {
            // An empty file's stored data is the four-byte length prefix alone, with no zlib
            // stream behind it.
            EXPECT_EQ(stored, QByteArray(4, '\0'));
        }
    }
    EXPECT_TRUE(file.atEnd());
    // QMap returns its keys sorted, so this proves the order of the entries as well as that each
    // file occurs once.
    EXPECT_EQ(seen, files.keys());
}

// Each row damages a freshly signed release in one way and names the start of the sentence
// expected for it.
TEST_F(WritePackageTest, RefusesWhatItCannotPackFaithfully) {
    const struct {
        const char *name;
        std::function<void(const QString &release)> damage;
        QString message;
    } cases[] = {
        {"file changed after signing",
         [](const QString &r) { test::writeTreeFile(r, QStringLiteral("orvane-updater.exe"), "tampered"); },
         kListedFileDigestMismatch + QStringLiteral("orvane-updater.exe")},
        {"listed file missing",
         [](const QString &r) { QFile::remove(r + QStringLiteral("/data/empty.cfg")); },
         kListedFileUnreadable + QStringLiteral("data/empty.cfg")},
        {"listed file is a directory",
         [](const QString &r) {
             // The file has to go first, since mkpath cannot create a directory where a file has
             // that name.
             QFile::remove(r + QStringLiteral("/data/empty.cfg"));
             QDir().mkpath(r + QStringLiteral("/data/empty.cfg"));
         },
         kListedFileUnreadable + QStringLiteral("data/empty.cfg")},
        {"signature missing",
         [](const QString &r) { QFile::remove(r + QStringLiteral("/release-manifest.sig")); },
         kBadManifestPair},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        writeRelease();
        row.damage(release());
        PackageSummary summary;
        // A marker value: if it is still 7 after the failure, the summary was left alone.
        summary.sizeBytes = 7;
        QString message;
        EXPECT_FALSE(writePackage(release(), packagePath(), summary, &message));
        EXPECT_TRUE(message.startsWith(row.message)) << message.toStdString();
        // No row succeeds, so a file here could only come from a failed attempt.
        EXPECT_FALSE(QFileInfo::exists(packagePath()));
        EXPECT_EQ(summary.sizeBytes, 7);
        // Removing the whole tree keeps one row's damage from the next, including the directory
        // that took the place of a file.
        QDir(release()).removeRecursively();
    }
}

} // namespace
} // namespace updater
