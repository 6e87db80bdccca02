/*
 * Drives stageDelta through real files in a temporary directory: an installed release, a new
 * release and a delta between them. Most of the work is in building deltas byte by byte, so that
 * one field or stream can be wrong while the rest stays sound. The fixture writes both trees,
 * DeltaBytes assembles a delta, offerFor makes an offer that fits those exact bytes, and stage
 * writes the delta to disk and stages it. A successful run is proven by verifying the staged tree
 * as a release; a refused one by its rule, its sentence and the state of the staging path.
 */
#include "package/delta_staging.h"

#include "base/digest.h"
#include "package/delta_format.h"
#include "package/package_staging.h"
#include "publish/binary_diff.h"
#include "publish/delta_writer.h"
#include "publish/difference_encoder.h"
#include "release/tree_verification.h"
#include "tests/support/package_bytes.h"
#include "tests/support/printers.h"
#include "tests/support/release_tree.h"
#include "trust/offer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zstd.h>

#include <QtEndian>

#include <array>
#include <functional>
#include <initializer_list>
#include <limits>

namespace updater {
namespace {

// One zstd frame of content, with base as prefix when given, at this window log.
QByteArray frameOf(const QByteArray &content, const QByteArray *base = nullptr, int windowLog = 20) {
    // The default window of 2^20 bytes has to span the prefix and the content together, or matches
    // could not reach back into the base. The largest pair here, 409,600 bytes against 479,600,
    // needs 889,200 of the 1,048,576.
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0); // the window, not the size, sets memory
    // A prefix holds for the next frame alone and is referenced, not copied, so base must stay
    // alive until ZSTD_compress2 returns. The same bytes must be given to the decoder, or the
    // matches into them cannot be resolved.
    if (base) ZSTD_CCtx_refPrefix(context, base->constData(), size_t(base->size()));
    // ZSTD_compressBound is the worst case for this content, so one ZSTD_compress2 call has room
    // to finish the whole frame; the buffer is then cut to the size really written.
    QByteArray frame(qsizetype(ZSTD_compressBound(size_t(content.size()))), Qt::Uninitialized);
    const size_t size = ZSTD_compress2(context, frame.data(), size_t(frame.size()), content.constData(),
                                       size_t(content.size()));
    ZSTD_freeCCtx(context);
    frame.truncate(qsizetype(size));
    return frame;
}

// A diff's control stream from its instructions (copy, extra, seek).
QByteArray controlOf(std::initializer_list<std::array<qint64, 3>> instructions) {
    // An instruction takes 24 bytes, three signed 64-bit fields in big-endian order. Copy takes
    // bytes at the base position and adds the difference stream to them, extra takes bytes from
    // the extra stream, and seek then moves the base position. So {10, 0, -11} from position 0
    // copies ten bytes and ends at -1.
    QByteArray control;
    for (const auto &instruction : instructions)
        for (const qint64 field : instruction) {
            char bytes[8];
            qToBigEndian(field, bytes);
            control.append(bytes, 8);
        }
    return control;
}

// The three streams of a diff entry, each one zstd frame (the difference: or modelled).
struct DiffData {
    // The default coding lets a case name just the three streams in braces and get a zstd
    // difference. A stream without content is still a frame, frameOf(""), because a stored length
    // of zero is refused.
    QByteArray control, difference, extra;
    DifferenceCoding coding = DifferenceCoding::Zstd;
};

// ADD_FAILURE is used because a function that returns a value cannot use the ASSERT macros; the
// test is marked failed but goes on. The time passed to makeBinaryDiff is one minute ahead.
DiffData diffDataOf(const QByteArray &base, const QByteArray &content) {
    BinaryDiff diff;
    if (!makeBinaryDiff(base, content, std::chrono::steady_clock::now() + std::chrono::minutes(1), diff))
        ADD_FAILURE() << "no diff";
    return {frameOf(diff.control), frameOf(diff.difference), frameOf(diff.extra)};
}

// The same with the difference modelled (package/difference_model.h).
DiffData modelledDiffOf(const QByteArray &base, const QByteArray &content) {
    // Only the difference changes its coding: control and extra remain zstd frames. The encoder is
    // given the base as well as the diff, so the modelled stream belongs to this base.
    BinaryDiff diff;
    if (!makeBinaryDiff(base, content, std::chrono::steady_clock::now() + std::chrono::minutes(1), diff))
        ADD_FAILURE() << "no diff";
    return {frameOf(diff.control), encodeModelledDifference(base, diff), frameOf(diff.extra),
            DifferenceCoding::Modelled};
}

// The installed 1.0.0 and the new 1.1.0: an unchanged program, a file edited in a few places (a patch), a
// file that moved (a take from another path), a changed program and a new file (a full entry).
test::ReleaseTreeBuilder oldRelease() {
    // Built afresh on each call, so the fixture can ask for the manifest text again and again and
    // must get the same bytes each time. That holds because the contents are constants or come
    // from a size and a fixed seed. The orvane.exe that tests look up comes from the builder
    // itself, not from a call here.
    test::ReleaseTreeBuilder release;
    release.version(QStringLiteral("1.0.0"), 100).onlyExecutables();
    release.file(QStringLiteral("orvane-updater.exe"), "#!/bin/sh\necho helper\n");
    release.file(QStringLiteral("data/world.bin"), test::incompressibleBytes(300 * 1024, 7));
    release.file(QStringLiteral("old/place.dat"), test::incompressibleBytes(5000, 9));
    return release;
}

// Both replacements are as long as what they replace (five bytes for five, three for three), so
// the size stays 307,200. Cases rely on old and new world being equally long: other content of
// that size can then be told apart by digest alone.
QByteArray editedWorld() {
    QByteArray world = test::incompressibleBytes(300 * 1024, 7);
    world.replace(1000, 5, "HELLO");
    world.replace(200000, 3, "abc");
    return world;
}

// new/place.dat has the size and seed of old/place.dat, hence the same digest under another path,
// which is what makes it a take. The helper's text must also stay identical to oldRelease's, or it
// could no longer be kept without an entry.
test::ReleaseTreeBuilder newRelease() {
    test::ReleaseTreeBuilder release;
    release.version(QStringLiteral("1.1.0"), 110).onlyExecutables();
    release.file(QStringLiteral("orvane-updater.exe"), "#!/bin/sh\necho helper\n");
    release.file(QStringLiteral("data/world.bin"), editedWorld());
    release.file(QStringLiteral("new/place.dat"), test::incompressibleBytes(5000, 9));
    release.file(QStringLiteral("added.txt"), "a file the old release lacks\n");
    return release;
}

// A delta assembled field by field, so that each case can break one thing.
struct DeltaBytes {
    // The methods append to bytes and return the object, so calls chain in the order the fields
    // are stored. Nothing is checked here: a length, a kind or a size goes in as given, even when
    // it is out of range or does not fit the data behind it.
    QByteArray bytes;

    // The new manifest packed as a patch against the installed one.
    DeltaBytes(const QByteArray &installedManifest, const QByteArray &manifest, const QByteArray &signature) {
        // The order is fixed: magic, the installed manifest's digest in hex, the new manifest's
        // length and the packed length as four bytes each, the packed manifest, the signature.
        // Cases that damage the header compute their offsets from this order.
        bytes = kDeltaMagic.toByteArray();
        const QByteArray packed = frameOf(manifest, &installedManifest);
        raw(sha256Hex(installedManifest)).integer(qint32(manifest.size())).integer(qint32(packed.size()));
        raw(packed).raw(signature);
    }
    DeltaBytes &raw(const QByteArray &data) {
        bytes += data;
        return *this;
    }
    // The argument's type decides how many bytes are written, which is why callers cast. The
    // highest byte goes first: qint16(258) is 0x0102, so shifts of 8 and 0 append 1 and then 2.
    // Changing a cast at a call site changes the grammar of the delta.
    template <typename Integer> DeltaBytes &integer(Integer value) {
        for (int shift = int(sizeof(Integer)) * 8 - 8; shift >= 0; shift -= 8)
            bytes += char((quint64(value) >> shift) & 0xff);
        return *this;
    }
    // The length counts UTF-8 bytes, not characters. For data/world.bin the head is 2 bytes of
    // length, 14 of path, 1 of kind and 8 of size, 25 in all. The kind is written as its plain
    // number, so a test can pass one that does not exist.
    DeltaBytes &head(const QString &path, DeltaEntryKind kind, qint64 size) {
        const QByteArray utf8 = path.toUtf8();
        return integer(qint16(utf8.size())).raw(utf8).integer(quint8(kind)).integer(size);
    }
    // A take carries no data, only the digest by which staging finds an installed file; the path
    // it comes from is not stored. The digest is written as sha256 gives it, not in the hex form
    // used in the header.
    DeltaBytes &take(const QString &path, const QByteArray &content) {
        head(path, DeltaEntryKind::Take, content.size());
        return raw(sha256(content));
    }
    // Only the size of content is used. The frame is passed apart from it so that a case can state
    // one size and store a frame that makes something else.
    DeltaBytes &full(const QString &path, const QByteArray &content, const QByteArray &frame) {
        head(path, DeltaEntryKind::Full, content.size());
        return integer(qint64(frame.size())).raw(frame);
    }
    // Takes a size instead of the content, since the frame alone carries the bytes. The base path
    // stands between the head and the frame's length, with its own two-byte length.
    DeltaBytes &patch(const QString &path, qint64 size, const QString &base, const QByteArray &frame) {
        head(path, DeltaEntryKind::Patch, size);
        const QByteArray utf8 = base.toUtf8();
        return integer(qint16(utf8.size())).raw(utf8).integer(qint64(frame.size())).raw(frame);
    }
    // All three stream lengths come before the first stream, so the entry's header can be judged
    // whole without reading any data. The streams must follow in the order of their lengths:
    // control, difference, extra.
    DeltaBytes &diff(const QString &path, qint64 size, const QString &base, const DiffData &data) {
        head(path, DeltaEntryKind::Diff, size);
        const QByteArray utf8 = base.toUtf8();
        integer(qint16(utf8.size())).raw(utf8).integer(quint8(data.coding));
        integer(qint64(data.control.size())).integer(qint64(data.difference.size()));
        return integer(qint64(data.extra.size())).raw(data.control).raw(data.difference).raw(data.extra);
    }
};

class DeltaStagingTest : public ::testing::Test {
  protected:
    // The expected manifest digest comes from the builder, not from the tree on disk, so it stands
    // for what a signed offer would say. The staging directory is not made here because stageDelta
    // requires that it does not exist; a test that needs it taken makes it itself.
    void SetUp() override {
        ASSERT_TRUE(directory_.isValid());
        oldRelease().writeTo(installRoot());
        newRelease().writeTo(newRoot());
        offer_.version = QStringLiteral("1.1.0");
        offer_.build = 110;
        offer_.manifestSha256 = sha256Hex(newRelease().manifestText());
    }

    QString installRoot() const { return directory_.filePath(QStringLiteral("installed")); }
    QString newRoot() const { return directory_.filePath(QStringLiteral("new")); }
    // The parent directory jobs is not made by SetUp either, so a first successful staging also
    // has to create the parent.
    QString staging() const { return directory_.filePath(QStringLiteral("jobs/ready")); }
    QString deltaPath() const { return directory_.filePath(QStringLiteral("update.delta")); }
    // Computed from the builder, so it stays the digest of the genuine installed manifest even
    // after a test has changed files in the installed tree.
    QByteArray fromDigest() const { return sha256Hex(oldRelease().manifestText()); }

    DeltaBytes header() const {
        return DeltaBytes(oldRelease().manifestText(), newRelease().manifestText(), newRelease().signature());
    }

    // Every entry correct: the entries of the release as a publisher would choose them.
    DeltaBytes goodDelta() const {
        // Unlike the delta writer, which gives the unchanged helper no entry, this gives it a
        // take; both forms must stage to the same tree. The lambda may refer to files because
        // deltaEndingWith calls it before it returns.
        const auto files = newRelease().files();
        return deltaEndingWith([&](DeltaBytes &delta) {
            delta.take(QStringLiteral("orvane-updater.exe"), files[QStringLiteral("orvane-updater.exe")]);
        });
    }

    // The good delta's entries but the last, which `last` adds.
    DeltaBytes deltaEndingWith(const std::function<void(DeltaBytes &)> &last) const {
        // Four sound entries come first and the caller's entry is the fifth. A case that makes the
        // last one bad therefore shows that the earlier, good entries do not hide it.
        const auto files = newRelease().files();
        const QByteArray oldWorld = test::incompressibleBytes(300 * 1024, 7);
        DeltaBytes delta = header();
        delta.full(QStringLiteral("added.txt"), files[QStringLiteral("added.txt")],
                   frameOf(files[QStringLiteral("added.txt")]));
        delta.patch(QStringLiteral("data/world.bin"), editedWorld().size(), QStringLiteral("data/world.bin"),
                    frameOf(editedWorld(), &oldWorld));
        delta.take(QStringLiteral("new/place.dat"), files[QStringLiteral("new/place.dat")]);
        delta.full(QStringLiteral("orvane.exe"), files[QStringLiteral("orvane.exe")],
                   frameOf(files[QStringLiteral("orvane.exe")]));
        last(delta);
        return delta;
    }

    // Size and digest are those of the bytes given, damaged or not. Otherwise each broken delta
    // would be refused by the digest check at the start, and the rule under test would not be
    // reached. The total is the sum over the new release's files, so a case that states another
    // size for an entry, or leaves one out, must adjust expandedBytes too.
    DeltaOffer offerFor(const QByteArray &bytes) const {
        qint64 total = 0;
        for (const QByteArray &content : newRelease().files())
            total += content.size();
        return DeltaOffer{fromDigest(), QUrl(), bytes.size(), sha256Hex(bytes), total};
    }

    // Truncates whatever an earlier run left at the same path. The file is closed before staging
    // so that buffered bytes are on disk when stageDelta opens it by name.
    bool stage(const QByteArray &bytes, const DeltaOffer &delta, StagingRefusal *refusal, QString *message) {
        QFile file(deltaPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            ADD_FAILURE() << "cannot write the delta";
        file.close();
        return stageDelta(embeddedTrustAnchor(), deltaPath(), installRoot(), staging(), offer_, delta,
                          refusal, message);
    }

    // Runs the full verification of an installed release over the staged tree, so manifest,
    // signature and files are judged together. The version check makes sure that it is the new
    // release that was proven.
    void expectNewRelease() {
        VerifiedManifest staged;
        QString message;
        EXPECT_TRUE(
            verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, staging(), staged, &message))
            << message.toStdString();
        EXPECT_EQ(staged.identity().version, QStringLiteral("1.1.0"));
    }

    QTemporaryDir directory_;
    UpdateOffer offer_;
};

TEST_F(DeltaStagingTest, StagesTheWritersDeltaIntoTheNewReleaseAndLeavesTheInstalledTreeAlone) {
    // This case uses the real delta writer, so writer and stager are checked against each other
    // and not only against the hand-built grammar of DeltaBytes.
    DeltaSummary summary;
    QString message;
    ASSERT_TRUE(writeDelta(installRoot(), newRoot(), deltaPath(), summary, {}, &message))
        << message.toStdString();
    EXPECT_EQ(summary.kept, 1);          // the unchanged helper: no entry
    EXPECT_EQ(summary.takes, 1);         // the moved file
    EXPECT_EQ(summary.patches, 2);       // the edited world, and orvane.exe, which names its version
    EXPECT_EQ(summary.fullEntries, 1);   // the added file
    EXPECT_LT(summary.sizeBytes, 20000); // far below the 300 KiB of incompressible data it reproduces
    EXPECT_EQ(summary.fromManifestSha256, fromDigest());

    const DeltaOffer delta{summary.fromManifestSha256, QUrl(), summary.sizeBytes, summary.sha256,
                           summary.expandedBytes};
    // Starts at a value that success must overwrite; starting at None would pass even if
    // stageDelta left it untouched.
    StagingRefusal refusal = StagingRefusal::SaveFailed;
    ASSERT_TRUE(stageDelta(embeddedTrustAnchor(), deltaPath(), installRoot(), staging(), offer_, delta,
                           &refusal, &message))
        << message.toStdString();
    EXPECT_EQ(refusal, StagingRefusal::None);
    expectNewRelease();
    EXPECT_EQ(test::readTreeFile(staging(), QStringLiteral("data/world.bin")), editedWorld());
    // The helper was kept, so it reached the staging directory without an entry. Comparing bytes
    // would not show whether the permission to run was set, hence the separate check.
    EXPECT_TRUE(QFileInfo(staging() + QStringLiteral("/orvane-updater.exe")).isExecutable());
    // Verified again after staging: the takes and patches read from this tree, and it must still
    // be a whole release afterwards.
    VerifiedManifest installed;
    EXPECT_TRUE(verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, installRoot(), installed));
}

// An empty editOffer leaves the offer as offerFor made it. Refusal and sentence are both expected
// because several rules share one sentence, so the sentence alone would not show which rule was
// hit.
struct HostileCase {
    const char *name;
    std::function<QByteArray(const DeltaStagingTest &)> bytes; // empty: the good delta
    std::function<void(DeltaOffer &)> editOffer;
    StagingRefusal refusal;
    QString sentence;
};

// The fixture's builders are protected, and the case functions reach them through a reference, not
// through their own object, which protected access does not allow. These using declarations make
// them public, and the functions cast the fixture reference down to this class. The cast holds
// because the loop passes *this.
class HostileDeltaTest : public DeltaStagingTest {
  public:
    using DeltaStagingTest::goodDelta;
    using DeltaStagingTest::header;
};

TEST_F(HostileDeltaTest, EachIsRefusedWithItsSentenceAndTheRetryStartsClean) {
    const auto files = newRelease().files();
    const QByteArray world = editedWorld();
    const QByteArray oldWorld = test::incompressibleBytes(300 * 1024, 7);
    const QByteArray otherBase = test::incompressibleBytes(300 * 1024, 8);
    // The three sound entries that follow the world entry. They stay the same in each case, so a
    // refusal can be traced to the entry or offer that the case changed.
    const auto rest = [&](DeltaBytes &delta) {
        delta.take(QStringLiteral("new/place.dat"), files[QStringLiteral("new/place.dat")]);
        delta.full(QStringLiteral("orvane.exe"), files[QStringLiteral("orvane.exe")],
                   frameOf(files[QStringLiteral("orvane.exe")]));
        delta.take(QStringLiteral("orvane-updater.exe"), files[QStringLiteral("orvane-updater.exe")]);
    };
    // Returns a builder for a delta whose world entry alone is the caller's. The inner lambda
    // copies what it uses, which it must: worldEntry is a parameter and is gone once withWorld
    // returns. The callers' own lambdas refer to locals of the test, which outlive the loop that
    // runs them.
    const auto withWorld = [&](const std::function<void(DeltaBytes &)> &worldEntry) {
        return [=](const DeltaStagingTest &test) {
            DeltaBytes delta = static_cast<const HostileDeltaTest &>(test).header();
            delta.full(QStringLiteral("added.txt"), files[QStringLiteral("added.txt")],
                       frameOf(files[QStringLiteral("added.txt")]));
            worldEntry(delta);
            rest(delta);
            return delta.bytes;
        };
    };
    const QString worldPath = QStringLiteral("data/world.bin");
    const QByteArray oldManifest = oldRelease().manifestText();
    // The delta with its packed manifest replaced (and its length with it).
    const auto withPackedManifest = [](QByteArray bytes, const QByteArray &packed) {
        // Skips the magic, the digest and the four-byte manifest length, which leads to the packed
        // length. The old length is read first because it says how many bytes to replace; the new
        // one is written last, so the signature and entries behind it are found again.
        const qsizetype lengthAt = kDeltaMagic.size() + kDeltaFromDigestLength + 4;
        const auto was = qFromBigEndian<qint32>(bytes.constData() + lengthAt);
        bytes.replace(lengthAt + 4, was, packed);
        qToBigEndian(qint32(packed.size()), bytes.data() + lengthAt);
        return bytes;
    };
    // The sentence shows how far an entry got. kBadDeltaEntry belongs to refusals made from the
    // headers, kDeltaRebuildFailed to an entry whose data could not be turned into a file, and
    // kStagedFileCheckFailed with the path to a file that was made but has the wrong bytes. Where
    // a case departs from the stated sizes of the good delta on purpose, editOffer moves the total
    // along, so that the total is not what fails.
    const QList<HostileCase> cases = {
        {"take of a digest the installed tree lacks",
         withWorld([&](DeltaBytes &d) { d.take(worldPath, world); }),
         {},
         StagingRefusal::TakeNotInstalled,
         kBadDeltaEntry},
        {"patch against the wrong base",
         withWorld([&](DeltaBytes &d) {
             // The frame was made with the 307,200-byte world as prefix, but the entry names a
             // base of 5,000 bytes. Its matches reach back further than this base goes, so
             // decoding itself fails.
             d.patch(worldPath, world.size(), QStringLiteral("old/place.dat"), frameOf(world, &oldWorld));
         }),
         {},
         StagingRefusal::FrameDamaged,
         kDeltaRebuildFailed},
        {"patch producing other bytes",
         withWorld([&](DeltaBytes &d) {
             // The frame decodes without error and to exactly the stated 307,200 bytes, so nothing
             // before the comparison with the manifest's digest can notice it.
             d.patch(worldPath, world.size(), worldPath, frameOf(otherBase.left(world.size()), &oldWorld));
         }),
         {},
         StagingRefusal::ContentMismatch,
         kStagedFileCheckFailed + worldPath},
        {"take whose size is not its content's", withWorld([&](DeltaBytes &d) {
             // The digest is that of an installed file, so the header finds its source and passes.
             // The stated size is 4,999 for 5,000 bytes, and it takes the comparison after the
             // copy to refuse it.
             const QByteArray place = files[QStringLiteral("new/place.dat")];
             d.head(worldPath, DeltaEntryKind::Take, place.size() - 1).raw(sha256(place));
         }),
         [&](DeltaOffer &o) {
             // The total falls by 307,200 - 4,999 = 302,201, so that it still equals the sum of
             // the stated sizes.
             o.expandedBytes += files[QStringLiteral("new/place.dat")].size() - 1 - world.size();
         },
         StagingRefusal::ContentMismatch, kStagedFileCheckFailed + worldPath},
        {"take of an installed file whose content the new manifest does not list for the path",
         withWorld([&](DeltaBytes &d) { d.take(worldPath, files[QStringLiteral("new/place.dat")]); }),
         [&](DeltaOffer &o) {
             o.expandedBytes += files[QStringLiteral("new/place.dat")].size() - world.size();
         },
         StagingRefusal::ContentMismatch, kStagedFileCheckFailed + worldPath},
        {"diff against the wrong base: a copy past its end",
         withWorld([&](DeltaBytes &d) {
             // The control stream was made for a base of 307,200 bytes, so a copy soon asks for
             // bytes beyond the 5,000 that old/place.dat has.
             d.diff(worldPath, world.size(), QStringLiteral("old/place.dat"), diffDataOf(oldWorld, world));
         }),
         {},
         StagingRefusal::DiffInstructionInvalid,
         kDeltaRebuildFailed},
        {"diff producing other bytes",
         withWorld([&](DeltaBytes &d) {
             // The diff is sound and applies cleanly to the right base; it was just made for other
             // content of the same size. That leaves the digest to refuse it.
             d.diff(worldPath, world.size(), worldPath, diffDataOf(oldWorld, otherBase.left(world.size())));
         }),
         {},
         StagingRefusal::ContentMismatch,
         kStagedFileCheckFailed + worldPath},
        {"diff base not installed",
         withWorld([&](DeltaBytes &d) {
             d.diff(worldPath, world.size(), QStringLiteral("missing.bin"), diffDataOf(oldWorld, world));
         }),
         {},
         StagingRefusal::BaseNotInstalled,
         kBadDeltaEntry},
        {"diff whose control ends inside an instruction",
         withWorld([&](DeltaBytes &d) {
             // The instruction stream is cut from 24 bytes to 23 before it is packed. The frame is
             // whole, so the fault shows only once the decoded bytes are split into instructions.
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{0, world.size(), 0}}).chopped(1)), frameOf("d"), frameOf(world)});
         }),
         {},
         StagingRefusal::DiffInstructionInvalid,
         kDeltaRebuildFailed},
        {"diff with a negative copy",
         withWorld([&](DeltaBytes &d) {
             // The copy of -1 and the extra of 307,201 add up to exactly the unpacked size of
             // 307,200. A check of the sum alone would accept it, so each field must be judged by
             // itself.
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{-1, world.size() + 1, 0}})), frameOf(""), frameOf(world)});
         }),
         {},
         StagingRefusal::DiffInstructionInvalid,
         kDeltaRebuildFailed},
        {"diff whose extra runs past the unpacked size",
         withWorld([&](DeltaBytes &d) {
             // The extra stream really holds the 307,201 bytes asked for, so running out of input
             // is not what stops it: the limit on the output is.
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{0, world.size() + 1, 0}})), frameOf(""), frameOf(world + "x")});
         }),
         {},
         StagingRefusal::DiffInstructionInvalid,
         kDeltaRebuildFailed},
        {"diff whose copy and extra together overflow",
         withWorld([&](DeltaBytes &d) {
             // 10 plus (maximum - 5) is five more than a qint64 can hold. A sum that wrapped to a
             // negative number would pass a test against the size, so the fields have to be
             // compared with the room that is left.
             const qint64 huge = std::numeric_limits<qint64>::max();
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{10, huge - 5, 0}})), frameOf(QByteArray(10, 0)), frameOf(world)});
         }),
         {},
         StagingRefusal::DiffInstructionInvalid,
         kDeltaRebuildFailed},
        {"diff seeking before the base's start",
         withWorld([&](DeltaBytes &d) {
             // After the copy the base position is 10, and the seek of -11 leads to -1. The second
             // instruction copies nothing and supplies the other 307,190 bytes from extra, so the
             // output would have the right length if the seek were let through.
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{10, 0, -11}, {0, world.size() - 10, 0}})),
                     frameOf(QByteArray(10, 0)), frameOf(world.sliced(10))});
         }),
         {},
         StagingRefusal::DiffInstructionInvalid,
         kDeltaRebuildFailed},
        {"diff seeking past the base's end",
         withWorld([&](DeltaBytes &d) {
             // The seek goes to 307,201, one past the end of the base. The next instruction copies
             // nothing from there, so the position itself must be refused, not a read that follows
             // from it.
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{0, 0, oldWorld.size() + 1}, {0, world.size(), 0}})), frameOf(""),
                     frameOf(world)});
         }),
         {},
         StagingRefusal::DiffInstructionInvalid,
         kDeltaRebuildFailed},
        {"diff whose difference stream ends before its copies",
         withWorld([&](DeltaBytes &d) {
             // The copy needs 307,200 difference bytes and the stream holds 100. The base is long
             // enough, so the shortage of the difference is the one thing wrong.
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{world.size(), 0, 0}})), frameOf(QByteArray(100, 0)), frameOf("")});
         }),
         {},
         StagingRefusal::DiffInstructionInvalid,
         kDeltaRebuildFailed},
        {"diff with extra bytes no instruction uses",
         withWorld([&](DeltaBytes &d) {
             // The output would be complete and correct; six bytes of the extra stream are left
             // over. They are refused all the same, so a diff's streams have to be used up
             // exactly.
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{0, world.size(), 0}})), frameOf(""), frameOf(world + "unused")});
         }),
         {},
         StagingRefusal::DiffInstructionInvalid,
         kDeltaRebuildFailed},
        {"diff making fewer bytes than its unpacked size",
         withWorld([&](DeltaBytes &d) {
             // The single instruction uses its extra stream to the end and makes 307,199 bytes.
             // Each instruction is valid by itself, which is why the refusal is the size mismatch
             // and not an invalid instruction.
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{0, world.size() - 1, 0}})), frameOf(""), frameOf(world.chopped(1))});
         }),
         {},
         StagingRefusal::FrameSizeMismatch,
         kDeltaRebuildFailed},
        {"diff with bytes after its control frame",
         withWorld([&](DeltaBytes &d) {
             // The x is counted in the stored length of the control stream, so the lengths agree
             // and the bytes of the next stream are found where they should be. What is left after
             // the frame's end is the fault.
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{0, world.size(), 0}})) + "x", frameOf(""), frameOf(world)});
         }),
         {},
         StagingRefusal::BytesAfterFrame,
         kDeltaRebuildFailed},
        {"diff with a damaged difference frame",
         withWorld([&](DeltaBytes &d) {
             // No instruction copies anything, so the output does not depend on the difference
             // stream. It has to be a sound frame even so.
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{0, world.size(), 0}})), "not a frame", frameOf(world)});
         }),
         {},
         StagingRefusal::FrameDamaged,
         kDeltaRebuildFailed},
        {"diff with a modelled difference cut short",
         withWorld([&](DeltaBytes &d) {
             // The stored length shrinks with the stream, so the header is consistent and the loss
             // is noticed by the decoder alone.
             DiffData data = modelledDiffOf(oldWorld, world);
             data.difference.chop(3);
             d.diff(worldPath, world.size(), worldPath, data);
         }),
         {},
         StagingRefusal::FrameDamaged,
         kDeltaRebuildFailed},
        {"diff with bytes after its modelled difference",
         withWorld([&](DeltaBytes &d) {
             DiffData data = modelledDiffOf(oldWorld, world);
             data.difference += "x";
             d.diff(worldPath, world.size(), worldPath, data);
         }),
         {},
         StagingRefusal::BytesAfterFrame,
         kDeltaRebuildFailed},
        {"diff with a modelled difference of garbage, which runs out before the copies do",
         withWorld([&](DeltaBytes &d) {
             // One byte plus size - 1 bytes of noise keeps the stored length that of the genuine
             // stream. The decoder therefore meets nothing odd in the lengths and has to cope with
             // the content.
             DiffData data = modelledDiffOf(oldWorld, world);
             data.difference =
                 QByteArray(1, '\0') + test::incompressibleBytes(data.difference.size() - 1, 41);
             d.diff(worldPath, world.size(), worldPath, data);
         }),
         {},
         StagingRefusal::FrameDamaged,
         kDeltaRebuildFailed},
        {"diff with a modelled difference that decodes to other bytes",
         withWorld([&](DeltaBytes &d) {
             // One bit differs at offset 5,000 in the content the diff is made for. The decoder
             // has no reason to object, so the file is built in full and fails on its digest.
             QByteArray other = world;
             other[5000] = char(other.at(5000) ^ 1);
             d.diff(worldPath, world.size(), worldPath, modelledDiffOf(oldWorld, other));
         }),
         {},
         StagingRefusal::ContentMismatch,
         kStagedFileCheckFailed + worldPath},
        {"diff whose zstd difference is read as modelled",
         withWorld([&](DeltaBytes &d) {
             // The streams are those of a sound zstd diff; only the coding byte says otherwise.
             // Staging must go by that byte and not try the other decoder when the first one
             // fails.
             DiffData data = diffDataOf(oldWorld, world);
             data.coding = DifferenceCoding::Modelled;
             d.diff(worldPath, world.size(), worldPath, data);
         }),
         {},
         StagingRefusal::FrameDamaged,
         kDeltaRebuildFailed},
        {"diff with an unknown difference coding",
         withWorld([&](DeltaBytes &d) {
             // The coding is part of the entry's header, so an unknown one is refused there, with
             // the same rule as an unknown kind, and the sound streams behind it are not decoded.
             DiffData data = diffDataOf(oldWorld, world);
             data.coding = DifferenceCoding(3);
             d.diff(worldPath, world.size(), worldPath, data);
         }),
         {},
         StagingRefusal::UnknownKind,
         kBadDeltaEntry},
        {"diff whose extra frame asks for a larger window than a diff may use",
         withWorld([&](DeltaBytes &d) {
             // The frame asks for 2^24 bytes (16 MiB) where 2^23 (8 MiB) is allowed. The content
             // must be longer than 8 MiB, because zstd lowers the window to fit a known, smaller
             // input; 9 MiB keeps the larger window.
             const QByteArray big = test::incompressibleBytes(9 * 1024 * 1024, 3);
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{0, world.size(), 0}})), frameOf(""), frameOf(big, nullptr, 24)});
         }),
         {},
         StagingRefusal::WindowTooLarge,
         kDeltaRebuildFailed},
        {"diff with an empty stream",
         withWorld([&](DeltaBytes &d) {
             // The difference is stored as zero bytes, unlike frameOf(""), which is a frame that
             // unpacks to nothing. The instruction needs no difference bytes, so the stored length
             // is what is refused.
             d.diff(worldPath, world.size(), worldPath,
                    {frameOf(controlOf({{0, world.size(), 0}})), QByteArray(), frameOf(world)});
         }),
         {},
         StagingRefusal::StoredSizeOutOfRange,
         kBadDeltaEntry},
        {"diff streams together past the limit",
         withWorld([&](DeltaBytes &d) {
             // None of the three lengths is above the limit by itself; their sum is two above it.
             // No stream data needs to follow, because the header is refused before any would be
             // read.
             d.head(worldPath, DeltaEntryKind::Diff, world.size()).integer(qint16(worldPath.size()));
             d.raw(worldPath.toUtf8())
                 .integer(quint8(DifferenceCoding::Zstd))
                 .integer(qint64(kMaxDeltaDataSize))
                 .integer(qint64(1))
                 .integer(qint64(1));
         }),
         {},
         StagingRefusal::StoredSizeOutOfRange,
         kBadDeltaEntry},
        {"diff streams past the end of the file",
         withWorld([&](DeltaBytes &d) {
             // The lengths add up to 1,002,000 bytes, far more than the few entries that follow
             // can fill. Each is small enough to pass as a length, so it takes the comparison with
             // the file's end to refuse them.
             d.head(worldPath, DeltaEntryKind::Diff, world.size()).integer(qint16(worldPath.size()));
             d.raw(worldPath.toUtf8()).integer(quint8(DifferenceCoding::Zstd)).integer(qint64(1000));
             d.integer(qint64(1000)).integer(qint64(1000000));
         }),
         {},
         StagingRefusal::StoredDataPastEndOfFile,
         QStringLiteral("增量包被截断。")},
        {"a changed file with no entry",
         [&](const DeltaStagingTest &test) {
             // The world is listed at the same path in both manifests but with different digests,
             // so it cannot count as kept. The total offered drops by its size, which leaves the
             // missing entry as the fault.
             DeltaBytes delta = static_cast<const HostileDeltaTest &>(test).header();
             delta.full(QStringLiteral("added.txt"), files[QStringLiteral("added.txt")],
                        frameOf(files[QStringLiteral("added.txt")]));
             rest(delta);
             return delta.bytes;
         },
         [&](DeltaOffer &o) { o.expandedBytes -= world.size(); }, StagingRefusal::KeptNotInstalled,
         kBadDeltaEntry},
        {"a packed manifest that does not unpack to its stated length",
         [&](const DeltaStagingTest &test) {
             // The offset is that of the last byte of the big-endian manifest length, so flipping
             // its lowest bit changes the length by exactly one. A higher byte would change it by
             // 256 or more and might meet the length limit instead.
             const auto &t = static_cast<const HostileDeltaTest &>(test);
             QByteArray bytes = t.goodDelta().bytes;
             const qsizetype lengthAt = kDeltaMagic.size() + kDeltaFromDigestLength + 3;
             bytes[lengthAt] = char(bytes.at(lengthAt) ^ 1); // the stated length off by one
             return bytes;
         },
         {},
         StagingRefusal::ManifestDigestMismatch,
         kStagingManifestMismatch},
        {"a damaged manifest patch",
         [&](const DeltaStagingTest &test) {
             // The packed length still fits, since the damage changes a byte and adds none.
             // Whether decoding breaks off or makes other bytes, the answer is the same refusal,
             // so a caller need not tell the two apart.
             const auto &t = static_cast<const HostileDeltaTest &>(test);
             QByteArray packed = frameOf(newRelease().manifestText(), &oldManifest);
             packed[packed.size() / 2] = char(packed.at(packed.size() / 2) ^ 0x55);
             return withPackedManifest(t.goodDelta().bytes, packed);
         },
         {},
         StagingRefusal::ManifestDigestMismatch,
         kStagingManifestMismatch},
        {"a manifest patch against other installed bytes, which makes another manifest",
         [&](const DeltaStagingTest &test) {
             const auto &t = static_cast<const HostileDeltaTest &>(test);
             // Against the new manifest itself: the patch copies what only those bytes hold.
             const QByteArray otherInstalled = newRelease().manifestText();
             return withPackedManifest(t.goodDelta().bytes,
                                       frameOf(newRelease().manifestText(), &otherInstalled));
         },
         {},
         StagingRefusal::ManifestDigestMismatch,
         kStagingManifestMismatch},
        {"a delta of the former grammar, whose manifest is packed on its own",
         [&](const DeltaStagingTest &test) {
             // Everything after the magic is left as in the good delta, so the refusal must come
             // from the magic before any later field is interpreted.
             QByteArray bytes = static_cast<const HostileDeltaTest &>(test).goodDelta().bytes;
             bytes.replace(0, kDeltaMagic.size(), "ORVANEDELTA-v2\n");
             return bytes;
         },
         {},
         StagingRefusal::BadMagic,
         QStringLiteral("增量包格式错误。")},
        {"a packed manifest length past the limit",
         [&](const DeltaStagingTest &test) {
             // Sets the highest byte of the packed length, which makes it at least 0x7f000000, or
             // 2,130,706,432. As a signed 32-bit number that is still positive, so the upper limit
             // is tested and not a check for negative lengths.
             const auto &t = static_cast<const HostileDeltaTest &>(test);
             QByteArray bytes = t.goodDelta().bytes;
             bytes[kDeltaMagic.size() + kDeltaFromDigestLength + 4] = char(0x7f);
             return bytes;
         },
         {},
         StagingRefusal::ManifestLengthOutOfRange,
         kStagingBadManifestLength},
        {"patch base not installed",
         withWorld([&](DeltaBytes &d) {
             // The frame is sound for the old world; the base path alone is wrong, and it is
             // looked up in the installed manifest while the headers are read.
             d.patch(worldPath, world.size(), QStringLiteral("missing.bin"), frameOf(world, &oldWorld));
         }),
         {},
         StagingRefusal::BaseNotInstalled,
         kBadDeltaEntry},
        {"unpacked size past the limit",
         withWorld([&](DeltaBytes &d) {
             // One byte above the limit, with a stored size that is harmless. No frame is needed,
             // as the stated size is judged before any data is read.
             d.head(worldPath, DeltaEntryKind::Full, kMaxEntryExpandedSize + 1).integer(qint64(4));
         }),
         {},
         StagingRefusal::ExpandedSizeOutOfRange,
         kBadDeltaEntry},
        {"data size past the limit",
         withWorld([&](DeltaBytes &d) {
             // Here the unpacked size is right and the stored size is one above its limit, the
             // counterpart of the case before.
             d.head(worldPath, DeltaEntryKind::Full, world.size()).integer(qint64(kMaxDeltaDataSize + 1));
         }),
         {},
         StagingRefusal::StoredSizeOutOfRange,
         kBadDeltaEntry},
        {"sizes past the offered total",
         {},
         [](DeltaOffer &o) { o.expandedBytes -= 1; },
         StagingRefusal::TotalAboveOffer,
         kBadDeltaEntry},
        {"a frame that asks for a larger window than a full entry may use",
         withWorld([&](DeltaBytes &d) {
             // The frame would also make 9 MiB instead of the stated 307,200 bytes, yet the window
             // is what gets reported: it is judged before output is produced, because memory would
             // be taken for it.
             const QByteArray big = test::incompressibleBytes(9 * 1024 * 1024, 3);
             d.full(worldPath, world, frameOf(big, nullptr, 24));
         }),
         {},
         StagingRefusal::WindowTooLarge,
         kDeltaRebuildFailed},
        {"a frame that makes more than the unpacked size",
         withWorld([&](DeltaBytes &d) { d.full(worldPath, world, frameOf(world + "x")); }),
         {},
         StagingRefusal::FrameSizeMismatch,
         kDeltaRebuildFailed},
        {"bytes after the frame",
         withWorld([&](DeltaBytes &d) { d.full(worldPath, world, frameOf(world) + "x"); }),
         {},
         StagingRefusal::BytesAfterFrame,
         kDeltaRebuildFailed},
        {"an unknown kind",
         withWorld([&](DeltaBytes &d) { d.head(worldPath, DeltaEntryKind(5), world.size()); }),
         {},
         StagingRefusal::UnknownKind,
         kBadDeltaEntry},
        {"made for another installed release",
         [](const DeltaStagingTest &test) {
             const auto &t = static_cast<const HostileDeltaTest &>(test);
             QByteArray bytes = t.goodDelta().bytes;
             // Replaces the first digit of the installed manifest's digest with a different one
             // that is still valid hex, so the digest is well formed and simply names another
             // release.
             bytes[qsizetype(kDeltaMagic.size())] = bytes[qsizetype(kDeltaMagic.size())] == 'a' ? 'b' : 'a';
             return bytes;
         },
         {},
         StagingRefusal::InstalledNotBase,
         kInstalledNotDeltaBase},
        {"bytes after the last entry",
         [](const DeltaStagingTest &test) {
             return static_cast<const HostileDeltaTest &>(test).goodDelta().bytes + "x";
         },
         {},
         StagingRefusal::BytesAfterLastEntry,
         kStagingCountOrTotalMismatch},
    };
    // The cases share one fixture, so each pass must leave it as it found it: the installed tree
    // intact and the staging path free.
    for (const HostileCase &hostile : cases) {
        SCOPED_TRACE(hostile.name);
        const QByteArray bytes = hostile.bytes ? hostile.bytes(*this) : goodDelta().bytes;
        DeltaOffer delta = offerFor(bytes);
        if (hostile.editOffer) hostile.editOffer(delta);
        StagingRefusal refusal = StagingRefusal::None;
        QString message;
        EXPECT_FALSE(stage(bytes, delta, &refusal, &message));
        EXPECT_EQ(refusal, hostile.refusal);
        EXPECT_EQ(message, hostile.sentence);
        EXPECT_FALSE(QFileInfo::exists(staging()));

        // Nothing blocks the next attempt.
        const QByteArray good = goodDelta().bytes;
        // The good delta is staged into the very place where the bad one was just refused. That is
        // how a caller falls back after a refusal, and it would fail if a directory, a temporary
        // file or an open handle were left in the way.
        ASSERT_TRUE(stage(good, offerFor(good), &refusal, &message)) << message.toStdString();
        expectNewRelease();
        // A staged release blocks the path, so it has to go before the next case.
        ASSERT_TRUE(QDir(staging()).removeRecursively());
    }
}

TEST_F(DeltaStagingTest, EveryTruncationIsRefusedAndLeavesNothing) {
    // A small delta: the two programs only.
    test::ReleaseTreeBuilder small;
    // Only orvane.exe changes, so the delta is short enough to try each of its lengths. The helper
    // is the same as in the installed release and gets no entry.
    small.version(QStringLiteral("1.1.0"), 110).onlyExecutables();
    small.file(QStringLiteral("orvane-updater.exe"), "#!/bin/sh\necho helper\n");
    // SetUp has already written the larger new release here, and its files must not mix with the
    // smaller tree.
    ASSERT_TRUE(QDir(newRoot()).removeRecursively());
    small.writeTo(newRoot());
    offer_.manifestSha256 = sha256Hex(small.manifestText());
    DeltaSummary summary;
    ASSERT_TRUE(writeDelta(installRoot(), newRoot(), deltaPath(), summary));
    QFile file(deltaPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray whole = file.readAll();
    file.close();
    // Runs from the empty file to the file that lacks its last byte, so a cut falls at each field
    // boundary and also inside each field.
    for (qsizetype size = 0; size < whole.size(); ++size) {
        SCOPED_TRACE(size);
        const QByteArray cut = whole.left(size);
        // The offer is made to fit the cut file. With the digest of the whole delta, every round
        // would stop at the first check and say nothing about the parser.
        const DeltaOffer delta{summary.fromManifestSha256, QUrl(), cut.size(), sha256Hex(cut),
                               summary.expandedBytes};
        QString message;
        StagingRefusal refusal = StagingRefusal::None;
        // ASSERT ends the test at the first length that goes wrong; otherwise a staged tree left
        // behind would make the following rounds fail for another reason.
        ASSERT_FALSE(stage(cut, delta, &refusal, &message));
        EXPECT_FALSE(message.isEmpty());
        ASSERT_FALSE(QFileInfo::exists(staging()));
    }
    // The uncut bytes must succeed under the same offer, which shows that the refusals came from
    // the cuts. The null refusal pointer also covers a caller that does not ask for the rule.
    const DeltaOffer delta{summary.fromManifestSha256, QUrl(), whole.size(), summary.sha256,
                           summary.expandedBytes};
    QString message;
    EXPECT_TRUE(stage(whole, delta, nullptr, &message)) << message.toStdString();
}

// The rules a delta shares with a package are judged as a package's staging judges them: the release's
// identity by its three rules, and the staging path after every header, a path that is taken being
// refused and left as it was.
TEST_F(DeltaStagingTest, IdentityAndStagingPathAreJudgedByTheRulesOfAPackage) {
    const QByteArray good = goodDelta().bytes;
    // Just the first byte differs, and offerFor is given these bytes later, so the magic is what
    // gets refused.
    const QByteArray badMagic = QByteArray("X") + good.mid(1);
    const struct {
        // stagingTaken makes the staging directory exist beforehand. The last row combines it with
        // a bad magic, and expecting BadMagic there fixes the order of the two checks: the delta
        // is judged first, the path after it.
        const char *name;
        QByteArray bytes;
        std::function<void(UpdateOffer &)> editOffer;
        bool stagingTaken;
        StagingRefusal refusal;
        QString sentence;
    } cases[] = {
        {"offer of another version", good, [](UpdateOffer &o) { o.version = QStringLiteral("1.1.1"); }, false,
         StagingRefusal::VersionMismatch, kStagingReleaseMismatch},
        {"offer of another build", good, [](UpdateOffer &o) { o.build = 111; }, false,
         StagingRefusal::BuildMismatch, kStagingReleaseMismatch},
        {"staging path taken", good, {}, true, StagingRefusal::StagingExists, kStagingUnavailable},
        {"bad magic with the staging path taken",
         badMagic,
         {},
         true,
         StagingRefusal::BadMagic,
         QStringLiteral("增量包格式错误。")},
    };
    // offer_ belongs to the fixture and a row may change it, so it is put back before each row.
    const UpdateOffer original = offer_;
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        offer_ = original;
        if (row.editOffer) row.editOffer(offer_);
        if (row.stagingTaken) {
            ASSERT_TRUE(QDir().mkpath(staging()));
        }
        StagingRefusal refusal = StagingRefusal::None;
        QString message;
        EXPECT_FALSE(stage(row.bytes, offerFor(row.bytes), &refusal, &message));
        EXPECT_EQ(refusal, row.refusal);
        EXPECT_EQ(message, row.sentence);
        // The directory must exist afterwards exactly when it existed before: a refused run
        // neither leaves one of its own nor removes one that belongs to somebody else.
        EXPECT_EQ(QFileInfo(staging()).isDir(), row.stagingTaken);
        if (row.stagingTaken) {
            // The directory was made empty, so anything found in it would have been written by the
            // refused run.
            EXPECT_TRUE(QDir(staging()).isEmpty());
            ASSERT_TRUE(QDir(staging()).removeRecursively());
        }
    }
}

// The installed tree is proven by the same read that copies the takes, after every header was judged; its
// failure still decides over any entry's, whether the damaged file is taken or not, and whether the bad
// entry is refused by its header (before the read) or by its data (alongside it).
TEST_F(DeltaStagingTest, ADamagedInstalledTreeDecidesOverABadEntry) {
    const auto files = newRelease().files();
    // The good delta's entries but the last, which is bad in one of three ways.
    const QString updater = QStringLiteral("orvane-updater.exe");
    // The bad entry is the helper, the last in the delta, so the four sound entries before it have
    // work to do while the refusal comes about.
    const QByteArray updaterContent = files[updater];
    // The three rows meet the refusal at different times: before the installed files are read,
    // after the read, and in a worker alongside it. The order in which the failures are found
    // differs, but the one reported must not.
    const struct {
        const char *name;
        QByteArray bytes;
        qint64 sizeChange;  // of the entry's stated size, and so of the offered total
        StagingRefusal alone; // the refusal with the installed tree intact
    } badEntries[] = {
        {"a header refused before the read", deltaEndingWith([&](DeltaBytes &d) {
                                                 d.head(updater, DeltaEntryKind(5), updaterContent.size());
                                             }).bytes,
         0, StagingRefusal::UnknownKind},
        {"a take refused after the read",
         deltaEndingWith([&](DeltaBytes &d) {
             // The digest is right and installed, so the header passes; the stated size is one too
             // large. sizeChange adds the same one byte to the offered total to keep the total
             // from failing first.
             d.head(updater, DeltaEntryKind::Take, updaterContent.size() + 1).raw(sha256(updaterContent));
         }).bytes,
         1, StagingRefusal::ContentMismatch},
        {"a full entry refused while the tree is read", deltaEndingWith([&](DeltaBytes &d) {
                                                            d.full(updater, updaterContent,
                                                                   frameOf(updaterContent) + "x");
                                                        }).bytes,
         0, StagingRefusal::BytesAfterFrame},
    };
    // Same size, one byte changed: the take's copy is written in full before its digest fails.
    const QString damagedFiles[] = {QStringLiteral("old/place.dat"), // taken (as new/place.dat)
                                    QStringLiteral("orvane.exe")};   // neither taken nor a patch base
    // Each entry first runs against the intact tree to show that it is refused by its own rule.
    // Only then does InstalledTreeInvalid on a damaged tree prove that one refusal took the place
    // of the other.
    for (const auto &bad : badEntries) {
        SCOPED_TRACE(bad.name);
        DeltaOffer delta = offerFor(bad.bytes);
        delta.expandedBytes += bad.sizeChange;
        StagingRefusal refusal = StagingRefusal::None;
        QString message;
        EXPECT_FALSE(stage(bad.bytes, delta, &refusal, &message));
        EXPECT_EQ(refusal, bad.alone);
        EXPECT_FALSE(QFileInfo::exists(staging()));
        for (const QString &damaged : damagedFiles) {
            SCOPED_TRACE(damaged.toStdString());
            const QByteArray intact = test::readTreeFile(installRoot(), damaged);
            QByteArray changed = intact;
            // Flips a single bit in the middle, so the size still matches and the file has to be
            // read and hashed for the damage to show.
            changed[changed.size() / 2] = char(changed.at(changed.size() / 2) ^ 0x20);
            test::writeTreeFile(installRoot(), damaged, changed);
            EXPECT_FALSE(stage(bad.bytes, delta, &refusal, &message));
            EXPECT_EQ(refusal, StagingRefusal::InstalledTreeInvalid);
            // The sentence names the damaged installed file, not the path of the bad entry, so a
            // user is pointed to the tree that needs repair.
            EXPECT_EQ(message, kFileCheckFailed + damaged);
            EXPECT_FALSE(QFileInfo::exists(staging()));
            // Puts the original bytes back, since the next damaged file and the next entry both
            // need a tree with no other fault.
            test::writeTreeFile(installRoot(), damaged, intact);
        }
    }
}

// Entries are built largest first, but when several fail the one reported is the first in the delta: here
// the small full entry before the large patch, both producing other bytes than the manifest lists.
TEST_F(DeltaStagingTest, TheFirstBadEntryInDeltaOrderDecidesWhicheverIsBuiltFirst) {
    const auto files = newRelease().files();
    const QString added = QStringLiteral("added.txt");
    const QString world = QStringLiteral("data/world.bin");
    const QByteArray oldWorld = test::incompressibleBytes(300 * 1024, 7);
    // Turns the first letter from a into A, which keeps the length. The small entry then builds
    // without error and fails on its digest, as the large patch does, so the two can be told apart
    // only by the path in the sentence.
    QByteArray otherAdded = files[added];
    otherAdded[0] = char(otherAdded.at(0) ^ 0x20);
    DeltaBytes delta = header();
    delta.full(added, files[added], frameOf(otherAdded));
    // Also a frame that decodes well to the right size, but of content made from another seed.
    delta.patch(world, editedWorld().size(), world,
                frameOf(test::incompressibleBytes(editedWorld().size(), 8), &oldWorld));
    delta.take(QStringLiteral("new/place.dat"), files[QStringLiteral("new/place.dat")]);
    delta.full(QStringLiteral("orvane.exe"), files[QStringLiteral("orvane.exe")],
               frameOf(files[QStringLiteral("orvane.exe")]));
    delta.take(QStringLiteral("orvane-updater.exe"), files[QStringLiteral("orvane-updater.exe")]);
    // One run could pass by luck if the first failure to arrive were reported. Repeating it gives
    // a wrong choice many chances to show.
    for (int attempt = 0; attempt < 20; ++attempt) { // the builders race differently each time
        SCOPED_TRACE(attempt);
        StagingRefusal refusal = StagingRefusal::None;
        QString message;
        EXPECT_FALSE(stage(delta.bytes, offerFor(delta.bytes), &refusal, &message));
        EXPECT_EQ(refusal, StagingRefusal::ContentMismatch);
        // Both entries give ContentMismatch, so the path at the end of the sentence is what proves
        // the choice.
        EXPECT_EQ(message, kStagedFileCheckFailed + added);
        ASSERT_FALSE(QFileInfo::exists(staging()));
    }
}

// More new paths share one content than a single read of it copies: every one is staged and proven.
TEST_F(DeltaStagingTest, StagesManyTakesOfOneInstalledFile) {
    const QByteArray shared = test::incompressibleBytes(5000, 9); // old/place.dat
    // Starts from the usual new release, whose new/place.dat already has this content. With the 40
    // copies added that makes 41 takes from one installed file.
    test::ReleaseTreeBuilder many = newRelease();
    for (int copy = 0; copy < 40; ++copy)
        many.file(QStringLiteral("copies/%1.dat").arg(copy), shared);
    ASSERT_TRUE(QDir(newRoot()).removeRecursively());
    many.writeTo(newRoot());
    offer_.manifestSha256 = sha256Hex(many.manifestText());
    DeltaSummary summary;
    QString message;
    ASSERT_TRUE(writeDelta(installRoot(), newRoot(), deltaPath(), summary, {}, &message))
        << message.toStdString();
    EXPECT_EQ(summary.takes, 41);
    const DeltaOffer delta{summary.fromManifestSha256, QUrl(), summary.sizeBytes, summary.sha256,
                           summary.expandedBytes};
    ASSERT_TRUE(stageDelta(embeddedTrustAnchor(), deltaPath(), installRoot(), staging(), offer_, delta,
                           nullptr, &message))
        << message.toStdString();
    // Verification reads and hashes each listed file, so a copy that was cut short or skipped
    // would show up wherever among the 41 it was.
    VerifiedManifest staged;
    EXPECT_TRUE(verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, staging(), staged, &message))
        << message.toStdString();
    EXPECT_EQ(qsizetype(staged.files().size()), many.files().size());
    // Reads the last copy made by the loop directly, as a check that does not depend on the
    // verifier.
    EXPECT_EQ(test::readTreeFile(staging(), QStringLiteral("copies/39.dat")), shared);
}

// Every kind that can make a file from its old content makes the same bytes: a patch, a diff and a full
// entry of each pair, staged alike, and the publisher's in-memory application of the diff.
TEST(DeltaKindsTest, EveryKindMakesTheSameBytesFromTheSamePair) {
    const QByteArray code = test::incompressibleBytes(400 * 1024, 21);
    QByteArray relocated = code; // a change every page, as moved addresses give
    // Starts at 300 and steps by 4,096 through 409,600 bytes, which changes one bit in each of 100
    // pages. The unchanged stretches stay short, so a diff has to carry on across small
    // differences.
    for (qsizetype at = 300; at < relocated.size(); at += 4096)
        relocated[at] = char(relocated[at] ^ 0x10);
    // The 70,000 new bytes push all that follows offset 1,234 further back, so old and new
    // positions no longer agree. The result is 479,600 bytes long.
    QByteArray grown = code;
    grown.insert(1234, test::incompressibleBytes(70000, 22));
    // The third pair takes bytes from offset 5,000 on and then the first 4,000, so a diff that
    // copies both parts has to seek backwards. The others cover an empty result, a base of four
    // bytes under a much longer result, and an empty base.
    const QList<std::pair<QByteArray, QByteArray>> pairs = {
        {code, relocated},
        {code, grown},
        {code, code.sliced(5000, 100000) + code.first(4000)},
        {code, QByteArray()},
        {"tiny", code.first(20000)},
        {QByteArray(), "from nothing"},
    };
    const QString path = QStringLiteral("lib/code.bin");
    const QString helper = QStringLiteral("orvane-updater.exe");
    const QString application = QStringLiteral("orvane.exe");
    // Each pair gets its own temporary directory and releases, as the installed manifest and with
    // it the delta's base differ from pair to pair.
    for (qsizetype pair = 0; pair < pairs.size(); ++pair) {
        SCOPED_TRACE(pair);
        const auto &[before, after] = pairs.at(pair);
        QTemporaryDir directory;
        ASSERT_TRUE(directory.isValid());
        test::ReleaseTreeBuilder from;
        from.version(QStringLiteral("1.0.0"), 100)
            .onlyExecutables()
            .file(helper, "helper")
            .file(path, before);
        test::ReleaseTreeBuilder to;
        to.version(QStringLiteral("1.1.0"), 110).onlyExecutables().file(helper, "helper").file(path, after);
        const QString installed = directory.filePath(QStringLiteral("installed"));
        from.writeTo(installed);
        const auto files = to.files();
        UpdateOffer offer;
        offer.version = QStringLiteral("1.1.0");
        offer.build = 110;
        offer.manifestSha256 = sha256Hex(to.manifestText());

        BinaryDiff diff;
        ASSERT_TRUE(
            makeBinaryDiff(before, after, std::chrono::steady_clock::now() + std::chrono::minutes(1), diff));
        // Applying the diff in memory first separates the two possible causes: if this passes and
        // staging then fails, the fault lies in the packing or the stager, not in the diff.
        QByteArray inMemory;
        ASSERT_TRUE(applyBinaryDiff(before, diff, after.size(), inMemory));
        EXPECT_EQ(inMemory, after);

        // The diff twice: with its difference zstd's, and modelled (kind 0 here).
        for (const int kind :
             {int(DeltaEntryKind::Full), int(DeltaEntryKind::Patch), int(DeltaEntryKind::Diff), 0}) {
            SCOPED_TRACE(kind);
            DeltaBytes delta(from.manifestText(), to.manifestText(), to.signature());
            // The 0 in the list is a label for this loop and is not stored: the last branch also
            // calls delta.diff, which writes the Diff kind and tells the two codings apart by the
            // coding byte.
            if (kind == int(DeltaEntryKind::Full))
                delta.full(path, after, frameOf(after));
            else if (kind == int(DeltaEntryKind::Patch))
                delta.patch(path, after.size(), path, frameOf(after, &before));
            else if (kind == int(DeltaEntryKind::Diff))
                delta.diff(path, after.size(), path,
                           {frameOf(diff.control), frameOf(diff.difference), frameOf(diff.extra)});
            else
                delta.diff(path, after.size(), path,
                           {frameOf(diff.control), encodeModelledDifference(before, diff),
                            frameOf(diff.extra), DifferenceCoding::Modelled});
            delta.take(helper, files[helper]);
            delta.full(application, files[application], frameOf(files[application]));
            qint64 total = 0;
            // The total covers all files of the new release, the two programs included, because
            // each of them has an entry here.
            for (const QByteArray &content : files)
                total += content.size();
            const QString deltaPath = directory.filePath(QStringLiteral("update.delta"));
            QFile file(deltaPath);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(delta.bytes), delta.bytes.size());
            file.close();
            const DeltaOffer offered{sha256Hex(from.manifestText()), QUrl(), delta.bytes.size(),
                                     sha256Hex(delta.bytes), total};
            // stageDelta refuses a staging path that exists, and the earlier results of this pair
            // are still there, so each kind gets a directory of its own.
            const QString staging = directory.filePath(QStringLiteral("staged-%1").arg(kind));
            QString message;
            ASSERT_TRUE(stageDelta(embeddedTrustAnchor(), deltaPath, installed, staging, offer, offered,
                                   nullptr, &message))
                << message.toStdString();
            EXPECT_EQ(test::readTreeFile(staging, path), after);
        }
    }
}

TEST_F(DeltaStagingTest, RefusesAnInstalledTreeThatFailsVerification) {
    // Replaces 307,200 bytes with eight, so the file fails on its size as well as its digest. It
    // is also the base of the good delta's patch, so the patch is bound to go wrong too; the
    // tree's failure must still be the one reported. The manifest on disk is unchanged, and the
    // delta therefore still counts as made for this release.
    test::writeTreeFile(installRoot(), QStringLiteral("data/world.bin"), "tampered");
    const QByteArray bytes = goodDelta().bytes;
    StagingRefusal refusal = StagingRefusal::None;
    QString message;
    EXPECT_FALSE(stage(bytes, offerFor(bytes), &refusal, &message));
    EXPECT_EQ(refusal, StagingRefusal::InstalledTreeInvalid);
    EXPECT_EQ(message, kFileCheckFailed + QStringLiteral("data/world.bin"));
    EXPECT_FALSE(QFileInfo::exists(staging()));
}

} // namespace
} // namespace updater
