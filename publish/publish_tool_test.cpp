// The publishing tool as the publisher runs it: what it makes must be exactly what the helper accepts,
// so every artefact is checked with the helper's own verification (the test key is the embedded key here).

#include "publish/publish_tool.h"

#include "base/digest.h"
#include "base/file_io.h"
#include "package/delta_offer.h"
#include "package/delta_staging.h"
#include "package/package_staging.h"
#include "publish/manifest_builder.h"
#include "publish/offer_writer.h"
#include "publish/package_reader.h"
#include "publish/release_check.h"
#include "publish/secret_check.h"
#include "release/tree_verification.h"
#include "tests/support/helper_process.h"
#include "tests/support/host_files.h"
#include "tests/support/install_job.h"
#include "tests/support/posix_only.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"
#include "tests/support/test_key.h"
#include "trust/offer.h"

#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace updater {
namespace {

// What one in-process run of the tool leaves behind. The initial -1 is none of the PublishExit
// values, so a run whose code was never set cannot pass for done, refused or a usage error.
struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Calls runPublishTool directly, without starting a process, and collects both streams in strings.
// errIsTerminal keeps its default of false, so no progress line mixes into err and tests can
// compare its text exactly.
ToolRun runTool(const QStringList &arguments) {
    ToolRun run;
    QTextStream out(&run.out);
    QTextStream err(&run.err);
    run.exitCode = runPublishTool(arguments, out, err);
    // The streams are destroyed only after the return value has been made, so they are flushed
    // here instead of leaving it to their destructors.
    out.flush();
    err.flush();
    return run;
}

// Copies a tree as it is, links as links (Linux's cp -a, without times and owners), so that the copy keeps
// whatever the tool must refuse. False at the first entry that cannot be copied.
bool copyTreeAsIs(const QString &from, const QString &to) {
    // System makes Qt list dangling links and special files, and Hidden lists dot files; without
    // them the copy would quietly lack entries that the tool has to judge. FollowSymlinks is not
    // given, so a link to a folder is met as one entry and its target is not walked.
    QDirIterator entries(from, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        const QFileInfo entry = entries.fileInfo();
        // The rest of the path keeps its leading slash: from "/a/b" and an entry "/a/b/c/d",
        // "/c/d" is appended to the new root. For this, from must not end in a slash itself.
        const QString copy = to + path.mid(from.size());
        // Making the parent folder for each entry means the copy does not depend on the order in
        // which the iterator lists things, and the new root comes into being with the first entry.
        if (!QDir().mkpath(QFileInfo(copy).path())) return false;
        // The link test has to come first, because isDir and isFile follow links: a link to a
        // folder would otherwise become a real folder. symLinkTarget gives an absolute path, so a
        // relative link of the source arrives as an absolute one that points back into the source
        // tree. A socket or a pipe fits no branch and ends the copy with false.
        const bool copied = entry.isSymLink() ? test::makeSymbolicLink(entry.symLinkTarget(), copy)
                            : entry.isDir()   ? QDir().mkpath(copy)
                            : entry.isFile()  ? QFile::copy(path, copy)
                                              : false;
        if (!copied) return false;
    }
    return true;
}

// Creates the parent folders as needed and replaces the content of a file that is already there,
// which the tests use to change a tree after signing. A failed ASSERT leaves only this function;
// the caller goes on unless it wraps the call in ASSERT_NO_FATAL_FAILURE.
void writeFile(const QString &path, const QByteArray &bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

class PublishToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(directory.isValid());
        release = directory.path() + QStringLiteral("/release");
        writeFile(release + QStringLiteral("/orvane.exe"), "application");
        writeFile(release + QStringLiteral("/orvane-updater.exe"), test::standInHelper());
        writeFile(release + QStringLiteral("/data/levels.dat"), QByteArray(1000, 'x'));
        package = directory.path() + QStringLiteral("/orvane.package");
        writeFile(package, "package bytes");
        source = directory.path() + QStringLiteral("/source.json");
        writeFile(source, "{\"schema\": 1, \"channel\": \"stable-no-warmup\", \"feedUrl\": "
                          "\"https://updates.example.com/feed.json\", \"allowedHosts\": "
                          "[\"updates.example.com\"]}");
    }

    // Lies in the source tree, not in the temporary directory, so a test that names a key file as
    // an output must work on a copy of it.
    QString testKey() const {
        return test::sourcePath(QStringLiteral("tests/keys/test-only-release-key.pem"));
    }

    // Signs the tree in place as 2.3.4, build 234, which adds the manifest and its signature to
    // the release directory. It does not pass --replace, so it works once per tree; tests that
    // sign a second time run sign-tree themselves with that option.
    void signRelease() {
        const ToolRun run = runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(),
                                     QStringLiteral("--version"), QStringLiteral("2.3.4"),
                                     QStringLiteral("--build"), QStringLiteral("234"), release});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    }

    // Packs the signed release into packagePath and writes the envelope of its offer, as the feed serves
    // it, to envelopePath.
    void packAndOffer(const QString &packagePath, const QString &envelopePath, ToolRun &packed) {
        // The result travels through a reference because gtest's ASSERT macros need a function
        // that returns void. Callers wrap this function in ASSERT_NO_FATAL_FAILURE, or they would
        // carry on without a package or an envelope.
        packed = runTool({QStringLiteral("package"), release, packagePath});
        ASSERT_EQ(packed.exitCode, 0) << packed.err.toStdString();
        // The offer is made from the package just written, so the order of the two runs is fixed,
        // and the release must have been signed before either.
        const ToolRun offered =
            runTool(offerArguments(packagePath) + QStringList{QStringLiteral("--out"), envelopePath});
        ASSERT_EQ(offered.exitCode, 0) << offered.err.toStdString();
    }

    // The smallest set of options that makes a valid offer. Without --out the envelope goes to
    // standard output; callers append further options to the list. The address stays the same
    // whichever package is given, and the tool accepts a 2.3.5 package under this 2.3.4 address.
    QStringList offerArguments(const QString &packagePath) const {
        return {QStringLiteral("offer"),
                QStringLiteral("--key"),
                testKey(),
                QStringLiteral("--package"),
                packagePath,
                QStringLiteral("--url"),
                QStringLiteral("https://updates.example.com/orvane/2.3.4.package"),
                QStringLiteral("--source"),
                source};
    }

    // Deletes everything below it when the fixture is destroyed, so the tests leave their trees,
    // keys and packages where they are.
    QTemporaryDir directory;
    QString release;
    QString package;
    QString source;
};

TEST_F(PublishToolTest, SignTreeMakesATreeTheHelperVerifies) {
    const ToolRun run =
        runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(), QStringLiteral("--version"),
                 QStringLiteral("2.3.4"), QStringLiteral("--build"), QStringLiteral("234"), release});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    VerifiedManifest manifest;
    QString message;
    ASSERT_TRUE(verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, release, manifest, &message))
        << message.toStdString();
    EXPECT_EQ(manifest.identity().version, QStringLiteral("2.3.4"));
    EXPECT_EQ(double(manifest.identity().build), 234.0);
    EXPECT_EQ(manifest.identity().channel, QStringLiteral("stable-no-warmup"));
    QStringList listed;
    for (const auto &[path, digest] : manifest.files())
        listed.append(path);
    EXPECT_EQ(listed, (QStringList{QStringLiteral("data/levels.dat"), QStringLiteral("orvane-updater.exe"),
                                   QStringLiteral("orvane.exe")}));
}

// The offer states what the package holds, whatever the tree says by now: a tree re-signed as another
// release after packing does not leak into the offer.
TEST_F(PublishToolTest, OfferTakesEverythingFromThePackage) {
    signRelease();
    const QString packagePath = directory.path() + QStringLiteral("/orvane-2.3.4.package");
    ASSERT_EQ(runTool({QStringLiteral("package"), release, packagePath}).exitCode, 0);
    const QByteArray manifestSha256 = fileSha256Hex(release + QStringLiteral("/release-manifest.json"));
    writeFile(release + QStringLiteral("/data/levels.dat"), QByteArray(5000, 'y'));
    const ToolRun resigned =
        runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(), QStringLiteral("--version"),
                 QStringLiteral("2.3.5"), QStringLiteral("--build"), QStringLiteral("235"),
                 QStringLiteral("--replace"), release});
    ASSERT_EQ(resigned.exitCode, 0) << resigned.err.toStdString();

    const ToolRun run = runTool(offerArguments(packagePath) + QStringList{QStringLiteral("--base64")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The job record's text: Base64 on one line.
    const QByteArray envelope =
        QByteArray::fromBase64(run.out.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    UpdateOffer offer;
    QString message;
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), envelope, {QStringLiteral("updates.example.com")}, offer,
                            &message))
        << message.toStdString();
    EXPECT_EQ(offer.version, QStringLiteral("2.3.4"));
    EXPECT_EQ(offer.build, 234);
    EXPECT_EQ(offer.sizeBytes, QFileInfo(packagePath).size());
    EXPECT_EQ(offer.sha256, fileSha256Hex(packagePath));
    EXPECT_EQ(offer.manifestSha256, manifestSha256);
    EXPECT_EQ(offer.expandedBytes, 1000 + 11 + test::standInHelper().size());
    EXPECT_TRUE(offer.mirrorUrls.isEmpty());
    EXPECT_FALSE(offer.payload.contains(QStringLiteral("mirrorUrls")));

    // Mirrors go into the offer in their order, each under the address rule, at most eight.
    const QString mirror1 = QStringLiteral("https://updates.example.com/m1/2.3.4.package");
    const QString mirror2 = QStringLiteral("https://updates.example.com/m2/2.3.4.package");
    const QStringList mirrors{QStringLiteral("--mirror-url"), mirror1, QStringLiteral("--mirror-url"), mirror2};
    const ToolRun mirrored = runTool(offerArguments(packagePath) + mirrors);
    ASSERT_EQ(mirrored.exitCode, 0) << mirrored.err.toStdString();
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), mirrored.out.trimmed().toUtf8(),
                            {QStringLiteral("updates.example.com")}, offer, &message))
        << message.toStdString();
    EXPECT_EQ(offer.mirrorUrls, (QList<QUrl>{QUrl(mirror1), QUrl(mirror2)}));
    QStringList nine;
    for (int i = 0; i < 9; ++i) nine << QStringLiteral("--mirror-url") << mirror1;
    for (const QStringList &refused :
         {QStringList{QStringLiteral("--mirror-url"), QStringLiteral("https://elsewhere.example.net/p")},
          QStringList{QStringLiteral("--mirror-url"), QStringLiteral("http://updates.example.com/p")}, nine}) {
        const ToolRun refusedRun = runTool(offerArguments(packagePath) + refused);
        EXPECT_EQ(refusedRun.exitCode, 1);
        EXPECT_TRUE(refusedRun.err.contains(QStringLiteral("--mirror-url"))) << refusedRun.err.toStdString();
    }
}

// The envelope's payload as a JSON object.
QJsonObject payloadOf(const QByteArray &envelope) {
    const QJsonObject fields = QJsonDocument::fromJson(envelope).object();
    return QJsonDocument::fromJson(
               QByteArray::fromBase64(fields.value(QStringLiteral("payload")).toString().toLatin1()))
        .object();
}

QByteArray fileBytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// rollout re-signs the published offer with another share and nothing else changed but the stamps; the
// halt is share 0; the share's options are held to the client's rules, and only an offer of this key is
// re-signed.
TEST_F(PublishToolTest, RolloutReSignsTheOfferWithAnotherShare) {
    signRelease();
    const QString packagePath = directory.path() + QStringLiteral("/orvane-2.3.4.package");
    const QString first = directory.path() + QStringLiteral("/feed-10.json");
    ASSERT_EQ(runTool({QStringLiteral("package"), release, packagePath}).exitCode, 0);
    const ToolRun offered =
        runTool(offerArguments(packagePath) +
                QStringList{QStringLiteral("--rollout-percent"), QStringLiteral("10"),
                            QStringLiteral("--critical"), QStringLiteral("--minimum-version"),
                            QStringLiteral("2.0"), QStringLiteral("--mirror-url"),
                            QStringLiteral("https://updates.example.com/m/2.3.4.package"),
                            QStringLiteral("--out"), first});
    ASSERT_EQ(offered.exitCode, 0) << offered.err.toStdString();
    const QStringList hosts{QStringLiteral("updates.example.com")};
    UpdateOffer offer;
    QString message;
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), fileBytes(first), hosts, offer, &message))
        << message.toStdString();
    EXPECT_EQ(offer.rollout.percent, 10);
    EXPECT_FALSE(offer.rollout.startsAt.isValid());
    EXPECT_TRUE(offer.critical);
    EXPECT_EQ(offer.minimumVersion, QStringLiteral("2.0"));

    const auto rollout = [&](const QString &from, const QString &to, const QStringList &share) {
        return runTool(QStringList{QStringLiteral("rollout"), QStringLiteral("--key"), testKey(),
                                   QStringLiteral("--offer"), from, QStringLiteral("--out"), to} +
                       share);
    };
    const QString grown = directory.path() + QStringLiteral("/feed-grow.json");
    const ToolRun growing =
        rollout(first, grown,
                {QStringLiteral("--percent"), QStringLiteral("25"), QStringLiteral("--starts-at"),
                 QStringLiteral("2027-01-04T09:00:00+01:00"), QStringLiteral("--full-after-hours"),
                 QStringLiteral("48")});
    ASSERT_EQ(growing.exitCode, 0) << growing.err.toStdString();
    UpdateOffer regrown;
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), fileBytes(grown), hosts, regrown, &message))
        << message.toStdString();
    EXPECT_EQ(regrown.rollout.percent, 25);
    EXPECT_EQ(regrown.rollout.startsAt,
              QDateTime::fromString(QStringLiteral("2027-01-04T08:00:00Z"), Qt::ISODate));
    EXPECT_EQ(regrown.rollout.fullAfterHours, 48);
    // Everything else is the offer as published, the stamps renewed.
    QJsonObject before = payloadOf(fileBytes(first));
    QJsonObject after = payloadOf(fileBytes(grown));
    for (const char *renewed : {"rollout", "issuedAt", "expiresAt"}) {
        before.remove(QLatin1StringView(renewed));
        after.remove(QLatin1StringView(renewed));
    }
    EXPECT_EQ(after, before);
    EXPECT_TRUE(after.contains(QStringLiteral("mirrorUrls")));

    // The halt, from the grown offer; the stamps are fresh and the lifetime is --days.
    const QString halted = directory.path() + QStringLiteral("/feed-0.json");
    const ToolRun halt = rollout(
        grown, halted,
        {QStringLiteral("--percent"), QStringLiteral("0"), QStringLiteral("--days"), QStringLiteral("7")});
    ASSERT_EQ(halt.exitCode, 0) << halt.err.toStdString();
    UpdateOffer stopped;
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), fileBytes(halted), hosts, stopped, &message))
        << message.toStdString();
    EXPECT_EQ(rolloutShareAt(stopped.rollout, QDateTime::currentDateTimeUtc().addYears(1)), 0);
    EXPECT_EQ(payloadOf(fileBytes(halted)).value(QStringLiteral("rollout")).toObject(),
              (QJsonObject{{QStringLiteral("percent"), 0}}));
    const QDateTime issued = QDateTime::fromString(
        payloadOf(fileBytes(halted)).value(QStringLiteral("issuedAt")).toString(), Qt::ISODate);
    EXPECT_LE(std::abs(issued.secsTo(QDateTime::currentDateTimeUtc())), 60);
    EXPECT_EQ(issued.daysTo(QDateTime::fromString(
                  payloadOf(fileBytes(halted)).value(QStringLiteral("expiresAt")).toString(), Qt::ISODate)),
              7);

    // Refusals: each names its option, and nothing is written.
    QByteArray tampered = fileBytes(first);
    QJsonObject fields = QJsonDocument::fromJson(tampered).object();
    QJsonObject payload = payloadOf(tampered);
    payload.insert(QStringLiteral("sizeBytes"), 1);
    fields.insert(QStringLiteral("payload"),
                  QString::fromLatin1(QJsonDocument(payload).toJson(QJsonDocument::Compact).toBase64()));
    const QString forged = directory.path() + QStringLiteral("/forged.json");
    writeFile(forged, QJsonDocument(fields).toJson(QJsonDocument::Compact));
    const QString target = directory.path() + QStringLiteral("/refused.json");
    const struct {
        const char *name;
        QString from;
        QStringList share;
        const char *option;
    } refusals[] = {
        {"percent above 100", first, {QStringLiteral("--percent"), QStringLiteral("101")}, "--percent"},
        {"percent not a number", first, {QStringLiteral("--percent"), QStringLiteral("half")}, "--percent"},
        {"start without a period",
         first,
         {QStringLiteral("--percent"), QStringLiteral("5"), QStringLiteral("--starts-at"),
          QStringLiteral("2027-01-04T09:00:00Z")},
         "--starts-at"},
        {"start unreadable",
         first,
         {QStringLiteral("--percent"), QStringLiteral("5"), QStringLiteral("--starts-at"),
          QStringLiteral("monday"), QStringLiteral("--full-after-hours"), QStringLiteral("5")},
         "--starts-at"},
        {"period too long",
         first,
         {QStringLiteral("--percent"), QStringLiteral("5"), QStringLiteral("--starts-at"),
          QStringLiteral("2027-01-04T09:00:00Z"), QStringLiteral("--full-after-hours"),
          QStringLiteral("8761")},
         "--full-after-hours"},
        {"payload changed after signing",
         forged,
         {QStringLiteral("--percent"), QStringLiteral("5")},
         "--offer"},
        {"no envelope",
         directory.path() + QStringLiteral("/missing.json"),
         {QStringLiteral("--percent"), QStringLiteral("5")},
         "--offer"},
        {"output exists", first, {QStringLiteral("--percent"), QStringLiteral("5")}, "--out"},
    };
    // The offer verb holds its share and terms to the same rules.
    const std::pair<QStringList, const char *> offerRefusals[] = {
        {{QStringLiteral("--rollout-percent"), QStringLiteral("-1")}, "--rollout-percent"},
        {{QStringLiteral("--rollout-starts-at"), QStringLiteral("2027-01-04T09:00:00Z"),
          QStringLiteral("--rollout-full-after-hours"), QStringLiteral("5")},
         "--rollout-starts-at"},
        {{QStringLiteral("--rollout-percent"), QStringLiteral("5"),
          QStringLiteral("--rollout-full-after-hours"), QStringLiteral("0"),
          QStringLiteral("--rollout-starts-at"), QStringLiteral("2027-01-04T09:00:00Z")},
         "--rollout-full-after-hours"},
        {{QStringLiteral("--minimum-version"), QStringLiteral("2.x")}, "--minimum-version"},
    };
    for (const auto &[options, option] : offerRefusals) {
        SCOPED_TRACE(option);
        const ToolRun run =
            runTool(offerArguments(packagePath) + options + QStringList{QStringLiteral("--out"), target});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(QLatin1StringView(option))) << run.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(target));
    }
    for (const auto &row : refusals) {
        SCOPED_TRACE(row.name);
        const QString out = qstrcmp(row.option, "--out") == 0 ? grown : target;
        const QByteArray kept = fileBytes(out);
        const ToolRun run = rollout(row.from, out, row.share);
        EXPECT_EQ(run.exitCode, 1);
        // A file that exists is named by its path, every other fault by its option.
        EXPECT_TRUE(run.err.contains(out == grown ? grown : QString::fromLatin1(row.option)))
            << run.err.toStdString();
        EXPECT_EQ(fileBytes(out), kept);
    }
}

TEST_F(PublishToolTest, PackageWithItsOfferStagesIntoTheSignedTree) {
    signRelease();
    const QString packagePath = directory.path() + QStringLiteral("/out/orvane-2.3.4.package");
    const QString envelopePath = directory.path() + QStringLiteral("/out/offer-envelope.json");
    ASSERT_TRUE(QDir().mkpath(directory.path() + QStringLiteral("/out")));
    ToolRun packed;
    ASSERT_NO_FATAL_FAILURE(packAndOffer(packagePath, envelopePath, packed));

    // The printed numbers are the package file's own.
    const QByteArray sha256 = fileSha256Hex(packagePath);
    ASSERT_EQ(sha256.size(), 64);
    EXPECT_EQ(packed.out, QStringLiteral("sizeBytes %1\nsha256 %2\nexpandedBytes %3\n")
                              .arg(QFileInfo(packagePath).size())
                              .arg(QString::fromLatin1(sha256))
                              .arg(1000 + 11 + test::standInHelper().size()));
    EXPECT_TRUE(packed.err.isEmpty());

    // The application's side: verify the envelope as downloaded, then stage the package it names.
    UpdateOffer offer;
    QString message;
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), readFileLimited(envelopePath, kMaxEnvelopeSize),
                            {QStringLiteral("updates.example.com")}, offer, &message))
        << message.toStdString();
    EXPECT_EQ(offer.sizeBytes, QFileInfo(packagePath).size());
    EXPECT_EQ(offer.sha256, sha256);
    EXPECT_EQ(offer.expandedBytes, 1000 + 11 + test::standInHelper().size());
    const QString staging = directory.path() + QStringLiteral("/job/ready");
    ASSERT_TRUE(stagePackage(embeddedTrustAnchor(), packagePath, staging, offer, &message))
        << message.toStdString();

    VerifiedManifest manifest;
    ASSERT_TRUE(verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, staging, manifest, &message))
        << message.toStdString();
    EXPECT_EQ(manifest.identity().version, QStringLiteral("2.3.4"));
    for (const QString &file : {QStringLiteral("orvane.exe"), QStringLiteral("orvane-updater.exe"),
                                QStringLiteral("data/levels.dat"), QStringLiteral("release-manifest.json"),
                                QStringLiteral("release-manifest.sig")})
        EXPECT_EQ(readFileLimited(staging + u'/' + file, 100000),
                  readFileLimited(release + u'/' + file, 100000))
            << file.toStdString();
}

TEST_F(PublishToolTest, PackageNeverReplacesAnExistingFile) {
    signRelease();
    // The release is properly signed, so the existing output file is the only reason left for a
    // refusal.
    const ToolRun run = runTool({QStringLiteral("package"), release, package});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(package)) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty());
    // The exit code alone would not show a file that was emptied before the refusal, hence the
    // look at its content.
    EXPECT_EQ(readFileLimited(package, 1000), QByteArray("package bytes"));

    // Nor a link that points nowhere yet: saving through it would create its target.
    if (test::skipCaseWithoutLinksToFiles("a dangling link")) return;
    // QFileInfo::exists follows links and answers false for a dangling one, so a tool that asked
    // only this would take the path as free and write through it to the target.
    const QString link = directory.path() + QStringLiteral("/link.package");
    const QString linkTarget = directory.path() + QStringLiteral("/elsewhere.package");
    ASSERT_TRUE(test::makeSymbolicLink(linkTarget, link));
    EXPECT_EQ(runTool({QStringLiteral("package"), release, link}).exitCode, 1);
    // The target is checked, not the link: a package written through the link would appear there.
    EXPECT_FALSE(QFileInfo::exists(linkTarget));
}

// The application's side as the demo runs it: orvane-app-driver verifies the downloaded envelope against
// the allowed hosts and stages the package, in a process of its own.
TEST_F(PublishToolTest, ApplicationDriverStagesWhatTheToolPublished) {
    signRelease();
    const QString packagePath = directory.path() + QStringLiteral("/orvane-2.3.4.package");
    const QString envelopePath = directory.path() + QStringLiteral("/offer-envelope.json");
    ToolRun packed;
    ASSERT_NO_FATAL_FAILURE(packAndOffer(packagePath, envelopePath, packed));
    const QString staged = directory.path() + QStringLiteral("/staged");
    const QString host = QStringLiteral("updates.example.com");

    // In order: the staged row creates the directory that the last row finds.
    const struct {
        const char *name;
        QStringList arguments;
        int exitCode;
        QString err;     // the start of standard error (a whole sentence with its line feed)
        bool treeStaged; // afterwards the staging directory holds the verified release
    } cases[] = {
        {"no allowed host",
         {QStringLiteral("stage"), packagePath, envelopePath, staged},
         2,
         QStringLiteral("usage: "),
         false},
        {"download host not allowed",
         {QStringLiteral("stage"), packagePath, envelopePath, staged, QStringLiteral("cdn.example.com")},
         1,
         kOfferDownloadInvalid + u'\n',
         false},
        {"offer file is not an envelope",
         {QStringLiteral("stage"), packagePath, packagePath, staged, host},
         1,
         kOfferSignatureInvalid + u'\n',
         false},
        {"package is not the offered one",
         {QStringLiteral("stage"), envelopePath, envelopePath, staged, host},
         1,
         kPackageMismatch + u'\n',
         false},
        {"staged", {QStringLiteral("stage"), packagePath, envelopePath, staged, host}, 0, QString(), true},
        {"staging directory exists",
         {QStringLiteral("stage"), packagePath, envelopePath, staged, host},
         1,
         kStagingUnavailable + u'\n',
         true},
    };
    for (const auto &test : cases) {
        QProcess driver;
        driver.start(test::appDriverProgram(), test.arguments);
        ASSERT_TRUE(driver.waitForFinished(60000)) << test.name;
        // On Windows the driver's standard error is in text mode: its lines end in "\r\n".
        const QString err = QString::fromUtf8(driver.readAllStandardError())
                                .replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        EXPECT_EQ(driver.exitStatus(), QProcess::NormalExit) << test.name;
        EXPECT_EQ(driver.exitCode(), test.exitCode) << test.name << ": " << err.toStdString();
        if (test.err.isEmpty())
            EXPECT_TRUE(err.isEmpty()) << test.name << ": " << err.toStdString();
        else
            EXPECT_TRUE(err.startsWith(test.err)) << test.name << ": " << err.toStdString();
        if (test.treeStaged) {
            VerifiedManifest manifest;
            QString message;
            EXPECT_TRUE(
                verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, staged, manifest, &message))
                << test.name << ": " << message.toStdString();
        } else {
            EXPECT_FALSE(QFileInfo::exists(staged)) << test.name;
        }
    }
}

// Compares three sources of the same public key: the file written by keygen, the text it prints,
// and what public-key derives from the private half alone.
TEST_F(PublishToolTest, KeygenMakesAUsableKeyAndNeverReplacesOne) {
    const QString privateKey = directory.path() + QStringLiteral("/release.pem");
    const QString publicKey = directory.path() + QStringLiteral("/release.pub.b64");
    const ToolRun made = runTool({QStringLiteral("keygen"), privateKey, publicKey});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    const QByteArray publicText = readFileLimited(publicKey, 1000);
    // The file holds exactly the 96 characters with no line feed after them, while the printed
    // line is trimmed before it is compared.
    EXPECT_EQ(publicText.size(), 96);
    EXPECT_EQ(made.out.trimmed().toLatin1(), publicText);

    const ToolRun shown = runTool({QStringLiteral("public-key"), QStringLiteral("--key"), privateKey});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_EQ(shown.out.trimmed().toLatin1(), publicText);

    const QByteArray pemBefore = readFileLimited(privateKey, 100000);
    // Both files exist now. A replaced private key could not be recovered from the public one, so
    // the content of the PEM file is compared as well as the exit code.
    const ToolRun again = runTool({QStringLiteral("keygen"), privateKey, publicKey});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_FALSE(again.err.isEmpty());
    EXPECT_EQ(readFileLimited(privateKey, 100000), pemBefore);
}

// A file of this size without writing its bytes: the checks look at sizes before they read anything.
void makeSparseFile(const QString &path, qint64 size) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    // NewOnly makes the call fail when the file exists, so that an existing file is not resized by
    // accident. A test must use a fresh path.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    // Growing a file this way sets its length only. On a file system with sparse files even the
    // rows that need gigabytes take hardly any room.
    ASSERT_TRUE(file.resize(size));
}

// A name that is not UTF-8: Qt cannot spell it, so the bytes go to the file system directly.
void makeNonUtf8File(const QString &directory) {
    // The byte E9 would open a three-byte sequence in UTF-8, but a dot follows, which makes the
    // name invalid. The dot also ends the hexadecimal escape, as it is no hex digit.
    const std::string path = QFile::encodeName(directory).toStdString() + "/caf\xe9.txt";
    // The temporary stream closes the file at the end of this statement, so the check on the next
    // line already finds it on disk.
    std::ofstream(path) << "latin-1 name";
    // Some file systems refuse such names; the test then stops at its preparation and does not
    // blame the tool for a missing message.
    ASSERT_TRUE(std::ifstream(path).good());
}

// GCC 12 warns about members left out of a designated initializer even when they have defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// A release whose helper trusts another key than the next release's can never be updated: sign-tree and
// verify-tree read the key the tree's "orvane-updater.exe" holds and refuse it, naming both keys, unless it
// is the signing key or the key declared with --next-public-key. In that rotation the helper must also carry
// the signing key as its predecessor, or the next release could not install over the tree signed with it.
TEST_F(PublishToolTest, TheTreesHelperMustTrustTheKeyOfTheNextRelease) {
    const QString other = directory.path() + QStringLiteral("/other");
    ASSERT_EQ(
        runTool({QStringLiteral("keygen"), other + QStringLiteral(".pem"), other + QStringLiteral(".b64")})
            .exitCode,
        0);
    const QByteArray signingKey = test::testSigningKey().publicKeyBase64();
    const QByteArray otherKey = readFileLimited(other + QStringLiteral(".b64"), 1000);
    const QStringList next{QStringLiteral("--next-public-key"), other + QStringLiteral(".b64")};
    const QByteArray realHelper = readFileLimited(test::helperProgram(), 1 << 30);
    ASSERT_FALSE(realHelper.isEmpty()) << test::helperProgram().toStdString();
    const QByteArray rotation = test::standInHelperTrusting(otherKey, signingKey);
    const QString bothNamed = QStringLiteral("orvane-updater.exe: ") +
                              kHelperOtherKey.arg(QString::fromLatin1(otherKey), QString::fromLatin1(signingKey));
    const struct {
        const char *name;
        QByteArray helper;
        QStringList more;   // options after the signing key
        QString refusal;    // empty: signed, and verify-tree with the same options accepts it
        QByteArray trusted; // the key reported
        QByteArray predecessor = {}; // the predecessor reported
    } rows[] = {
        {"the helper trusts the signing key", test::standInHelper(), {}, {}, signingKey},
        {"the real helper built with the test key", realHelper, {}, {}, signingKey},
        {"the helper trusts another key", test::standInHelperTrusting(otherKey), {}, bothNamed, {}},
        {"the helper trusts the declared next key, the signing key its predecessor", rotation, next, {}, otherKey,
         signingKey},
        {"the helper trusts the declared next key without the signing key as predecessor",
         test::standInHelperTrusting(otherKey), next,
         QStringLiteral("orvane-updater.exe: ") +
             kHelperNoPredecessor.arg(QString::fromLatin1(otherKey), QString::fromLatin1(signingKey)),
         {}},
        {"the declared next key's helper carries another predecessor",
         test::standInHelperTrusting(otherKey, otherKey), next,
         QStringLiteral("orvane-updater.exe: ") +
             kHelperNoPredecessor.arg(QString::fromLatin1(otherKey), QString::fromLatin1(signingKey)),
         {}},
        {"a next key is declared, the helper trusts the signing key", test::standInHelper(), next,
         QStringLiteral("orvane-updater.exe: ") +
             kHelperOtherKey.arg(QString::fromLatin1(signingKey), QString::fromLatin1(otherKey)),
         {}},
        {"no key found in the helper", "a program without a marked key", {},
         QStringLiteral("orvane-updater.exe: ") + kHelperNoKey, {}},
        {"two candidate keys", test::standInHelper() + test::standInHelperTrusting(otherKey), {},
         QStringLiteral("orvane-updater.exe: ") +
             kHelperManyKeys.arg(2).arg(QString::fromLatin1(signingKey + ", " + otherKey)),
         {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(release + QStringLiteral("/release-manifest.json"));
        QFile::remove(release + QStringLiteral("/release-manifest.sig"));
        writeFile(release + QStringLiteral("/orvane-updater.exe"), row.helper);
        const QStringList keyed = QStringList{QStringLiteral("--key"), testKey()} + row.more;
        const ToolRun signedRun =
            runTool(QStringList{QStringLiteral("sign-tree")} + keyed +
                    QStringList{QStringLiteral("--version"), QStringLiteral("2.3.4"), QStringLiteral("--build"),
                                QStringLiteral("234"), release});
        if (!row.refusal.isEmpty()) {
            EXPECT_EQ(signedRun.exitCode, 1);
            EXPECT_EQ(signedRun.err, row.refusal + u'\n');
            EXPECT_FALSE(pathExists(release + QStringLiteral("/release-manifest.json")));
            continue;
        }
        ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err.toStdString();
        QString trusts = kHelperTrusts.arg(QString::fromLatin1(row.trusted)) + u'\n';
        if (!row.predecessor.isEmpty())
            trusts += kHelperPredecessor.arg(QString::fromLatin1(row.predecessor)) + u'\n';
        EXPECT_EQ(signedRun.out, release + QStringLiteral("/release-manifest.json\n") + release +
                                     QStringLiteral("/release-manifest.sig\n") + trusts);
        const ToolRun verified = runTool(QStringList{QStringLiteral("verify-tree"), QStringLiteral("--json")} +
                                         keyed + QStringList{release});
        EXPECT_EQ(verified.exitCode, 0) << verified.out.toStdString();
        const QJsonObject report = QJsonDocument::fromJson(verified.out.toUtf8()).object();
        EXPECT_EQ(report.value(QStringLiteral("helperPublicKey")).toString(), QString::fromLatin1(row.trusted));
        EXPECT_EQ(report.value(QStringLiteral("helperPredecessorKey")),
                  row.predecessor.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(row.predecessor)));
    }
    // verify-tree holds an installed tree to the same rule: this one's helper trusts the other key, which
    // does not sign the next release unless it is declared.
    writeFile(release + QStringLiteral("/orvane-updater.exe"), rotation);
    ASSERT_EQ(runTool(QStringList{QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey()} + next +
                      QStringList{QStringLiteral("--version"), QStringLiteral("2.3.4"), QStringLiteral("--build"),
                                  QStringLiteral("234"), release})
                  .exitCode,
              0);
    const ToolRun stranded =
        runTool({QStringLiteral("verify-tree"), QStringLiteral("--key"), testKey(), release});
    EXPECT_EQ(stranded.exitCode, 1);
    EXPECT_EQ(stranded.err, bothNamed + u'\n');
}

// A release reaches every player: a tree holding private-key material is never signed, and each file that
// holds some is named. Only what is certainly key material is refused.
TEST_F(PublishToolTest, ATreeHoldingKeyMaterialIsNeverSigned) {
    const QString other = directory.path() + QStringLiteral("/keys/other");
    ASSERT_TRUE(QDir().mkpath(directory.path() + QStringLiteral("/keys")));
    ASSERT_EQ(
        runTool({QStringLiteral("keygen"), other + QStringLiteral(".pem"), other + QStringLiteral(".b64")})
            .exitCode,
        0);
    const QByteArray signingPem = readFileLimited(testKey(), 100000);
    QByteArray body;
    for (const QByteArray &line : test::testSigningKey().privateKeyPem().split('\n'))
        if (!line.startsWith("-----")) body += line;
    const QByteArray signingDer = QByteArray::fromBase64(body);
    ASSERT_GT(signingDer.size(), 32);
    const QByteArray openSsh = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n"
                               "-----END OPENSSH PRIVATE KEY-----\n";
    const struct {
        const char *name;
        QString file;
        QByteArray bytes;
        QString rule; // empty: signed
    } rows[] = {
        {"the signing key's file", QStringLiteral("release-key.pem"), signingPem, kSigningKeyBytes},
        {"the signing key's DER inside a program", QStringLiteral("bin/tool.dll"),
         QByteArray(5000, '\1') + signingDer + QByteArray(5000, '\2'), kSigningKeyBytes},
        {"another private key", QStringLiteral("data/other.pem"),
         readFileLimited(other + QStringLiteral(".pem"), 100000), kPrivateKeyBlock},
        {"an OpenSSH private key", QStringLiteral("config/id_ed25519"), openSsh, kPrivateKeyBlock},
        {"a private-key block across a read block's end", QStringLiteral("data/blob.bin"),
         QByteArray((1 << 20) - 12, 'x') +
             "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n",
         kPrivateKeyBlock},
        {"the public-key file keygen writes", QStringLiteral("keys/release-key.pub.b64"),
         readFileLimited(other + QStringLiteral(".b64"), 1000) + '\n', kPublicKeyFile},
        {"a public key in PEM is no secret",
         QStringLiteral("data/server.pem"),
         "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n",
         {}},
        {"text about private keys is no key",
         QStringLiteral("readme.txt"),
         "Never put a PRIVATE KEY----- or a -----BEGIN line in here.",
         {}},
        {"a PEM parser's header constants are no key",
         QStringLiteral("lib/libparser.so"),
         QByteArray("\0-----END CERTIFI-----BEGIN PRIVAPRIVATE KEY----------END PRIVATE\0", 66),
         {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = release + u'/' + row.file;
        writeFile(path, row.bytes);
        const ToolRun run = runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(),
                                     QStringLiteral("--version"), QStringLiteral("2.3.4"),
                                     QStringLiteral("--build"), QStringLiteral("234"), release});
        if (row.rule.isEmpty()) {
            EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        } else if (row.rule != kSigningKeyBytes) {
            // A tree signed with the file in it (as an older tool did) is not packed either.
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, row.file + QStringLiteral(": ") + row.rule + u'\n');
            ASSERT_TRUE(publishReleaseManifest(release, {QStringLiteral("2.3.4"), 234, QStringLiteral("stable-no-warmup")},
                                               test::testSigningKey()));
            const QString packagePath = directory.path() + QStringLiteral("/secret.package");
            const ToolRun packed = runTool({QStringLiteral("package"), release, packagePath});
            EXPECT_EQ(packed.exitCode, 1);
            EXPECT_EQ(packed.err, row.file + QStringLiteral(": ") + row.rule + u'\n');
            EXPECT_FALSE(pathExists(packagePath));
        } else {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, row.file + QStringLiteral(": ") + row.rule + u'\n');
        }
        QFile::remove(release + QStringLiteral("/release-manifest.json"));
        QFile::remove(release + QStringLiteral("/release-manifest.sig"));
        ASSERT_TRUE(QFile::remove(path));
        if (row.file.contains(u'/')) QDir(release).rmpath(QFileInfo(row.file).path()); // an emptied folder
    }
}

// What is in the folder is what ships: verify-tree names every unlisted file and every listed file that is
// missing or changed, all in one run; package refuses a tree with unlisted files, naming them.
TEST_F(PublishToolTest, WhatIsInTheFolderIsWhatShips) {
    signRelease();
    writeFile(release + QStringLiteral("/added-after-signing.txt"), "late");
    writeFile(release + QStringLiteral("/data/new/level.dat"), "new");
    const QString unlisted = QStringLiteral("added-after-signing.txt: ") + kUnlisted + QStringLiteral("\n") +
                             QStringLiteral("data/new/level.dat: ") + kUnlisted + u'\n';
    const ToolRun tree = runTool({QStringLiteral("verify-tree"), QStringLiteral("--key"), testKey(), release});
    EXPECT_EQ(tree.exitCode, 1);
    EXPECT_EQ(tree.err, unlisted);
    const QString packagePath = directory.path() + QStringLiteral("/orvane-2.3.4.package");
    const ToolRun packed = runTool({QStringLiteral("package"), release, packagePath});
    EXPECT_EQ(packed.exitCode, 1);
    EXPECT_EQ(packed.err, unlisted);
    EXPECT_FALSE(pathExists(packagePath));

    // A changed file and a missing one besides: every problem in the one run, each file once.
    writeFile(release + QStringLiteral("/data/levels.dat"), "changed");
    ASSERT_TRUE(QFile::remove(release + QStringLiteral("/orvane.exe")));
    const ToolRun broken =
        runTool({QStringLiteral("verify-tree"), QStringLiteral("--key"), testKey(), release});
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_EQ(broken.err, QStringLiteral("data/levels.dat: ") +
                              kListedChanged.arg(QString::fromLatin1(sha256Hex(QByteArray(1000, 'x'))),
                                                 QString::fromLatin1(sha256Hex("changed"))) +
                              QStringLiteral("\norvane.exe: ") + kListedMissing + u'\n' + unlisted);
}

// What the tool passes on from the client's checks is the publisher's English, naming the file and the
// one rule: the dates of an expired and of a future offer, the one address rule broken, the wrong key.
TEST_F(PublishToolTest, RefusalsAreThePublishersEnglish) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto envelopeValid = [&](const QString &name, qint64 fromDays, qint64 toDays) {
        OfferRelease offered;
        offered.version = QStringLiteral("2.3.4");
        offered.build = 234;
        offered.sizeBytes = 4096;
        offered.expandedBytes = 8192;
        offered.downloadUrl = QStringLiteral("https://updates.example.com/orvane/2.3.4.package");
        offered.sha256 = QByteArray(64, 'a');
        offered.manifestSha256 = QByteArray(64, 'b');
        const QDateTime second = now.addMSecs(-now.time().msec());
        offered.issuedAt = second.addDays(fromDays);
        offered.expiresAt = second.addDays(toDays);
        QByteArray envelope;
        EXPECT_TRUE(signOffer(offerPayload(offered), test::testSigningKey(), envelope));
        const QString path = directory.path() + u'/' + name;
        writeFile(path, envelope);
        return std::pair{path, offered};
    };
    const auto stampOf = [](const QDateTime &when) { return when.toUTC().toString(Qt::ISODate); };
    const auto [expired, expiredRelease] = envelopeValid(QStringLiteral("expired.json"), -40, -10);
    const auto [future, futureRelease] = envelopeValid(QStringLiteral("future.json"), 1, 10);
    const auto verifyOfferOf = [&](const QString &path) {
        return runTool({QStringLiteral("verify-offer"), QStringLiteral("--key"), testKey(),
                        QStringLiteral("--source"), source, path});
    };
    const ToolRun expiredRun = verifyOfferOf(expired);
    EXPECT_EQ(expiredRun.exitCode, 1);
    EXPECT_TRUE(expiredRun.err.startsWith(expired + QStringLiteral(": clients refuse this offer: expired: it expired ") +
                                          stampOf(expiredRelease.expiresAt) + QStringLiteral(", the clock says ")))
        << expiredRun.err.toStdString();
    const ToolRun futureRun = verifyOfferOf(future);
    EXPECT_EQ(futureRun.exitCode, 1);
    EXPECT_TRUE(futureRun.err.startsWith(future + QStringLiteral(": clients refuse this offer: issued in the "
                                                                 "future: issued ") +
                                         stampOf(futureRelease.issuedAt)))
        << futureRun.err.toStdString();

    signRelease();
    const QString packagePath = directory.path() + QStringLiteral("/orvane-2.3.4.package");
    ASSERT_EQ(runTool({QStringLiteral("package"), release, packagePath}).exitCode, 0);
    const struct {
        const char *url;
        QString rule;
    } addresses[] = {
        {"https://updates.example.com/orvane/my release.package",
         QStringLiteral("contains a literal space; write it as %20")},
        {"http://updates.example.com/orvane/2.3.4.package", QStringLiteral("must be https, not \"http\"")},
        {"https://updates.example.com:8443/orvane/2.3.4.package", QStringLiteral("must use port 443 or none, not 8443")},
        {"https://player@updates.example.com/orvane/2.3.4.package",
         QStringLiteral("must not carry a user name or password")},
        {"https://updates.example.com/orvane/2.3.4.package#latest",
         QStringLiteral("must not have a fragment (\"#...\")")},
        {"https://cdn.example.org/orvane/2.3.4.package",
         QStringLiteral("its host \"cdn.example.org\" is not one of the update source's allowed hosts "
                        "(updates.example.com)")},
    };
    for (const auto &address : addresses) {
        SCOPED_TRACE(address.url);
        QStringList arguments = offerArguments(packagePath);
        arguments[arguments.indexOf(QStringLiteral("--url")) + 1] = QString::fromUtf8(address.url);
        const ToolRun run = runTool(arguments);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, QStringLiteral("--url: clients refuse this address: it ") + address.rule + u'\n');
    }

    // A package signed with another key than the one given: the key is named as what is wrong.
    const QString other = directory.path() + QStringLiteral("/other");
    ASSERT_EQ(
        runTool({QStringLiteral("keygen"), other + QStringLiteral(".pem"), other + QStringLiteral(".b64")})
            .exitCode,
        0);
    writeFile(release + QStringLiteral("/orvane-updater.exe"),
              test::standInHelperTrusting(readFileLimited(other + QStringLiteral(".b64"), 1000)));
    ASSERT_EQ(runTool({QStringLiteral("sign-tree"), QStringLiteral("--replace"), QStringLiteral("--key"),
                       other + QStringLiteral(".pem"), QStringLiteral("--version"), QStringLiteral("2.3.5"),
                       QStringLiteral("--build"), QStringLiteral("235"), release})
                  .exitCode,
              0);
    const QString otherPackage = directory.path() + QStringLiteral("/other.package");
    ASSERT_EQ(runTool({QStringLiteral("package"), release, otherPackage}).exitCode, 0);
    const ToolRun wrongKey =
        runTool({QStringLiteral("verify-package"), QStringLiteral("--key"), testKey(), otherPackage});
    EXPECT_EQ(wrongKey.exitCode, 1);
    EXPECT_EQ(wrongKey.err, otherPackage + QStringLiteral(": its manifest is signed with another key than the one "
                                                          "given (or the manifest signature is broken)\n"));

    // None of these sentences is the players'.
    for (const QString &text : {expiredRun.err, futureRun.err, wrongKey.err})
        EXPECT_FALSE(std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff; }))
            << text.toStdString();
}

// Each fault found in the tool as a publisher met it: the tool refuses it with exit 1 and a sentence that
// names the file or option and the rule, and writes nothing.
TEST_F(PublishToolTest, EveryFaultOfThePublisherIsRefusedWithItsRule) {
    const QString key = testKey();
    const QString keyCopy = directory.path() + QStringLiteral("/key.pem");
    ASSERT_TRUE(QFile::copy(key, keyCopy));
    const QByteArray keyBytes = readFileLimited(keyCopy, 100000);
    const QString other = directory.path() + QStringLiteral("/other");
    // A second key and a release signed and packed with it.
    ASSERT_EQ(
        runTool({QStringLiteral("keygen"), other + QStringLiteral(".pem"), other + QStringLiteral(".b64")})
            .exitCode,
        0);
    const QString otherTree = directory.path() + QStringLiteral("/other-release");
    writeFile(otherTree + QStringLiteral("/orvane.exe"), "a");
    writeFile(otherTree + QStringLiteral("/orvane-updater.exe"),
              test::standInHelperTrusting(readFileLimited(other + QStringLiteral(".b64"), 1000)));
    ASSERT_EQ(runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), other + QStringLiteral(".pem"),
                       QStringLiteral("--version"), QStringLiteral("1.0"), QStringLiteral("--build"),
                       QStringLiteral("1"), otherTree})
                  .exitCode,
              0);
    const QString otherPackage = directory.path() + QStringLiteral("/other.package");
    ASSERT_EQ(runTool({QStringLiteral("package"), otherTree, otherPackage}).exitCode, 0);
    signRelease();
    const QString goodPackage = directory.path() + QStringLiteral("/good.package");
    ASSERT_EQ(runTool({QStringLiteral("package"), release, goodPackage}).exitCode, 0);
    const QString fresh = directory.path() + QStringLiteral("/fresh");
    const auto signFresh = [&](const QString &version, const QString &build, const QString &channel) {
        QStringList arguments{QStringLiteral("sign-tree"),
                              QStringLiteral("--key"),
                              key,
                              QStringLiteral("--version"),
                              version,
                              QStringLiteral("--build"),
                              build};
        if (!channel.isEmpty()) arguments << QStringLiteral("--channel") << channel;
        return arguments << fresh;
    };
    const QString url = QStringLiteral("https://updates.example.com/o.package");
    const auto offerOf = [&](const QString &packagePath, const QString &address, const QStringList &more) {
        return QStringList{QStringLiteral("offer"),
                           QStringLiteral("--key"),
                           key,
                           QStringLiteral("--package"),
                           packagePath,
                           QStringLiteral("--url"),
                           address,
                           QStringLiteral("--source"),
                           source} +
               more;
    };

    const struct {
        const char *name;
        std::function<void()>
            setUp; // changes to the fresh tree (orvane.exe and orvane-updater.exe are there)
        QStringList arguments = {};
        QStringList expected = {}; // each a line (or the start of one) of standard error
        int exitCode = 1;
        const char *posixOnly = nullptr; // why Windows cannot hold this row's fault
    } rows[] = {
        {.name = "offer --out names the private key",
         .arguments = offerOf(goodPackage, url, {QStringLiteral("--out"), keyCopy}),
         .expected = {keyCopy + QStringLiteral(": ") + kExistsAlready}},
        {.name = "keygen with one file for both halves",
         .arguments = {QStringLiteral("keygen"), directory.path() + QStringLiteral("/k.pem"),
                       directory.path() + QStringLiteral("/k.pem")},
         .expected = {directory.path() + QStringLiteral("/k.pem: is the same file as ")}},
        {.name = "keygen over an existing public key file",
         .arguments = {QStringLiteral("keygen"), directory.path() + QStringLiteral("/new.pem"), keyCopy},
         .expected = {keyCopy + QStringLiteral(": exists already")}},
        {.name = "empty version",
         .arguments = signFresh({}, QStringLiteral("1"), {}),
         .expected = {QStringLiteral("version \"\" is not a version")}},
        {.name = "one component",
         .arguments = signFresh(QStringLiteral("1"), QStringLiteral("1"), {}),
         .expected = {QStringLiteral("version \"1\" is not a version")}},
        {.name = "leading v",
         .arguments = signFresh(QStringLiteral("v1.0"), QStringLiteral("1"), {}),
         .expected = {QStringLiteral("version \"v1.0\" is not a version")}},
        {.name = "pre-release",
         .arguments = signFresh(QStringLiteral("1.0.0-beta.1"), QStringLiteral("1"), {}),
         .expected = {QStringLiteral("version \"1.0.0-beta.1\" is not a version")}},
        {.name = "build metadata",
         .arguments = signFresh(QStringLiteral("1.0.0+5"), QStringLiteral("1"), {}),
         .expected = {QStringLiteral("version \"1.0.0+5\" is not a version")}},
        {.name = "a word",
         .arguments = signFresh(QStringLiteral("banana"), QStringLiteral("1"), {}),
         .expected = {QStringLiteral("version \"banana\" is not a version")}},
        {.name = "build zero",
         .arguments = signFresh(QStringLiteral("1.0"), QStringLiteral("0"), {}),
         .expected = {QStringLiteral("build 0 is outside 1 to 9007199254740991")}},
        {.name = "build above 2^53 - 1",
         .arguments = signFresh(QStringLiteral("1.0"), QStringLiteral("9007199254740992"), {}),
         .expected = {QStringLiteral("build 9007199254740992 is outside 1 to 9007199254740991")}},
        {.name = "another channel",
         .arguments = signFresh(QStringLiteral("1.0"), QStringLiteral("1"), QStringLiteral("beta")),
         .expected = {QStringLiteral(
             "channel \"beta\" is not the one channel clients accept, \"stable-no-warmup\"")}},
        {.name = "a name the helper refuses says which rule",
         .setUp = [&] { writeFile(fresh + QStringLiteral("/notes "), "x"); },
         .arguments = signFresh(QStringLiteral("1.0"), QStringLiteral("1"), {}),
         .expected = {QStringLiteral("notes : name \"notes \" ends in a space")},
         .posixOnly = "Windows drops a final space from a name"},
        {.name = "a case collision names both files",
         .setUp = [&] { writeFile(fresh + QStringLiteral("/ORVANE.EXE"), "x"); },
         .arguments = signFresh(QStringLiteral("1.0"), QStringLiteral("1"), {}),
         .expected = {QStringLiteral("orvane.exe: differs only in letter case from \"ORVANE.EXE\"")},
         .posixOnly = "names differing in case only are one file on Windows"},
        {.name = "a file over 256 MiB is found before anything is hashed",
         .setUp = [&] { makeSparseFile(fresh + QStringLiteral("/big.pak"), 300LL * 1024 * 1024); },
         .arguments = signFresh(QStringLiteral("1.0"), QStringLiteral("1"), {}),
         .expected = {QStringLiteral("big.pak: file is 314572800 bytes, an entry may hold at most 268435456 bytes")}},
        {.name = "a release over the unpacked total",
         .setUp =
             [&] {
                 for (int i = 0; i < 13; ++i)
                     makeSparseFile(fresh + QStringLiteral("/pak%1").arg(i), 256LL * 1024 * 1024);
             },
         .arguments = signFresh(QStringLiteral("1.0"), QStringLiteral("1"), {}),
         .expected = {kReleaseTotalTooLarge.arg(3489660939LL + test::standInHelper().size()).arg(3221225472LL)}},
        {.name = "an empty folder",
         .setUp = [&] { ASSERT_TRUE(QDir(fresh).mkpath(QStringLiteral("logs"))); },
         .arguments = signFresh(QStringLiteral("1.0"), QStringLiteral("1"), {}),
         .expected = {QStringLiteral("logs: empty folder")}},
        {.name = "a name that is not UTF-8",
         .setUp = [&] { makeNonUtf8File(fresh); },
         .arguments = signFresh(QStringLiteral("1.0"), QStringLiteral("1"), {}),
         .expected = {QString::fromUtf8("caf\xEF\xBF\xBD.txt: ") + kNameNotUtf8},
         .posixOnly = "Windows names are UTF-16 and always convert"},
        {.name = "a re-sign without --replace",
         .setUp = [&] { writeFile(fresh + QStringLiteral("/release-manifest.json"), "{}"); },
         .arguments = signFresh(QStringLiteral("1.0"), QStringLiteral("1"), {}),
         .expected = {QStringLiteral(
             "release-manifest.json: the directory is signed already; give --replace")}},
        {.name = "a package inside the tree it packs",
         .arguments = {QStringLiteral("package"), release, release + QStringLiteral("/inside.package")},
         .expected = {release + QStringLiteral("/inside.package: lies inside the release directory")}},
        {.name = "a text file as the package",
         .arguments = offerOf(package, url, {}),
         .expected = {QStringLiteral("--package: The file is not an update package")}},
        {.name = "a package signed with another key",
         .arguments = offerOf(otherPackage, url, {}),
         .expected = {QStringLiteral("--package: is signed with another key than --key")}},
        {.name = "an http address",
         .arguments = offerOf(goodPackage, QStringLiteral("http://updates.example.com/o.package"), {}),
         .expected = {QStringLiteral("--url: clients refuse this address")}},
        {.name = "a host the source does not allow",
         .arguments = offerOf(goodPackage, QStringLiteral("https://cdn.example.com/o.package"), {}),
         .expected = {QStringLiteral("--url: clients refuse this address")}},
        {.name = "notes of 16384 characters",
         .arguments = offerOf(goodPackage, url, {QStringLiteral("--notes"), QString(16384, u'n')}),
         .expected = {QStringLiteral("--notes: ") + kNotesTooLong.arg(16384).arg(12000)}},
        {.name = "an offer valid too long",
         .arguments = offerOf(goodPackage, url, {QStringLiteral("--days"), QStringLiteral("91")}),
         .expected = {QStringLiteral("--days: ") + kBadDays.arg(90)}},
        {.name = "a source clients refuse",
         .setUp = [&] { writeFile(fresh + QStringLiteral("/source.json"), "{\"schema\": 2}"); },
         .arguments = {QStringLiteral("offer"), QStringLiteral("--key"), key, QStringLiteral("--package"),
                       goodPackage, QStringLiteral("--url"), url, QStringLiteral("--source"),
                       fresh + QStringLiteral("/source.json")},
         .expected = {QStringLiteral("--source: clients refuse this update source")}},
        {.name = "no verb", .expected = {QStringLiteral("usage: orvane-publish <verb>")}, .exitCode = 2},
        {.name = "unknown verb",
         .arguments = {QStringLiteral("sign")},
         .expected = {kUnknownVerb.arg(QStringLiteral("sign"))},
         .exitCode = 2},
        {.name = "an unknown option names itself",
         .arguments = {QStringLiteral("sign-tree"), QStringLiteral("--colour"), QStringLiteral("x"), fresh},
         .expected = {QStringLiteral("sign-tree: Unknown option 'colour'.")},
         .exitCode = 2},
        {.name = "a missing option names itself",
         .arguments = {QStringLiteral("sign-tree"), QStringLiteral("--key"), key, QStringLiteral("--version"),
                       QStringLiteral("1.0"), fresh},
         .expected = {kOptionMissing.arg(QStringLiteral("sign-tree"), QStringLiteral("build"))},
         .exitCode = 2},
        {.name = "a wrong number of arguments",
         .arguments = {QStringLiteral("package"), release},
         .expected = {kWrongArguments
                          .arg(QStringLiteral("package"),
                               QStringLiteral("<release directory> <package file>"))
                          .arg(1)},
         .exitCode = 2},
    };
    for (const auto &row : rows) {
        if (row.posixOnly && test::skipPosixOnlyCase(row.name, row.posixOnly)) continue;
        SCOPED_TRACE(row.name);
        QDir(fresh).removeRecursively();
        writeFile(fresh + QStringLiteral("/orvane.exe"), "application");
        writeFile(fresh + QStringLiteral("/orvane-updater.exe"), test::standInHelper());
        if (row.setUp) row.setUp();
        const QStringList before = QDir(directory.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        const QByteArray manifestBefore =
            readFileLimited(fresh + QStringLiteral("/release-manifest.json"), 100000);

        const ToolRun run = runTool(row.arguments);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        const QStringList lines = run.err.split(u'\n');
        for (const QString &expected : row.expected)
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const QString &line) { return line.startsWith(expected); }))
                << "missing: " << expected.toStdString() << "\nin: " << run.err.toStdString();
        // Nothing written or replaced.
        EXPECT_EQ(QDir(directory.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        EXPECT_EQ(readFileLimited(fresh + QStringLiteral("/release-manifest.json"), 100000), manifestBefore);
        EXPECT_FALSE(QFileInfo::exists(fresh + QStringLiteral("/release-manifest.sig")));
        EXPECT_FALSE(QFileInfo::exists(release + QStringLiteral("/inside.package")));
        EXPECT_EQ(readFileLimited(keyCopy, 100000), keyBytes);
    }
}

// One run tells every problem of a tree, each with its file and rule, and writes nothing.
TEST_F(PublishToolTest, SignTreeReportsEveryProblemOfATreeInOneRun) {
    ORVANE_POSIX_ONLY(
        "Windows cannot hold most of these names: a final space or dot, \"con\", \"?\", two cases");
    writeFile(release + QStringLiteral("/readme.txt "), "trailing space");
    writeFile(release + QStringLiteral("/docs/con.txt"), "reserved");
    writeFile(release + QStringLiteral("/docs/ending."), "trailing dot");
    writeFile(release + QStringLiteral("/docs/what?.txt"), "forbidden character");
    writeFile(release + QStringLiteral("/data/Levels.DAT"), "case");
    writeFile(release + QStringLiteral("/") + QString(100, u'd') + u'/' + QString(130, u'f'), "long");
    ASSERT_TRUE(QDir(release).mkpath(QStringLiteral("cache/empty")));
    ASSERT_NO_FATAL_FAILURE(makeNonUtf8File(release + QStringLiteral("/data")));
    // One byte over the limit: reported by its exact size, never rounded to a figure that hides the byte.
    ASSERT_NO_FATAL_FAILURE(makeSparseFile(release + QStringLiteral("/huge.pak"), 256LL * 1024 * 1024 + 1));
    ASSERT_TRUE(QFile::link(release + QStringLiteral("/orvane.exe"), release + QStringLiteral("/alias.exe")));

    const ToolRun run =
        runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(), QStringLiteral("--version"),
                 QStringLiteral("2.0"), QStringLiteral("--build"), QStringLiteral("20"), release});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.split(u'\n', Qt::SkipEmptyParts),
              (QStringList{
                  QStringLiteral("alias.exe: ") + kReleaseEntryIsLink,
                  QStringLiteral("cache/empty: ") + kEmptyFolder,
                  QString::fromUtf8("data/caf\xEF\xBF\xBD.txt: ") + kNameNotUtf8,
                  QStringLiteral("data/levels.dat: ") + kCaseDuplicate.arg(QStringLiteral("data/Levels.DAT")),
                  QString(100, u'd') + u'/' + QString(130, u'f') + QStringLiteral(": ") +
                      kPathTooLong.arg(231).arg(220),
                  QStringLiteral("docs/con.txt: ") + kReservedName.arg(QStringLiteral("con.txt")),
                  QStringLiteral("docs/ending.: ") + kNameEndsInDot.arg(QStringLiteral("ending.")),
                  QStringLiteral("docs/what?.txt: ") +
                      kNameForbidden.arg(QStringLiteral("what?.txt"), QStringLiteral("\"?\"")),
                  QStringLiteral("huge.pak: ") + kReleaseFileTooLarge.arg(268435457).arg(268435456),
                  QStringLiteral("readme.txt : ") + kNameEndsInSpace.arg(QStringLiteral("readme.txt ")),
              }))
        << run.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(release + QStringLiteral("/release-manifest.json")));
    EXPECT_FALSE(QFileInfo::exists(release + QStringLiteral("/release-manifest.sig")));
}

TEST_F(PublishToolTest, EveryVerbHasItsOwnHelp) {
    // The verbs are spelled out here by hand, so a new verb is covered only once it is added to
    // this list.
    for (const char *verb : {"keygen", "public-key", "sign-tree", "package", "delta", "offer", "verify-tree",
                             "verify-package", "verify-offer", "inspect"}) {
        SCOPED_TRACE(verb);
        const ToolRun run = runTool({QString::fromLatin1(verb), QStringLiteral("--help")});
        // Asking for help counts as success: exit 0 and text on standard output, whereas a missing
        // verb prints its usage as an error with exit 2.
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        EXPECT_TRUE(run.out.startsWith(QStringLiteral("usage: orvane-publish ") + QString::fromLatin1(verb)));
        // The line feed and the two spaces are part of the check, so the example has to stand on a
        // line of its own below its heading.
        EXPECT_TRUE(
            run.out.contains(QStringLiteral("example:\n  orvane-publish ") + QString::fromLatin1(verb)));
    }
}

// The verify verbs agree with the helper's own checks: exit 0 exactly when the client accepts.
TEST_F(PublishToolTest, VerifyVerbsSayWhatTheClientSays) {
    signRelease();
    const QString packagePath = directory.path() + QStringLiteral("/orvane-2.3.4.package");
    const QString envelopePath = directory.path() + QStringLiteral("/offer-envelope.json");
    ToolRun packed;
    ASSERT_NO_FATAL_FAILURE(packAndOffer(packagePath, envelopePath, packed));
    const QString key = testKey();

    const ToolRun tree = runTool({QStringLiteral("verify-tree"), QStringLiteral("--key"), key, release});
    EXPECT_EQ(tree.exitCode, 0) << tree.err.toStdString();
    EXPECT_EQ(tree.out,
              QStringLiteral("verified: release 2.3.4, build 234, channel stable-no-warmup, 3 files\n") +
                  kHelperTrusts.arg(QString::fromLatin1(test::testSigningKey().publicKeyBase64())) + u'\n');
    const ToolRun staged = runTool({QStringLiteral("verify-package"), QStringLiteral("--key"), key,
                                    QStringLiteral("--offer"), envelopePath, packagePath});
    EXPECT_EQ(staged.exitCode, 0) << staged.err.toStdString();
    const ToolRun offered =
        runTool({QStringLiteral("verify-offer"), QStringLiteral("--key"), key, QStringLiteral("--source"),
                 source, QStringLiteral("--json"), envelopePath});
    EXPECT_EQ(offered.exitCode, 0) << offered.err.toStdString();
    const QJsonObject offerJson = QJsonDocument::fromJson(offered.out.toUtf8()).object();
    EXPECT_EQ(offerJson.value(QStringLiteral("version")).toString(), QStringLiteral("2.3.4"));
    EXPECT_GT(offerJson.value(QStringLiteral("secondsLeft")).toDouble(), 29 * 86400.0);
    const ToolRun inspected = runTool({QStringLiteral("inspect"), QStringLiteral("--json"), packagePath});
    EXPECT_EQ(inspected.exitCode, 0) << inspected.err.toStdString();
    const QJsonObject inspectJson = QJsonDocument::fromJson(inspected.out.toUtf8()).object();
    EXPECT_EQ(inspectJson.value(QStringLiteral("entries")).toArray().size(), 3);
    // Which key the packed helper trusts, read from its unpacked entry.
    EXPECT_EQ(inspectJson.value(QStringLiteral("helperPublicKey")).toString(),
              QString::fromLatin1(test::testSigningKey().publicKeyBase64()));
    EXPECT_EQ(inspectJson.value(QStringLiteral("sizeBytes")).toDouble(),
              double(QFileInfo(packagePath).size()));

    // A listed file changed after signing: the helper's tree verification names it.
    writeFile(release + QStringLiteral("/data/levels.dat"), "changed");
    const ToolRun changed = runTool({QStringLiteral("verify-tree"), QStringLiteral("--key"), key, release});
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_EQ(changed.err, QStringLiteral("data/levels.dat: ") +
                               kListedChanged.arg(QString::fromLatin1(sha256Hex(QByteArray(1000, 'x'))),
                                                  QString::fromLatin1(sha256Hex("changed"))) +
                               u'\n');
    // An offer the source does not allow; an offer for another package.
    const QString strictSource = directory.path() + QStringLiteral("/strict.json");
    writeFile(strictSource,
              "{\"schema\": 1, \"channel\": \"stable-no-warmup\", \"feedUrl\": "
              "\"https://cdn.example.com/feed.json\", \"allowedHosts\": [\"cdn.example.com\"]}");
    const ToolRun disallowed = runTool({QStringLiteral("verify-offer"), QStringLiteral("--key"), key,
                                        QStringLiteral("--source"), strictSource, envelopePath});
    EXPECT_EQ(disallowed.exitCode, 1);
    EXPECT_EQ(disallowed.err, envelopePath + QStringLiteral(": clients refuse this offer: the download address "
                                                           "\"https://updates.example.com/orvane/2.3.4.package\" "
                                                           "is not one the update source allows\n"));
    const ToolRun mismatched = runTool({QStringLiteral("verify-package"), QStringLiteral("--key"), key,
                                        QStringLiteral("--offer"), envelopePath, package});
    EXPECT_EQ(mismatched.exitCode, 1);
}

// A real directory of this machine with thousands of files: whatever the tool refuses in it is reported in
// one run; once those entries are gone, the rest signs, packs, stages and verifies.
TEST_F(PublishToolTest, RealDirectoryOfThisMachine) {
    // Qt's own headers where Qt is installed with them (about 1,600 files), else other trees of a Linux
    // machine (which a Windows build under Wine reaches through its drive for the Linux root).
    QString origin;
    for (const QString &candidate :
         {QLibraryInfo::path(QLibraryInfo::HeadersPath), QStringLiteral("/usr/lib/python3/dist-packages"),
          QStringLiteral("/usr/share/perl")}) {
        QDirIterator files(candidate, QDir::Files, QDirIterator::Subdirectories);
        int count = 0;
        while (files.hasNext() && count < 1000) {
            files.next();
            ++count;
        }
        if (count >= 1000) {
            origin = candidate;
            break;
        }
    }
    if (origin.isEmpty()) GTEST_SKIP() << "no directory of a thousand files on this machine";
    const QString tree = directory.path() + QStringLiteral("/real");
    ASSERT_TRUE(copyTreeAsIs(origin, tree)) << origin.toStdString();
    writeFile(tree + QStringLiteral("/orvane.exe"), "application");
    writeFile(tree + QStringLiteral("/orvane-updater.exe"), test::standInHelper());
    const QStringList sign{QStringLiteral("sign-tree"),
                           QStringLiteral("--key"),
                           testKey(),
                           QStringLiteral("--version"),
                           QStringLiteral("1.0"),
                           QStringLiteral("--build"),
                           QStringLiteral("1"),
                           tree};
    const ToolRun first = runTool(sign);
    if (first.exitCode != 0) {
        ASSERT_EQ(first.exitCode, 1);
        EXPECT_FALSE(QFileInfo::exists(tree + QStringLiteral("/release-manifest.json")));
        // Every link of the copy is among the problems.
        QDirIterator links(tree, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                           QDirIterator::Subdirectories);
        while (links.hasNext()) {
            const QString path = links.next();
            if (links.fileInfo().isSymLink()) {
                EXPECT_TRUE(first.err.contains(path.mid(tree.size() + 1) + QStringLiteral(": is a link")))
                    << path.toStdString();
            }
        }
        // Removing what was told (a folder's last file can leave it empty: tell again) leaves a tree that
        // signs.
        ToolRun told = first;
        for (int round = 0; round < 3 && told.exitCode == 1; ++round) {
            for (const QString &line : told.err.split(u'\n', Qt::SkipEmptyParts)) {
                const QFileInfo entry(tree + u'/' + line.section(QStringLiteral(": "), 0, 0));
                if (entry.isDir() && !entry.isSymLink())
                    QDir(entry.filePath()).removeRecursively();
                else
                    QFile::remove(entry.filePath());
            }
            told = runTool(sign);
        }
        ASSERT_EQ(told.exitCode, 0) << told.err.toStdString();
    }
    const ReleaseManifest manifest =
        QJsonDocument::fromJson(
            readFileLimited(tree + QStringLiteral("/release-manifest.json"), kRecordSizeCap))
            .object();
    EXPECT_GE(qsizetype(listedFiles(manifest).size()), 1000);

    const QString packagePath = directory.path() + QStringLiteral("/real.package");
    const ToolRun packed = runTool({QStringLiteral("package"), tree, packagePath});
    ASSERT_EQ(packed.exitCode, 0) << packed.err.toStdString();
    // Staging thousands of files makes each one durable on disk, slow on a busy machine; inspect reads the
    // package's layout and rules here, and the smaller tests stage what the tool packs.
    const ToolRun inspected = runTool({QStringLiteral("inspect"), packagePath});
    EXPECT_EQ(inspected.exitCode, 0) << inspected.err.toStdString();
    const ToolRun tree_ = runTool({QStringLiteral("verify-tree"), QStringLiteral("--key"), testKey(), tree});
    EXPECT_EQ(tree_.exitCode, 0) << tree_.err.toStdString();
}

} // namespace
} // namespace updater

namespace updater {
namespace {

// A delta from the release players have to the next one, offered beside the full package: the helper's
// offer check reads the offer exactly as it reads the same offer without deltas, and the application's side
// stages the delta it lists into the new signed tree.
TEST_F(PublishToolTest, DeltaWithItsOfferStagesTheNewReleaseFromTheOldOne) {
    signRelease();
    const QString old = directory.path() + QStringLiteral("/old");
    ASSERT_TRUE(test::copyTree(release, old));
    QByteArray levels(1000, 'x');
    levels[500] = 'z';
    writeFile(release + QStringLiteral("/data/levels.dat"), levels);
    const ToolRun resigned =
        runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(), QStringLiteral("--version"),
                 QStringLiteral("2.3.5"), QStringLiteral("--build"), QStringLiteral("235"),
                 QStringLiteral("--replace"), release});
    ASSERT_EQ(resigned.exitCode, 0) << resigned.err.toStdString();
    const QString packagePath = directory.path() + QStringLiteral("/orvane-2.3.5.package");
    ASSERT_EQ(runTool({QStringLiteral("package"), release, packagePath}).exitCode, 0);

    const QString deltaPath = directory.path() + QStringLiteral("/orvane-2.3.4-to-2.3.5.delta");
    const ToolRun made = runTool({QStringLiteral("delta"), QStringLiteral("--from"), old,
                                  QStringLiteral("--to"), release, QStringLiteral("--json"), deltaPath});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    const QJsonObject summary = QJsonDocument::fromJson(made.out.toUtf8()).object();
    EXPECT_EQ(summary.value(QStringLiteral("fromManifestSha256")).toString().toLatin1(),
              fileSha256Hex(old + QStringLiteral("/release-manifest.json")));
    EXPECT_EQ(summary.value(QStringLiteral("sha256")).toString().toLatin1(), fileSha256Hex(deltaPath));
    EXPECT_EQ(summary.value(QStringLiteral("kept")).toInt(), 2); // unchanged at their paths: no entry
    EXPECT_EQ(summary.value(QStringLiteral("takes")).toInt(), 0);
    EXPECT_EQ(summary.value(QStringLiteral("patches")).toInt(), 1);

    // Inspected, the delta shows how each file is made and what it applies to.
    const ToolRun inspected = runTool({QStringLiteral("inspect"), QStringLiteral("--key"), testKey(),
                                       QStringLiteral("--from"), old, QStringLiteral("--json"), deltaPath});
    ASSERT_EQ(inspected.exitCode, 0) << inspected.err.toStdString() << inspected.out.toStdString();
    const QJsonObject listing = QJsonDocument::fromJson(inspected.out.toUtf8()).object();
    EXPECT_EQ(listing.value(QStringLiteral("version")).toString(), QStringLiteral("2.3.5"));
    EXPECT_EQ(listing.value(QStringLiteral("fromManifestSha256")),
              summary.value(QStringLiteral("fromManifestSha256")));
    EXPECT_EQ(listing.value(QStringLiteral("sha256")), summary.value(QStringLiteral("sha256")));
    EXPECT_EQ(listing.value(QStringLiteral("expandedBytes")).toInt(), 1000); // the one entry's
    EXPECT_EQ(listing.value(QStringLiteral("kept")).toInt(), 2);
    EXPECT_EQ(listing.value(QStringLiteral("takes")).toInt(), 0);
    EXPECT_EQ(listing.value(QStringLiteral("patches")).toInt(), 1);
    QJsonObject patch;
    for (const QJsonValue entry : listing.value(QStringLiteral("entries")).toArray())
        if (entry[QStringLiteral("kind")] == QStringLiteral("patch")) patch = entry.toObject();
    EXPECT_EQ(patch.value(QStringLiteral("path")).toString(), QStringLiteral("data/levels.dat"));
    EXPECT_EQ(patch.value(QStringLiteral("base")).toString(), QStringLiteral("data/levels.dat"));
    EXPECT_EQ(patch.value(QStringLiteral("expandedSize")).toInt(), 1000);
    const ToolRun inspectedText =
        runTool({QStringLiteral("inspect"), QStringLiteral("--from"), old, deltaPath});
    EXPECT_TRUE(
        inspectedText.out.contains(QStringLiteral("1 entries (0 taken, 1 patched, 0 diffed, 0 full)")))
        << inspectedText.out.toStdString();
    // Each entry's line: its kind, its file's size, its data and what share of the file that is; the
    // reasons of the choice are the delta verb's, which the text says.
    const qint64 patchData = patch.value(QStringLiteral("dataSize")).toInteger();
    const QString patchLine =
        QStringLiteral("patch%1 %2 %3% data/levels.dat (from the installed data/levels.dat)\n")
            .arg(1000, 12)
            .arg(patchData, 12)
            .arg(QString::number(double(patchData) / 10.0, 'f', 1), 5);
    EXPECT_TRUE(inspectedText.out.contains(patchLine)) << inspectedText.out.toStdString();
    EXPECT_TRUE(inspectedText.out.contains(QStringLiteral("not stored in a delta"))) << inspectedText.out.toStdString();
    // The delta's manifest is a patch against the release it applies to, which inspect must be given.
    const ToolRun inspectedAlone = runTool({QStringLiteral("inspect"), deltaPath});
    EXPECT_EQ(inspectedAlone.exitCode, 1);
    EXPECT_TRUE(inspectedAlone.err.contains(QStringLiteral("--from"))) << inspectedAlone.err.toStdString();

    const QString deltaUrl = QStringLiteral("https://updates.example.com/orvane/2.3.4-to-2.3.5.delta");
    const ToolRun plain = runTool(offerArguments(packagePath));
    const ToolRun withDelta =
        runTool(offerArguments(packagePath) + QStringList{QStringLiteral("--delta"), deltaPath,
                                                          QStringLiteral("--delta-url"), deltaUrl,
                                                          QStringLiteral("--delta-from"), old});
    ASSERT_EQ(plain.exitCode, 0) << plain.err.toStdString();
    ASSERT_EQ(withDelta.exitCode, 0) << withDelta.err.toStdString();
    UpdateOffer plainOffer;
    UpdateOffer offer;
    QString message;
    const QStringList hosts{QStringLiteral("updates.example.com")};
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), plain.out.trimmed().toUtf8(), hosts, plainOffer, &message))
        << message.toStdString();
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), withDelta.out.trimmed().toUtf8(), hosts, offer, &message))
        << message.toStdString();
    EXPECT_EQ(offer.version, plainOffer.version);
    EXPECT_EQ(offer.build, plainOffer.build);
    EXPECT_EQ(offer.sizeBytes, plainOffer.sizeBytes);
    EXPECT_EQ(offer.expandedBytes, plainOffer.expandedBytes);
    EXPECT_EQ(offer.downloadUrl, plainOffer.downloadUrl);
    EXPECT_EQ(offer.sha256, plainOffer.sha256);
    EXPECT_EQ(offer.manifestSha256, plainOffer.manifestSha256);
    EXPECT_FALSE(plainOffer.payload.contains(QStringLiteral("deltas")));

    const QList<DeltaOffer> deltas = offeredDeltas(offer.payload);
    ASSERT_EQ(deltas.size(), 1);
    EXPECT_EQ(deltas[0].url, QUrl(deltaUrl));
    EXPECT_EQ(deltas[0].sizeBytes, QFileInfo(deltaPath).size());
    const QString staging = directory.path() + QStringLiteral("/job/ready");
    ASSERT_TRUE(
        stageDelta(embeddedTrustAnchor(), deltaPath, old, staging, offer, deltas[0], nullptr, &message))
        << message.toStdString();
    VerifiedManifest manifest;
    ASSERT_TRUE(verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, staging, manifest, &message))
        << message.toStdString();
    EXPECT_EQ(readFileLimited(staging + QStringLiteral("/data/levels.dat"), 100000), levels);
}

TEST_F(PublishToolTest, DeltaAndItsOfferRefuseWhatTheyCannotStandBehind) {
    const QString old = directory.path() + QStringLiteral("/old");
    ASSERT_TRUE(test::copyTree(release, old));
    ASSERT_EQ(runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(), QStringLiteral("--version"),
                       QStringLiteral("2.3.3"), QStringLiteral("--build"), QStringLiteral("233"), old})
                  .exitCode,
              0);
    signRelease();
    const QString unsigned_ = directory.path() + QStringLiteral("/unsigned");
    writeFile(unsigned_ + QStringLiteral("/orvane.exe"), "application");

    // Never replacing a file, never inside either tree, never from a directory that is not signed.
    EXPECT_EQ(runTool({QStringLiteral("delta"), QStringLiteral("--from"), old, QStringLiteral("--to"),
                       release, package})
                  .exitCode,
              1);
    EXPECT_EQ(readFileLimited(package, 1000), QByteArray("package bytes"));
    const ToolRun inside = runTool({QStringLiteral("delta"), QStringLiteral("--from"), old,
                                    QStringLiteral("--to"), release, old + QStringLiteral("/x.delta")});
    EXPECT_EQ(inside.exitCode, 1);
    EXPECT_FALSE(QFileInfo::exists(old + QStringLiteral("/x.delta")));
    const QString deltaPath = directory.path() + QStringLiteral("/x.delta");
    const ToolRun fromUnsigned = runTool({QStringLiteral("delta"), QStringLiteral("--from"), unsigned_,
                                          QStringLiteral("--to"), release, deltaPath});
    EXPECT_EQ(fromUnsigned.exitCode, 1);
    EXPECT_TRUE(fromUnsigned.err.contains(unsigned_ + QStringLiteral("/release-manifest.json")))
        << fromUnsigned.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(deltaPath));
    // Clients take a delta only towards a newer release: not from a release to itself, nor backwards.
    const ToolRun toItself = runTool({QStringLiteral("delta"), QStringLiteral("--from"), release,
                                      QStringLiteral("--to"), release, deltaPath});
    EXPECT_EQ(toItself.exitCode, 1);
    EXPECT_EQ(toItself.err, QStringLiteral("--to: is the same directory as --from\n"));
    const ToolRun backwards = runTool({QStringLiteral("delta"), QStringLiteral("--from"), release,
                                       QStringLiteral("--to"), old, deltaPath});
    EXPECT_EQ(backwards.exitCode, 1);
    EXPECT_EQ(backwards.err, QStringLiteral("--to: release 2.3.3 (build 233) is not newer than --from's release "
                                            "2.3.4 (build 234); clients take only a higher version with a higher "
                                            "build\n"));
    EXPECT_FALSE(QFileInfo::exists(deltaPath));

    // An offer refuses a delta without its address or the release it applies to, a delta that staging
    // refuses against that release, one that is damaged, and one to another release than its package.
    const QString packagePath = directory.path() + QStringLiteral("/orvane-2.3.4.package");
    ASSERT_EQ(runTool({QStringLiteral("package"), release, packagePath}).exitCode, 0);
    ASSERT_EQ(runTool({QStringLiteral("delta"), QStringLiteral("--from"), old, QStringLiteral("--to"),
                       release, deltaPath})
                  .exitCode,
              0);
    const QStringList url{QStringLiteral("--delta-url"), QStringLiteral("https://updates.example.com/d")};
    const QStringList from{QStringLiteral("--delta-from"), old};
    const QStringList delta{QStringLiteral("--delta"), deltaPath};
    const ToolRun noUrl = runTool(offerArguments(packagePath) + delta + from);
    EXPECT_EQ(noUrl.exitCode, 1);
    EXPECT_TRUE(noUrl.err.contains(QStringLiteral("--delta-url"))) << noUrl.err.toStdString();
    const ToolRun noFrom = runTool(offerArguments(packagePath) + delta + url);
    EXPECT_EQ(noFrom.exitCode, 1);
    EXPECT_TRUE(noFrom.err.contains(QStringLiteral("--delta-from"))) << noFrom.err.toStdString();
    ASSERT_EQ(runTool(offerArguments(packagePath) + delta + url + from).exitCode, 0);
    // Against another release than the one it was made from, staging refuses it.
    const QString otherBase = directory.path() + QStringLiteral("/other");
    ASSERT_TRUE(test::copyTree(old, otherBase));
    writeFile(otherBase + QStringLiteral("/orvane.exe"), "application 0");
    ASSERT_EQ(runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(),
                       QStringLiteral("--version"), QStringLiteral("2.3.3"), QStringLiteral("--build"),
                       QStringLiteral("233"), QStringLiteral("--replace"), otherBase})
                  .exitCode,
              0);
    const ToolRun wrongBase = runTool(offerArguments(packagePath) + delta + url +
                                      QStringList{QStringLiteral("--delta-from"), otherBase});
    EXPECT_EQ(wrongBase.exitCode, 1);
    // Both digests: the release the delta applies to and the one given (whose manifest the delta's own
    // cannot be unpacked against).
    DeltaContents made;
    ASSERT_TRUE(readDeltaContents(deltaPath, old, made));
    const QString otherBaseRefused =
        deltaPath +
        QStringLiteral(": The delta applies to the release whose manifest has sha256 %1, and its "
                       "manifest is a patch against that one; the release given (%2) has sha256 %3.\n")
            .arg(QString::fromLatin1(made.fromManifestSha256), otherBase,
                 QString::fromLatin1(fileSha256Hex(otherBase + QStringLiteral("/release-manifest.json"))));
    EXPECT_TRUE(wrongBase.err.contains(otherBaseRefused)) << wrongBase.err.toStdString();
    // verify-delta: the trial staging against the release it applies to, and against another one.
    const ToolRun verified = runTool({QStringLiteral("verify-delta"), QStringLiteral("--key"), testKey(),
                                      QStringLiteral("--from"), old, deltaPath});
    EXPECT_EQ(verified.exitCode, 0) << verified.err.toStdString();
    EXPECT_TRUE(verified.out.startsWith(QStringLiteral("verified: release 2.3.4, build 234")))
        << verified.out.toStdString();
    const ToolRun otherFrom = runTool({QStringLiteral("verify-delta"), QStringLiteral("--key"), testKey(),
                                       QStringLiteral("--from"), otherBase, deltaPath});
    EXPECT_EQ(otherFrom.exitCode, 1);
    EXPECT_EQ(otherFrom.err, otherBaseRefused);

    // A take whose digest the installed release lacks passes the reading of the delta alone and is refused
    // by the trial staging only; a delta cut short is refused by the reading, in inspect as well. (The two
    // releases are the same: every file is kept, and the take is added at the end.)
    const QByteArray bytes = readFileLimited(deltaPath, 1 << 20);
    DeltaContents contents;
    ASSERT_TRUE(readDeltaContents(deltaPath, old, contents));
    EXPECT_TRUE(contents.entries.isEmpty());
    QByteArray otherTake = bytes;
    {
        QDataStream take(&otherTake, QIODevice::WriteOnly | QIODevice::Append);
        const QByteArray path("orvane.exe");
        take << qint16(path.size());
        take.writeRawData(path.constData(), int(path.size()));
        take << quint8(DeltaEntryKind::Take)
             << qint64(QFileInfo(release + QStringLiteral("/orvane.exe")).size());
        take.writeRawData(QByteArray(32, 'x').constData(), 32);
    }
    const QString damaged = directory.path() + QStringLiteral("/damaged.delta");
    writeFile(damaged, otherTake);
    EXPECT_EQ(runTool({QStringLiteral("inspect"), QStringLiteral("--from"), old, damaged}).exitCode, 0);
    const ToolRun refused =
        runTool(offerArguments(packagePath) + QStringList{QStringLiteral("--delta"), damaged} + url + from);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(damaged + QStringLiteral(": ") +
                                     kStagingRefused.arg(QStringLiteral(
                                         "an entry takes or patches a file the release it applies to lacks"))))
        << refused.err.toStdString();
    const QString cut = directory.path() + QStringLiteral("/cut.delta");
    writeFile(cut, otherTake.first(otherTake.size() - 1));
    const ToolRun cutInspected = runTool({QStringLiteral("inspect"), QStringLiteral("--from"), old, cut});
    EXPECT_EQ(cutInspected.exitCode, 1);
    EXPECT_TRUE(cutInspected.err.contains(QStringLiteral("the delta ends inside")))
        << cutInspected.err.toStdString();
    const ToolRun cutOffered =
        runTool(offerArguments(packagePath) + QStringList{QStringLiteral("--delta"), cut} + url + from);
    EXPECT_EQ(cutOffered.exitCode, 1);
    EXPECT_TRUE(cutOffered.err.contains(QStringLiteral("the delta ends inside")))
        << cutOffered.err.toStdString();

    writeFile(release + QStringLiteral("/orvane.exe"), "application 2");
    ASSERT_EQ(runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(),
                       QStringLiteral("--version"), QStringLiteral("2.3.5"), QStringLiteral("--build"),
                       QStringLiteral("235"), QStringLiteral("--replace"), release})
                  .exitCode,
              0);
    const QString newer = directory.path() + QStringLiteral("/orvane-2.3.5.package");
    ASSERT_EQ(runTool({QStringLiteral("package"), release, newer}).exitCode, 0);
    const ToolRun other = runTool(offerArguments(newer) + delta + url + from);
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_TRUE(other.err.contains(QStringLiteral("makes another release"))) << other.err.toStdString();
}

} // namespace
} // namespace updater
