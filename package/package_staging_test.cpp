#include "package/package_staging.h"

#include "base/digest.h"
#include "base/file_io.h"
#include "publish/manifest_builder.h"
#include "publish/package_reader.h"
#include "publish/publish_tool.h"
#include "release/release_identity.h"
#include "release/tree_verification.h"
#include "tests/support/host_files.h"
#include "tests/support/package_bytes.h"
#include "tests/support/printers.h"
#include "tests/support/release_tree.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/test_key.h"
#include "trust/offer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <functional>
#include <optional>

namespace updater {
namespace {

using test::PackageBytes;
using test::PackageEntry;

constexpr qint64 kMaxStored = 269484032;
constexpr qint64 kMaxExpanded = 268435456;

QByteArray incompressible(qsizetype size) {
    return test::incompressibleBytes(size, 2463534242u);
}

// Text that compresses well: it makes an entry span several output buffers from little input.
QByteArray compressible(qsizetype size) {
    QByteArray bytes;
    for (int line = 0; bytes.size() < size; ++line)
        bytes += "level " + QByteArray::number(line % 97) + " of the demo world\n";
    bytes.truncate(size);
    return bytes;
}

// A zlib stream of content made by zlib's own one-shot compressor, without the length prefix.
QByteArray zlibStream(const QByteArray &content) {
    uLongf size = compressBound(uLong(content.size()));
    QByteArray stream(qsizetype(size), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef *>(stream.data()), &size,
              reinterpret_cast<const Bytef *>(content.constData()), uLong(content.size()),
              Z_DEFAULT_COMPRESSION);
    stream.truncate(qsizetype(size));
    return stream;
}

QByteArray bigEndian32(quint32 value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(bytes, 4);
}

struct ReleaseFile {
    QByteArray path;
    QByteArray content;
};

// The release every case starts from: two programs (a script and an ELF image), nested data that spans
// several input and output buffers, and an empty file.
QList<ReleaseFile> defaultFiles() {
    return {
        {"orvane.exe", "#!/bin/sh\necho orvane\n"},
        {"orvane-updater.exe", QByteArray("\x7f"
                                          "ELF\x02\x01\x01\x00",
                                          8) +
                                   incompressible(3000)},
        {"data/levels/one.dat", incompressible(600 * 1024)},
        {"data/notes.txt", compressible(900 * 1024)},
        {"empty.cfg", ""},
    };
}

// The release of these files, version 2.1.0 build 210, its manifest as the publisher writes it and signed
// with the test key.
test::ReleaseTreeBuilder releaseOf(const QList<ReleaseFile> &files) {
    test::ReleaseTreeBuilder release;
    release.version(QStringLiteral("2.1.0"), 210).onlyExecutables();
    for (const ReleaseFile &file : files)
        release.file(QString::fromUtf8(file.path), file.content);
    return release;
}

// Everything a package is made of, each part open to change before the bytes are assembled; the offer is
// derived from the assembled bytes so that a case reaches the rule it is about.
struct Scenario {
    QList<ReleaseFile> files = defaultFiles();
    QByteArray manifest;
    QByteArray signature;
    std::optional<QByteArray> head; // magic to signature; built from manifest and signature when unset
    QList<PackageEntry> entries;
    QByteArray tail;
    std::function<void(UpdateOffer &)> editOffer;
    std::function<void(QByteArray &)> editPackageAfterOffer;

    Scenario() { useFiles(files); }

    // Another release: its signed manifest, and one correct entry per file in the list's order.
    void useFiles(const QList<ReleaseFile> &released) {
        files = released;
        const test::ReleaseTreeBuilder release = releaseOf(files);
        manifest = release.manifestText();
        signature = release.signature();
        entries.clear();
        for (const ReleaseFile &file : files)
            entries.append(PackageEntry::of(file.path, file.content));
    }
    // The manifest replaced by this object, signed again.
    void resign(const QJsonObject &object) {
        manifest = releaseManifestText(object);
        signature = test::signWithTestKey(manifest);
    }
    void editManifest(const std::function<void(QJsonObject &)> &edit) {
        QJsonObject object = QJsonDocument::fromJson(manifest).object();
        edit(object);
        resign(object);
    }
    PackageEntry &entry(const QByteArray &path) {
        for (PackageEntry &candidate : entries)
            if (candidate.path == path) return candidate;
        ADD_FAILURE() << "no entry " << path.toStdString();
        return entries.front();
    }
    qint64 expandedTotal() const {
        qint64 total = 0;
        for (const ReleaseFile &file : files)
            total += file.content.size();
        return total;
    }
    QByteArray bytes() const {
        PackageBytes package;
        package.raw(head ? *head : PackageBytes().header(manifest, signature).bytes());
        for (const PackageEntry &each : entries)
            package.entry(each);
        return package.raw(tail).bytes();
    }
};

UpdateOffer offerFor(const Scenario &scenario, const QByteArray &package) {
    UpdateOffer offer;
    offer.version = QStringLiteral("2.1.0");
    offer.build = 210;
    offer.sizeBytes = package.size();
    offer.sha256 = sha256Hex(package);
    offer.expandedBytes = scenario.expandedTotal();
    offer.manifestSha256 = sha256Hex(scenario.manifest);
    return offer;
}

// Every file and directory below root, except the subtree at skip, with each file's size and digest.
QStringList snapshot(const QString &root, const QString &skip = {}) {
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!skip.isEmpty() && (path == skip || path.startsWith(skip + QLatin1Char('/')))) continue;
        const QFileInfo info(path);
        QString line = path.mid(root.size());
        if (info.isFile() && !info.isSymLink())
            line += QLatin1Char(' ') + QString::number(info.size()) + QLatin1Char(' ') +
                    QString::fromLatin1(fileSha256Hex(path));
        entries.append(line);
    }
    entries.sort();
    return entries;
}

// The relative paths of the regular files below root.
QStringList filesBelow(const QString &root) {
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next().mid(root.size() + 1));
    files.sort();
    return files;
}

class StagePackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        useBase(temp.path() + QStringLiteral("/base"));
    }

    // Starts afresh below base: a downloads directory and the staging directory's parent.
    void useBase(const QString &path) {
        base = path;
        ASSERT_TRUE(QDir().mkpath(downloads()));
        ASSERT_TRUE(QDir().mkpath(updates()));
    }

    QString downloads() const { return base + QStringLiteral("/downloads"); }
    QString updates() const { return base + QStringLiteral("/updates"); }
    QString staging() const { return updates() + QStringLiteral("/ready"); }
    QString packagePath() const { return downloads() + QStringLiteral("/orvane-2.1.0.pkg"); }

    void writePackage(const QByteArray &bytes) {
        QFile file(packagePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Assembles the scenario, derives its offer and stages it; the offer is left in offer.
    bool stage(const Scenario &scenario, QString *message, StagingRefusal *refusal = nullptr) {
        QByteArray bytes = scenario.bytes();
        offer = offerFor(scenario, bytes);
        if (scenario.editOffer) scenario.editOffer(offer);
        if (scenario.editPackageAfterOffer) scenario.editPackageAfterOffer(bytes);
        writePackage(bytes);
        return stagePackage(embeddedTrustAnchor(), packagePath(), staging(), offer, refusal, message);
    }

    QTemporaryDir temp;
    QString base;
    UpdateOffer offer;
};

TEST_F(StagePackageTest, StagesExactlyTheListedFilesAndTheManifestPair) {
    Scenario scenario;
    QString message = QStringLiteral("untouched");
    ASSERT_TRUE(stage(scenario, &message)) << message.toStdString();
    EXPECT_EQ(message, QStringLiteral("untouched"));

    QStringList expected = {QStringLiteral("release-manifest.json"), QStringLiteral("release-manifest.sig")};
    for (const ReleaseFile &file : scenario.files) {
        expected.append(QString::fromUtf8(file.path));
        QFile staged(staging() + QLatin1Char('/') + QString::fromUtf8(file.path));
        ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
        EXPECT_EQ(staged.readAll(), file.content) << file.path.toStdString();
    }
    expected.sort();
    EXPECT_EQ(filesBelow(staging()), expected);

    QFile manifest(staging() + QStringLiteral("/release-manifest.json"));
    QFile signature(staging() + QStringLiteral("/release-manifest.sig"));
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
    ASSERT_TRUE(signature.open(QIODevice::ReadOnly));
    EXPECT_EQ(manifest.readAll(), scenario.manifest);
    const QByteArray signatureBytes = signature.readAll();
    EXPECT_EQ(signatureBytes.size(), 64);
    EXPECT_EQ(signatureBytes, scenario.signature);

    VerifiedManifest verified;
    EXPECT_TRUE(
        verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, staging(), verified, &message))
        << message.toStdString();
}

TEST_F(StagePackageTest, EntriesMayComeInAnyOrder) {
    Scenario scenario;
    std::reverse(scenario.entries.begin(), scenario.entries.end());
    QString message;
    EXPECT_TRUE(stage(scenario, &message)) << message.toStdString();
}

// The layout is Qt's own: entries that qCompress made at other compression levels (stored blocks at 0),
// and an empty file stored as a real zlib stream instead of the four zero bytes, unpack as well.
TEST_F(StagePackageTest, UnpacksWhatQtsQCompressProducesAtAnyLevel) {
    Scenario scenario;
    scenario.entry("data/levels/one.dat").stored = qCompress(scenario.files[2].content, 0);
    scenario.entry("data/notes.txt").stored = qCompress(scenario.files[3].content, 9);
    scenario.entry("empty.cfg").stored = bigEndian32(0) + zlibStream({});
    for (PackageEntry &entry : scenario.entries)
        entry.storedSize = entry.stored.size();
    QString message;
    EXPECT_TRUE(stage(scenario, &message)) << message.toStdString();
    EXPECT_EQ(QFileInfo(staging() + QStringLiteral("/empty.cfg")).size(), 0);
}

TEST_F(StagePackageTest, BuildIsReadAsANumberTruncatedTowardZero) {
    Scenario scenario;
    scenario.editManifest([](QJsonObject &m) { m.insert(QStringLiteral("build"), 210.9); });
    QString message;
    EXPECT_TRUE(stage(scenario, &message)) << message.toStdString();
}

// The format carries no modes: on POSIX a staged file that starts like a program (an ELF image or a
// script with an interpreter line) gets the mode of an installed program, anything else that of an
// installed data file, whatever the temporary file was made with.
TEST_F(StagePackageTest, StagedFilesHaveTheModesOfAnInstalledRelease) {
#ifdef Q_OS_WIN
    GTEST_SKIP() << "whether a file runs is not a file mode on Windows";
#endif
    Scenario scenario;
    QString message;
    ASSERT_TRUE(stage(scenario, &message)) << message.toStdString();
    using P = QFileDevice;
    const auto program =
        P::ReadOwner | P::WriteOwner | P::ExeOwner | P::ReadGroup | P::ExeGroup | P::ReadOther | P::ExeOther;
    const auto data = P::ReadOwner | P::WriteOwner | P::ReadGroup | P::ReadOther;
    const auto mode = [&](const char *path) {
        const QFileInfo info(staging() + QLatin1Char('/') + QLatin1String(path));
        // Without the ...User flags, which repeat the owner's for the owner.
        return info.permissions() & ~(P::ReadUser | P::WriteUser | P::ExeUser);
    };
    EXPECT_EQ(mode("orvane.exe"), program);
    EXPECT_EQ(mode("orvane-updater.exe"), program);
    EXPECT_EQ(mode("data/notes.txt"), data);
    EXPECT_EQ(mode("data/levels/one.dat"), data);
    EXPECT_EQ(mode("empty.cfg"), data);
}

// What a refusal leaves at the staging path: nothing (the run removes the directory it made), or what was
// there before, untouched.
enum class StagingAfter { Absent, AsPrepared };

struct HostileCase {
    const char *name;
    std::function<void(Scenario &)> edit;
    QString message;
    StagingRefusal refusal; // which of the rules behind the sentence refused
    StagingAfter staging = StagingAfter::Absent;
    std::function<void(const QString &staging)> prepare = {};
};

// An entry grown by extra bytes, with the offer's total grown to match.
void entryAfterOffer(Scenario &s, qint64 extra) {
    s.editOffer = [extra](UpdateOffer &o) { o.expandedBytes += extra; };
}

// One row per way a package can lie.
const QList<HostileCase> &hostileCases() {
    static const QList<HostileCase> cases = {
        {"package one byte longer than offered",
         [](Scenario &s) { s.editPackageAfterOffer = [](QByteArray &b) { b.append('\0'); }; },
         kPackageMismatch, StagingRefusal::PackageSizeMismatch},
        {"package one byte shorter than offered",
         [](Scenario &s) { s.editPackageAfterOffer = [](QByteArray &b) { b.chop(1); }; }, kPackageMismatch,
         StagingRefusal::PackageSizeMismatch},
        {"package with one byte changed",
         [](Scenario &s) { s.editPackageAfterOffer = [](QByteArray &b) { b[200] = char(b[200] ^ 1); }; },
         kPackageMismatch, StagingRefusal::PackageDigestMismatch},
        {"offer with a digest in capitals",
         [](Scenario &s) { s.editOffer = [](UpdateOffer &o) { o.sha256 = o.sha256.toUpper(); }; },
         kPackageMismatch, StagingRefusal::PackageDigestMismatch},
        {"existing empty staging directory", [](Scenario &) {}, kStagingUnavailable,
         StagingRefusal::StagingExists, StagingAfter::AsPrepared,
         [](const QString &staging) { QDir().mkpath(staging); }},
        {"existing file at the staging path", [](Scenario &) {}, kStagingUnavailable,
         StagingRefusal::StagingExists, StagingAfter::AsPrepared,
         [](const QString &staging) {
             QFile file(staging);
             (void)file.open(QIODevice::WriteOnly);
             file.write("keep");
         }},
        {"staging path is a link to a directory", [](Scenario &) {}, kStagingUnavailable,
         StagingRefusal::StagingExists, StagingAfter::AsPrepared,
         [](const QString &staging) {
             QDir().mkpath(staging + QStringLiteral("-target"));
             EXPECT_TRUE(test::makeSymbolicLink(staging + QStringLiteral("-target"), staging));
         }},
        // The staging directory comes after the headers: a refused header stands before a staging path
        // that is taken, whether it is the package's first (nothing to unpack) or comes after entries
        // whose data would be checked first.
        {"magic in lower case with the staging path taken",
         [](Scenario &s) { s.head = PackageBytes().raw("orvaneup1\n").int32(1).bytes(); }, kBadPackageFormat,
         StagingRefusal::BadMagic, StagingAfter::AsPrepared,
         [](const QString &staging) { QDir().mkpath(staging); }},
        {"unlisted third path with the staging path taken",
         [](Scenario &s) { s.entries[2].path = "data/levels/one.daT"; }, kBadPackageEntry,
         StagingRefusal::PathNotListed, StagingAfter::AsPrepared,
         [](const QString &staging) { QDir().mkpath(staging); }},
        {"magic in lower case",
         [](Scenario &s) {
             s.head = PackageBytes()
                          .raw("orvaneup1\n")
                          .int32(qint32(s.manifest.size()))
                          .raw(s.manifest)
                          .raw(s.signature)
                          .bytes();
         },
         kBadPackageFormat, StagingRefusal::BadMagic},
        {"package shorter than the magic",
         [](Scenario &s) {
             s.head = QByteArray("ORVANEUP1");
             s.entries.clear();
         },
         kBadPackageFormat, StagingRefusal::BadMagic},
        {"manifest length 1",
         [](Scenario &s) {
             s.head = PackageBytes().raw("ORVANEUP1\n").int32(1).raw(s.manifest).raw(s.signature).bytes();
         },
         kStagingBadManifestLength, StagingRefusal::ManifestLengthOutOfRange},
        {"manifest length 4194305",
         [](Scenario &s) {
             s.head =
                 PackageBytes().raw("ORVANEUP1\n").int32(4194305).raw(s.manifest).raw(s.signature).bytes();
         },
         kStagingBadManifestLength, StagingRefusal::ManifestLengthOutOfRange},
        {"manifest length -1",
         [](Scenario &s) {
             s.head = PackageBytes().raw("ORVANEUP1\n").int32(-1).raw(s.manifest).raw(s.signature).bytes();
         },
         kStagingBadManifestLength, StagingRefusal::ManifestLengthOutOfRange},
        {"manifest length 4194304 passes the length check",
         [](Scenario &s) {
             s.head =
                 PackageBytes().raw("ORVANEUP1\n").int32(4194304).raw(s.manifest).raw(s.signature).bytes();
         },
         kStagingManifestMismatch, StagingRefusal::ManifestPairCutShort},
        {"manifest other than the offered one",
         [](Scenario &s) { s.editOffer = [](UpdateOffer &o) { o.manifestSha256 = sha256Hex("other"); }; },
         kStagingManifestMismatch, StagingRefusal::ManifestDigestMismatch},
        {"signature over other bytes",
         [](Scenario &s) { s.signature = test::signWithTestKey(s.manifest + ' '); }, kStagingManifestMismatch,
         StagingRefusal::ManifestNotVerified},
        {"signed manifest that is not a player release",
         [](Scenario &s) {
             s.editManifest(
                 [](QJsonObject &m) { m.insert(QStringLiteral("edition"), QStringLiteral("editor")); });
         },
         kStagingManifestMismatch, StagingRefusal::ManifestNotVerified},
        {"manifest of another version",
         [](Scenario &s) {
             s.editManifest(
                 [](QJsonObject &m) { m.insert(QStringLiteral("version"), QStringLiteral("2.1.1")); });
         },
         kStagingReleaseMismatch, StagingRefusal::VersionMismatch},
        {"manifest without a version",
         [](Scenario &s) { s.editManifest([](QJsonObject &m) { m.remove(QStringLiteral("version")); }); },
         kStagingReleaseMismatch, StagingRefusal::VersionMismatch},
        {"manifest of another channel",
         [](Scenario &s) {
             s.editManifest([](QJsonObject &m) {
                 m.insert(QStringLiteral("channel"), QStringLiteral("Stable-no-warmup"));
             });
         },
         kStagingReleaseMismatch, StagingRefusal::ChannelMismatch},
        {"manifest of another build",
         [](Scenario &s) { s.editManifest([](QJsonObject &m) { m.insert(QStringLiteral("build"), 211); }); },
         kStagingReleaseMismatch, StagingRefusal::BuildMismatch},
        {"manifest build as text",
         [](Scenario &s) {
             s.editManifest([](QJsonObject &m) { m.insert(QStringLiteral("build"), QStringLiteral("210")); });
         },
         kStagingReleaseMismatch, StagingRefusal::BuildMismatch},
        {"manifest build beyond 64 bits",
         [](Scenario &s) {
             s.editManifest([](QJsonObject &m) { m.insert(QStringLiteral("build"), 1e300); });
         },
         kStagingReleaseMismatch, StagingRefusal::BuildMismatch},
        {"path length 0", [](Scenario &s) { s.entries[0].pathLength = 0; }, kBadPackagePathLength,
         StagingRefusal::PathLengthOutOfRange},
        {"path length 881", [](Scenario &s) { s.entries[0].pathLength = 881; }, kBadPackagePathLength,
         StagingRefusal::PathLengthOutOfRange},
        {"path length -1", [](Scenario &s) { s.entries[0].pathLength = -1; }, kBadPackagePathLength,
         StagingRefusal::PathLengthOutOfRange},
        {"path length 880 passes the length check",
         [](Scenario &s) {
             s.entries[0].path = QByteArray(880, 'a');
             s.entries[0].pathLength = 880;
         },
         kBadPackageEntry, StagingRefusal::PathNotListed},
        {"entry missing at the end", [](Scenario &s) { s.entries.removeLast(); }, kBadPackagePathLength,
         StagingRefusal::PathLengthOutOfRange},
        {"path cut short by the end of the file",
         [](Scenario &s) {
             s.entries.removeLast();
             s.tail = PackageBytes().int16(10).raw("empty").bytes();
         },
         kBadPackageEntry, StagingRefusal::HeaderPastEndOfFile},
        {"sizes cut short by the end of the file",
         [](Scenario &s) {
             s.entries.removeLast();
             s.tail = PackageBytes().int16(9).raw("empty.cfg").int64(4).raw(QByteArray(3, '\0')).bytes();
         },
         kBadPackageEntry, StagingRefusal::HeaderPastEndOfFile},
        {"path not in the file list",
         [](Scenario &s) {
             s.entries[0].path = "other.dll";
             s.entries[0].pathLength = 9;
         },
         kBadPackageEntry, StagingRefusal::PathNotListed},
        {"case variant of a listed path", [](Scenario &s) { s.entries[0].path = "Orvane.exe"; },
         kBadPackageEntry, StagingRefusal::PathNotListed},
        {"listed path repeated", [](Scenario &s) { s.entries[1] = s.entries[0]; }, kBadPackageEntry,
         StagingRefusal::PathRepeated},
        {"path that is not UTF-8", [](Scenario &s) { s.entries[0].path = "orvane.ex\xff"; }, kBadPackageEntry,
         StagingRefusal::PathNotUtf8},
        {"path in over-long UTF-8",
         [](Scenario &s) {
             s.entries[0].path = "orvane.ex\xc1\xa5"; // 'e' in two bytes
             s.entries[0].pathLength = 11;
         },
         kBadPackageEntry, StagingRefusal::PathNotUtf8},
        {"path with a UTF-16 surrogate in UTF-8",
         [](Scenario &s) {
             s.entries[0].path = "orvane.e\xed\xa0\x80";
             s.entries[0].pathLength = 11;
         },
         kBadPackageEntry, StagingRefusal::PathNotUtf8},
        {"unpacked size 268435457",
         [](Scenario &s) {
             s.entries[0].expandedSize = kMaxExpanded + 1;
             entryAfterOffer(s, kMaxExpanded);
         },
         kBadPackageEntry, StagingRefusal::ExpandedSizeOutOfRange},
        {"unpacked size -1", [](Scenario &s) { s.entries[0].expandedSize = -1; }, kBadPackageEntry,
         StagingRefusal::ExpandedSizeOutOfRange},
        {"unpacked size 268435456 passes the size check",
         [](Scenario &s) {
             s.entries[0].expandedSize = kMaxExpanded;
             entryAfterOffer(s, kMaxExpanded);
         },
         kPackageTruncated, StagingRefusal::LengthPrefixMismatch},
        {"stored size 3", [](Scenario &s) { s.entries[0].storedSize = 3; }, kBadPackageEntry,
         StagingRefusal::StoredSizeOutOfRange},
        {"stored size -1", [](Scenario &s) { s.entries[0].storedSize = -1; }, kBadPackageEntry,
         StagingRefusal::StoredSizeOutOfRange},
        {"stored size 269484033", [](Scenario &s) { s.entries[0].storedSize = kMaxStored + 1; },
         kBadPackageEntry, StagingRefusal::StoredSizeOutOfRange},
        {"stored size 269484032 passes the size check",
         [](Scenario &s) { s.entries[0].storedSize = kMaxStored; }, kPackageTruncated,
         StagingRefusal::StoredDataPastEndOfFile},
        {"running total past the offered total",
         [](Scenario &s) { s.editOffer = [](UpdateOffer &o) { o.expandedBytes -= 1; }; }, kBadPackageEntry,
         StagingRefusal::TotalAboveOffer},
        {"stored data cut short by the end of the file", [](Scenario &s) { s.entries.last().stored.chop(1); },
         kPackageTruncated, StagingRefusal::StoredDataPastEndOfFile},
        {"stored size one past the data at the end", [](Scenario &s) { s.entries.last().storedSize += 1; },
         kPackageTruncated, StagingRefusal::StoredDataPastEndOfFile},
        {"length prefix differs from the unpacked size",
         [](Scenario &s) { s.entry("orvane.exe").stored[3] = char(s.entry("orvane.exe").stored[3] + 1); },
         kPackageTruncated, StagingRefusal::LengthPrefixMismatch},
        {"damaged stream checksum",
         [](Scenario &s) {
             QByteArray &stored = s.entry("data/notes.txt").stored;
             stored[stored.size() - 1] = char(stored[stored.size() - 1] ^ 0x55);
         },
         kPackageUnpackFailed, StagingRefusal::ChecksumMismatch},
        {"damaged stream block",
         [](Scenario &s) {
             PackageEntry &entry = s.entry("orvane.exe");
             entry.stored = entry.stored.left(4) + QByteArray("\x78\x9c\xff\xff\xff\xff\xff\xff", 8);
             entry.storedSize = entry.stored.size();
         },
         kPackageUnpackFailed, StagingRefusal::StreamDamaged},
        {"stream with a preset dictionary",
         [](Scenario &s) {
             PackageEntry &entry = s.entry("orvane.exe");
             entry.stored = entry.stored.left(4) + QByteArray("\x78\xbb\x00\x00\x00\x01\x03\x00", 8);
             entry.storedSize = entry.stored.size();
         },
         kPackageUnpackFailed, StagingRefusal::StreamDamaged},
        {"one extra byte after the stream inside the stored size",
         [](Scenario &s) {
             PackageEntry &entry = s.entry("data/levels/one.dat");
             entry.stored.append('\0');
             entry.storedSize += 1;
         },
         kPackageUnpackFailed, StagingRefusal::BytesAfterStream},
        {"stream unpacks to more than the unpacked size",
         [](Scenario &s) {
             PackageEntry &entry = s.entry("data/notes.txt");
             entry.expandedSize -= 1;
             entry.stored.replace(0, 4, bigEndian32(quint32(entry.expandedSize)));
         },
         kPackageUnpackFailed, StagingRefusal::StreamSizeMismatch},
        {"stream unpacks to fewer than the unpacked size",
         [](Scenario &s) {
             PackageEntry &entry = s.entry("data/notes.txt");
             entry.expandedSize += 1;
             entry.stored.replace(0, 4, bigEndian32(quint32(entry.expandedSize)));
             entryAfterOffer(s, 1);
         },
         kPackageUnpackFailed, StagingRefusal::StreamSizeMismatch},
        {"stream cut short inside the stored size",
         [](Scenario &s) {
             PackageEntry &entry = s.entry("data/levels/one.dat");
             entry.stored.chop(100);
             entry.storedSize -= 100;
         },
         kPackageUnpackFailed, StagingRefusal::StreamDamaged},
        {"no stream for a non-empty file",
         [](Scenario &s) {
             PackageEntry &entry = s.entry("empty.cfg");
             entry.stored = bigEndian32(1);
             entry.expandedSize = 1;
             entryAfterOffer(s, 1);
         },
         kPackageUnpackFailed, StagingRefusal::StreamDamaged},
        {"content other than the listed one",
         [](Scenario &s) {
             s.entry("data/notes.txt") =
                 PackageEntry::of("data/notes.txt", compressible(900 * 1024 - 1) + '!');
         },
         kStagedFileCheckFailed + QStringLiteral("data/notes.txt"), StagingRefusal::ContentMismatch},
        {"one more entry after the last",
         [](Scenario &s) { s.entries.append(PackageEntry::of("orvane.exe", "#!/bin/sh\necho orvane\n")); },
         kStagingCountOrTotalMismatch, StagingRefusal::BytesAfterLastEntry},
        {"one stray byte after the last entry", [](Scenario &s) { s.tail = "\n"; },
         kStagingCountOrTotalMismatch, StagingRefusal::BytesAfterLastEntry},
        {"sizes add up to less than the offered total",
         [](Scenario &s) { s.editOffer = [](UpdateOffer &o) { o.expandedBytes += 1; }; },
         kStagingCountOrTotalMismatch, StagingRefusal::TotalBelowOffer},
    };

    return cases;
}

class HostilePackageTest : public StagePackageTest, public ::testing::WithParamInterface<HostileCase> {};

// Each row must fail with its sentence and the rule it is about, leave everything outside the staging
// directory as it was, and leave no staging directory behind (or the one that was there, as it was).
TEST_P(HostilePackageTest, IsRefusedWithItsSentenceAndRule) {
    const HostileCase &row = GetParam();
    {
        if (row.prepare) row.prepare(staging());
        const QStringList stagingBefore = snapshot(updates());

        Scenario scenario;
        row.edit(scenario);
        QByteArray bytes = scenario.bytes();
        offer = offerFor(scenario, bytes);
        if (scenario.editOffer) scenario.editOffer(offer);
        if (scenario.editPackageAfterOffer) scenario.editPackageAfterOffer(bytes);
        writePackage(bytes);
        const QStringList outsideBefore = snapshot(base, staging());

        QString message;
        StagingRefusal refusal = StagingRefusal::None;
        EXPECT_FALSE(
            stagePackage(embeddedTrustAnchor(), packagePath(), staging(), offer, &refusal, &message));
        EXPECT_EQ(message, row.message);
        EXPECT_EQ(refusal, row.refusal);
        EXPECT_EQ(snapshot(base, staging()), outsideBefore);
        switch (row.staging) {
        case StagingAfter::Absent:
            EXPECT_FALSE(QFileInfo::exists(staging()));
            break;
        case StagingAfter::AsPrepared:
            EXPECT_EQ(snapshot(updates()), stagingBefore);
            break;
        }
    }
}

// The row's name as a test name: letters and digits, everything else an underscore.
std::string hostileCaseName(const ::testing::TestParamInfo<HostileCase> &info) {
    std::string name;
    for (const char *c = info.param.name; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePackageTest, ::testing::ValuesIn(hostileCases()), hostileCaseName);

// The streaming unpacker must accept exactly the stored data that a whole-buffer uncompress2 with an
// output of E bytes accepts (the stream ends, E bytes out, every input byte used), and the Adler-32
// trailer is checked apart from the inflation. Every byte of a one-chunk entry's stream and bytes spread
// over a multi-chunk entry's stream are damaged in turn; each damaged package must meet uncompress2's
// verdict: refused as unpackable, or unpacked and then refused for its content (or staged, when the damage
// changes nothing that counts).
TEST_F(StagePackageTest, DamagedStreamsMeetTheVerdictOfAWholeBufferUncompress) {
    const struct {
        QByteArray path;
        qsizetype step;
    } targets[] = {{"orvane.exe", 1}, {"data/notes.txt", 797}};
    int run = 0;
    for (const auto &target : targets) {
        const Scenario original;
        PackageEntry pristine;
        for (const PackageEntry &entry : original.entries)
            if (entry.path == target.path) pristine = entry;
        const QByteArray stream = pristine.stored.mid(4);
        QByteArray listed;
        for (const ReleaseFile &file : original.files)
            if (file.path == target.path) listed = file.content;
        for (qsizetype position = 0; position < stream.size(); position += target.step) {
            for (const char flip : {char(0x01), char(0x80)}) {
                Scenario scenario;
                QByteArray damaged = stream;
                damaged[position] = char(damaged[position] ^ flip);
                scenario.entry(target.path).stored = pristine.stored.left(4) + damaged;

                QByteArray output(qsizetype(std::max<qint64>(pristine.expandedSize, 1)), Qt::Uninitialized);
                uLongf outputSize = uLongf(output.size());
                uLong inputSize = uLong(damaged.size());
                const int status =
                    uncompress2(reinterpret_cast<Bytef *>(output.data()), &outputSize,
                                reinterpret_cast<const Bytef *>(damaged.constData()), &inputSize);
                output.truncate(qsizetype(outputSize));
                QString expected;
                if (status != Z_OK || qint64(outputSize) != pristine.expandedSize ||
                    inputSize != uLong(damaged.size()))
                    expected = kPackageUnpackFailed;
                else if (output != listed)
                    expected = kStagedFileCheckFailed + QString::fromUtf8(target.path);

                useBase(temp.path() + QStringLiteral("/damaged") + QString::number(++run));
                QString message;
                const bool staged = stage(scenario, &message);
                EXPECT_EQ(staged, expected.isEmpty()) << target.path.toStdString() << " byte " << position;
                EXPECT_EQ(message, expected) << target.path.toStdString() << " byte " << position;
            }
        }
    }
}

// Entries are unpacked several at a time, yet the answer is the first failing check in package order, as
// if they were unpacked one by one. In each setup the first failure is found late (a large entry forged in
// its last byte) or early (a header the reader refuses) while later entries fail sooner or in other ways;
// every run must give the same sentence and rule.
TEST_F(StagePackageTest, SeveralBadEntriesAlwaysReportTheFirstInPackageOrder) {
    const auto forgedAtTheEnd = [](Scenario &s, const QByteArray &path) {
        for (const ReleaseFile &file : s.files) {
            if (file.path != path) continue;
            QByteArray content = file.content;
            content[content.size() - 1] = char(content[content.size() - 1] ^ 1);
            s.entry(path) = PackageEntry::of(path, content);
        }
    };
    const auto damagedStream = [](Scenario &s, const QByteArray &path) {
        PackageEntry &entry = s.entry(path);
        entry.stored = entry.stored.left(4) + QByteArray("\x78\x9c\xff\xff\xff\xff\xff\xff", 8);
        entry.storedSize = entry.stored.size();
    };
    const struct {
        const char *name;
        std::function<void(Scenario &)> edit;
        QString message;
        StagingRefusal refusal;
    } setups[] = {
        {"slow first failure",
         [&](Scenario &s) {
             // Package order: one.dat (forged), orvane.exe (damaged), notes.txt, orvane-updater.exe
             // (unlisted path), empty.cfg.
             std::swap(s.entries[0], s.entries[2]);
             forgedAtTheEnd(s, "data/levels/one.dat");
             damagedStream(s, "orvane.exe");
             s.entry("orvane-updater.exe").path = "orvane-updater.exf";
         },
         kStagedFileCheckFailed + QStringLiteral("data/levels/one.dat"), StagingRefusal::ContentMismatch},
        {"header refused after slow good entries",
         [&](Scenario &s) {
             // Package order: notes.txt, one.dat, orvane-updater.exe (unlisted path), orvane.exe
             // (damaged), empty.cfg.
             std::swap(s.entries[0], s.entries[3]);
             std::swap(s.entries[1], s.entries[2]);
             s.entry("orvane-updater.exe").path = "orvane-updater.exf";
             damagedStream(s, "orvane.exe");
         },
         kBadPackageEntry, StagingRefusal::PathNotListed},
    };
    for (const auto &setup : setups) {
        SCOPED_TRACE(setup.name);
        Scenario scenario;
        setup.edit(scenario);
        const QByteArray bytes = scenario.bytes();
        offer = offerFor(scenario, bytes);
        writePackage(bytes);
        for (int run = 0; run < 20; ++run) {
            const QString stagingPath = staging() + QString::number(run);
            QString message;
            StagingRefusal refusal = StagingRefusal::None;
            ASSERT_FALSE(
                stagePackage(embeddedTrustAnchor(), packagePath(), stagingPath, offer, &refusal, &message))
                << run;
            ASSERT_EQ(message, setup.message) << "run " << run;
            ASSERT_EQ(refusal, setup.refusal) << "run " << run;
            ASSERT_FALSE(QFileInfo::exists(stagingPath)) << run;
        }
    }
}

TEST_F(StagePackageTest, MissingPackageFileCreatesNothing) {
    Scenario scenario;
    offer = offerFor(scenario, scenario.bytes());
    QString message;
    EXPECT_FALSE(stagePackage(embeddedTrustAnchor(), packagePath(), staging(), offer, &message));
    EXPECT_EQ(message, kPackageMismatch);
    EXPECT_FALSE(QFileInfo::exists(staging()));
}

// Every prefix of a valid package, offered as it stands so that it gets past the size and digest check,
// fails with a sentence and never crashes or reads beyond its end.
TEST_F(StagePackageTest, EveryTruncationFailsWithASentence) {
    Scenario scenario;
    scenario.useFiles({{"orvane.exe", "#!/bin/sh\necho orvane\n"},
                       {"orvane-updater.exe", compressible(700)},
                       {"empty.cfg", ""}});
    const QByteArray whole = scenario.bytes();
    for (qsizetype length = 0; length < whole.size(); ++length) {
        const QByteArray prefix = whole.left(length);
        writePackage(prefix);
        offer = offerFor(scenario, prefix);
        QString message;
        const QString stagingPath = staging() + QString::number(length);
        ASSERT_FALSE(stagePackage(embeddedTrustAnchor(), packagePath(), stagingPath, offer, &message))
            << length;
        ASSERT_FALSE(message.isEmpty()) << length;
        ASSERT_FALSE(QFileInfo::exists(stagingPath)) << length;
    }
    writePackage(whole);
    offer = offerFor(scenario, whole);
    QString message;
    EXPECT_TRUE(stagePackage(embeddedTrustAnchor(), packagePath(), staging(), offer, &message))
        << message.toStdString();
}

// The publisher's reading of a package (readPackageContents, which inspect, offer and verify-package read
// first) and staging name the same first fault in the same order. Each package is staged with the offer
// the publisher signs for those bytes: their size and digest, the manifest's digest and identity, and the
// entries' total (where the publisher's reading refuses, the most an offer may state, the total that
// reading allows). Then a rule of the package reader that staging refuses with is the publisher's refusal
// too; a refusal of the signature or the identity, checked before the entries, may leave the publisher to
// refuse an entry after it (the publisher holds no key); a damaged stream or content, or a staged tree,
// leaves the publisher nothing to refuse. Staged with the case's own offer, every reader rule staging
// refuses with is the publisher's as well, except a total above the offer's, which only that offer bounds.
// Where the publisher's reading refuses, inspect exits 1 with its sentence.
class PublisherAgreesWithStagingTest : public StagePackageTest {
  protected:
    // The package's own offer, as the publisher makes it (see above).
    UpdateOffer publishersOffer() {
        UpdateOffer own;
        QFile file(packagePath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        own.sizeBytes = file.size();
        own.sha256 = fileSha256Hex(packagePath());
        PackageReader reader(file);
        PackageHead head;
        (void)reader.readHead(head);
        own.manifestSha256 = sha256Hex(head.manifestBytes);
        const ReleaseIdentity identity =
            readReleaseIdentity(QJsonDocument::fromJson(head.manifestBytes).object());
        own.version = identity.version;
        own.build = identity.build;
        PackageContents contents;
        own.expandedBytes =
            readPackageContents(packagePath(), contents) ? contents.expandedBytes : kMaxExpandedSize;
        return own;
    }

    StagingRefusal stagedRefusal(const UpdateOffer &withOffer) {
        const QString stagingPath = staging() + QString::number(++runs);
        StagingRefusal refusal = StagingRefusal::None;
        (void)stagePackage(embeddedTrustAnchor(), packagePath(), stagingPath, withOffer, &refusal, nullptr);
        EXPECT_TRUE(QDir(stagingPath).removeRecursively() || !QFileInfo::exists(stagingPath));
        return refusal;
    }

    // The package at packagePath(), with the offer that announced it when the case has one.
    void expectAgreement(const std::optional<UpdateOffer> &casesOffer) {
        PackageContents contents;
        StagingRefusal publisher = StagingRefusal::None;
        QString sentence;
        const bool accepted = readPackageContents(packagePath(), contents, &publisher, &sentence);
        EXPECT_EQ(accepted, publisher == StagingRefusal::None);
        EXPECT_TRUE(publisher == StagingRefusal::None || isPackageReaderRule(publisher)) << int(publisher);

        const StagingRefusal staged = stagedRefusal(publishersOffer());
        const auto beforeTheEntries = [](StagingRefusal rule) {
            return rule == StagingRefusal::ManifestDigestMismatch ||
                   rule == StagingRefusal::ManifestNotVerified || rule == StagingRefusal::VersionMismatch ||
                   rule == StagingRefusal::ChannelMismatch || rule == StagingRefusal::BuildMismatch;
        };
        const auto readerRuleBeforeTheEntries = [](StagingRefusal rule) {
            return rule == StagingRefusal::BadMagic || rule == StagingRefusal::ManifestLengthOutOfRange ||
                   rule == StagingRefusal::ManifestPairCutShort;
        };
        if (isPackageReaderRule(staged)) {
            EXPECT_EQ(publisher, staged) << "staged " << int(staged) << ", publisher " << int(publisher);
        } else if (beforeTheEntries(staged)) {
            EXPECT_FALSE(readerRuleBeforeTheEntries(publisher)) << int(publisher);
        } else {
            EXPECT_EQ(publisher, StagingRefusal::None)
                << "staged " << int(staged) << ", publisher " << int(publisher);
        }

        if (casesOffer) {
            const StagingRefusal stagedAsOffered = stagedRefusal(*casesOffer);
            if (isPackageReaderRule(stagedAsOffered) && stagedAsOffered != StagingRefusal::TotalAboveOffer) {
                EXPECT_EQ(publisher, stagedAsOffered)
                    << "staged as offered " << int(stagedAsOffered) << ", publisher " << int(publisher);
            }
        }

        if (publisher != StagingRefusal::None) {
            QString err;
            EXPECT_EQ(inspect(err), 1);
            EXPECT_TRUE(err.contains(sentence)) << err.toStdString();
        }
    }

    // inspect on the package, in this process: its exit code, and its standard error in err.
    int inspect(QString &err) {
        QString out;
        QTextStream outStream(&out);
        QTextStream errStream(&err);
        const int exitCode = runPublishTool({QStringLiteral("inspect"), packagePath()}, outStream, errStream);
        errStream.flush();
        return exitCode;
    }

    int runs = 0;
};

TEST_F(PublisherAgreesWithStagingTest, OnEveryHostilePackage) {
    for (const HostileCase &row : hostileCases()) {
        SCOPED_TRACE(row.name);
        Scenario scenario;
        row.edit(scenario);
        QByteArray bytes = scenario.bytes();
        UpdateOffer casesOffer = offerFor(scenario, bytes);
        if (scenario.editOffer) scenario.editOffer(casesOffer);
        if (scenario.editPackageAfterOffer) scenario.editPackageAfterOffer(bytes);
        writePackage(bytes);
        expectAgreement(casesOffer);
    }
}

TEST_F(PublisherAgreesWithStagingTest, OnEveryTruncation) {
    Scenario scenario;
    scenario.useFiles({{"orvane.exe", "#!/bin/sh\necho orvane\n"},
                       {"orvane-updater.exe", compressible(700)},
                       {"empty.cfg", ""}});
    const QByteArray whole = scenario.bytes();
    for (qsizetype length = 0; length <= whole.size(); ++length) {
        SCOPED_TRACE(length);
        const QByteArray prefix = whole.left(length);
        writePackage(prefix);
        expectAgreement(offerFor(scenario, prefix));
        if (HasFailure()) break;
    }
    QString err;
    EXPECT_EQ(inspect(err), 0) << err.toStdString();
}

// Save failures, brought about with a tiny file system, since root ignores permission bits. Entries are
// unpacked several at a time, so which of them meets a shortage first depends on timing; each case is made
// so that the first entry in package order fails whatever the others do, and the answer is always its.
class StagePackageSaveTest : public StagePackageTest {
  protected:
    // A staging directory on a tmpfs of the given size and inode count (the root directory is one inode).
    // Null when it is there, else why the test cannot run here.
    const char *mountSmallFilesystem(qint64 sizeBytes, qint64 inodes) {
#ifdef _WIN32
        // Under Wine the small volume is a folder of the drive with a volume mounted on it, which Windows
        // shows as a mount point and staging refuses like any link; Windows would give it a drive letter.
        static_cast<void>(sizeBytes);
        static_cast<void>(inodes);
        return "a small volume with a drive letter of its own, which the Wine run does not make";
#else
        filesystem.emplace(updates(), sizeBytes, inodes);
        return filesystem->isActive() ? nullptr : "cannot mount a tmpfs here";
#endif
    }

    // The nested files first: the first entry needs directories of its own.
    static Scenario nestedFilesFirst() {
        Scenario scenario;
        std::stable_sort(scenario.entries.begin(), scenario.entries.end(),
                         [](const PackageEntry &a, const PackageEntry &b) {
                             return a.path.contains('/') && !b.path.contains('/');
                         });
        return scenario;
    }

    void TearDown() override {
        filesystem.reset();
    }

    std::optional<test::SmallFilesystem> filesystem;
};

// The format leaves open what a parent directory that cannot be made reports; staging reports it as the
// failed save of the file it was made for.
TEST_F(StagePackageSaveTest, ParentDirectoryThatCannotBeMadeGivesTheSaveSentence) {
    // Inodes: the tmpfs root and the staging directory; "data" finds none left.
    if (const char *why = mountSmallFilesystem(16 << 20, 2)) GTEST_SKIP() << why;
    const Scenario scenario = nestedFilesFirst();
    QString message;
    StagingRefusal refusal = StagingRefusal::None;
    EXPECT_FALSE(stage(scenario, &message, &refusal));
    const QString first = QString::fromUtf8(scenario.entries[0].path);
    EXPECT_EQ(message, kCannotSave + staging() + QLatin1Char('/') + first);
    EXPECT_EQ(refusal, StagingRefusal::SaveFailed);
    EXPECT_FALSE(QFileInfo::exists(staging()));
}

TEST_F(StagePackageSaveTest, FullDiskGivesTheSaveSentenceAndLeavesNothing) {
    // The first entry is 600 KiB: it cannot fit, whatever the others take.
    if (const char *why = mountSmallFilesystem(128 << 10, 64)) GTEST_SKIP() << why;
    const Scenario scenario = nestedFilesFirst();
    ASSERT_GT(scenario.entries[0].expandedSize, 128 << 10);
    QString message;
    StagingRefusal refusal = StagingRefusal::None;
    EXPECT_FALSE(stage(scenario, &message, &refusal));
    const QString first = QString::fromUtf8(scenario.entries[0].path);
    EXPECT_EQ(message, kCannotSave + staging() + QLatin1Char('/') + first);
    EXPECT_EQ(refusal, StagingRefusal::SaveFailed);
    EXPECT_FALSE(QFileInfo::exists(staging()));
}

// A save that cannot happen is reported only once the content is proven, so a forged file still reports
// as forged whatever the disk does.
TEST_F(StagePackageSaveTest, ForgedContentIsReportedBeforeASaveFailure) {
    if (const char *why = mountSmallFilesystem(16 << 20, 2)) GTEST_SKIP() << why;
    Scenario scenario = nestedFilesFirst();
    PackageEntry &nested = scenario.entries[0];
    nested = PackageEntry::of(nested.path, "forged");
    QString message;
    StagingRefusal refusal = StagingRefusal::None;
    EXPECT_FALSE(stage(scenario, &message, &refusal));
    EXPECT_EQ(message, kStagedFileCheckFailed + QString::fromUtf8(nested.path));
    EXPECT_EQ(refusal, StagingRefusal::ContentMismatch);
}

TEST_F(StagePackageSaveTest, ManifestThatCannotBeSavedGivesTheSaveSentence) {
    // Inodes: root, staging, "data", "data/levels" and the five files; the manifest finds none left.
    if (const char *why = mountSmallFilesystem(16 << 20, 9)) GTEST_SKIP() << why;
    QString message;
    EXPECT_FALSE(stage(Scenario(), &message));
    EXPECT_EQ(message, kCannotSave + staging() + QStringLiteral("/release-manifest.json"));
    EXPECT_FALSE(QFileInfo::exists(staging()));
}

} // namespace
} // namespace updater
