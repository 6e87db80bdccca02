// The release command as a publisher runs it, release after release into one feed directory: what it
// writes must be what a client takes, by delta from every earlier release it kept a delta for and by the
// package from any other, and a run that fails must leave the feed exactly as it was.

#include "publish/feed_release.h"

#include "base/digest.h"
#include "base/file_io.h"
#include "package/delta_offer.h"
#include "package/delta_staging.h"
#include "package/package_staging.h"
#include "publish/publish_tool.h"
#include "publish/signing.h"
#include "release/tree_verification.h"
#include "tests/support/immutable_directory.h"
#include "tests/support/printers.h"
#include "tests/support/release_tree.h"
#include "tests/support/test_key.h"
#include "trust/offer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace updater {
namespace {

const QString kHost = QStringLiteral("updates.example.com");
const QString kBaseUrl = QStringLiteral("https://updates.example.com/orvane/");

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
    QJsonObject json;
};

// Bytes that do not compress, the same for the same seed: a package of them is as large as they are, and
// a delta of a few edits in them is small.
QByteArray noise(quint32 seed, qsizetype size) {
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// The feed directory's files and their bytes.
QMap<QString, QByteArray> snapshot(const QString &directory) {
    QMap<QString, QByteArray> files;
    for (const QString &name : QDir(directory).entryList(QDir::Files | QDir::Hidden, QDir::Name))
        files.insert(name, readFileLimited(QDir(directory).filePath(name), kRecordSizeCap * 4));
    return files;
}

QJsonObject readJson(const QString &path) {
    return QJsonDocument::fromJson(readFileLimited(path, kRecordSizeCap)).object();
}

class FeedReleaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(directory.isValid());
        feed = directory.filePath(QStringLiteral("feed"));
        source = QStringLiteral("{\"schema\": 1, \"channel\": \"stable-no-warmup\", \"feedUrl\": "
                                "\"https://updates.example.com/orvane/feed.json\", \"allowedHosts\": "
                                "[\"updates.example.com\"]}");
    }

    // Release n (0, 1, 2, ...): a large file of noise with a few bytes edited per release, so a delta
    // between any two is far smaller than the package; replaceNoise makes the large file new throughout.
    QString writeRelease(int n, bool replaceNoise = false) {
        const QString root = directory.filePath(QStringLiteral("release-%1").arg(n));
        QByteArray large = noise(replaceNoise ? 1000 + n : 7, 512 * 1024);
        for (int i = 0; i <= n; ++i) large[i * 4096] = char('a' + n);
        test::ReleaseTreeBuilder()
            .version(versionOf(n), buildOf(n))
            .file(QStringLiteral("data/large.bin"), large)
            .file(QStringLiteral("orvane-updater.exe"), test::standInHelper())
            .writeTo(root);
        return root;
    }
    static QString versionOf(int n) { return QStringLiteral("1.%1.0").arg(n); }
    static qint64 buildOf(int n) { return 100 + 10 * n; }

    ToolRun release(int n, const QString &root, const QStringList &more = {}) {
        ToolRun run;
        {
            QTextStream out(&run.out);
            QTextStream err(&run.err);
            run.exitCode = runPublishTool(
                QStringList{QStringLiteral("release"), QStringLiteral("--json"), QStringLiteral("--key"),
                            test::sourcePath(QStringLiteral("tests/keys/test-only-release-key.pem")),
                            QStringLiteral("--version"), versionOf(n), QStringLiteral("--build"),
                            QString::number(buildOf(n)), QStringLiteral("--source"), source,
                            QStringLiteral("--base-url"), kBaseUrl} +
                    more + QStringList{root, feed},
                out, err);
        }
        run.json = QJsonDocument::fromJson(run.out.toUtf8()).object();
        return run;
    }

    void releaseOk(int n, const QString &root, const QStringList &more = {}) {
        const ToolRun run = release(n, root, more);
        ASSERT_EQ(run.exitCode, kPublishDone) << run.out.toStdString() << run.err.toStdString();
    }

    // The feed's offer as a client holds it after the whole offer check.
    UpdateOffer verifiedFeed() const {
        UpdateOffer offer;
        QString message;
        EXPECT_TRUE(verifyOffer(embeddedTrustAnchor(),
                                readFileLimited(QDir(feed).filePath(kFeedEnvelopeFileName), kMaxEnvelopeSize),
                                {kHost}, offer, &message))
            << message.toStdString();
        return offer;
    }

    // The feed's file that an address of the offer names.
    QString served(const QUrl &url) const {
        EXPECT_TRUE(url.toString().startsWith(kBaseUrl)) << url.toString().toStdString();
        return QDir(feed).filePath(url.toString().mid(kBaseUrl.size()));
    }

    QStringList historyVersions() const {
        QStringList versions;
        for (const QJsonValue &value :
             readJson(QDir(feed).filePath(kFeedHistoryFileName)).value(QLatin1StringView("releases")).toArray())
            versions.append(value.toObject().value(QLatin1StringView("version")).toString());
        return versions;
    }

    // Every feed file the history's offers name.
    QSet<QString> historyFiles() const {
        QSet<QString> files;
        for (const QJsonValue &value :
             readJson(QDir(feed).filePath(kFeedHistoryFileName)).value(QLatin1StringView("releases")).toArray()) {
            const QJsonObject release = value.toObject();
            files.insert(release.value(QLatin1StringView("package")).toString());
            for (const QJsonValue &delta : release.value(QLatin1StringView("deltas")).toArray())
                files.insert(delta.toObject().value(QLatin1StringView("file")).toString());
        }
        return files;
    }

    QSet<QString> artefactsInFeed() const {
        QSet<QString> files;
        for (const QString &name : QDir(feed).entryList(QDir::Files | QDir::Hidden))
            if (name != kFeedEnvelopeFileName && name != kFeedHistoryFileName) files.insert(name);
        return files;
    }

    // A client with the release at root takes the offer: by the delta made against its manifest when the
    // offer lists one, else by the package. Returns which it used; the staged tree is verified.
    QString clientTakes(const UpdateOffer &offer, const QString &root) {
        const QByteArray installed =
            fileSha256Hex(QDir(root).filePath(QString(kReleaseManifestFileName)));
        QTemporaryDir scratch;
        const QString staging = scratch.filePath(QStringLiteral("staging"));
        QString message;
        QString used = QStringLiteral("package");
        bool staged = false;
        const QList<DeltaOffer> deltas = offeredDeltas(offer.payload);
        const auto delta = std::find_if(deltas.begin(), deltas.end(), [&](const DeltaOffer &candidate) {
            return candidate.fromManifestSha256 == installed;
        });
        if (delta != deltas.end()) {
            const QString file = served(delta->url);
            EXPECT_EQ(fileSha256Hex(file), delta->sha256);
            EXPECT_EQ(QFileInfo(file).fileName(), QString::fromLatin1(delta->sha256) + QStringLiteral(".delta"));
            staged = stageDelta(embeddedTrustAnchor(), file, root, staging, offer, *delta, nullptr, &message);
            used = QStringLiteral("delta");
        } else {
            const QString file = served(QUrl(offer.payload.value(QLatin1StringView("downloadUrl")).toString()));
            EXPECT_EQ(QFileInfo(file).fileName(), QString::fromLatin1(offer.sha256) + QStringLiteral(".package"));
            staged = stagePackage(embeddedTrustAnchor(), file, staging, offer, &message);
        }
        EXPECT_TRUE(staged) << message.toStdString();
        VerifiedManifest manifest;
        EXPECT_TRUE(staged && verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, staging,
                                                  manifest, &message))
            << message.toStdString();
        EXPECT_EQ(manifest.identity().version, offer.version);
        return used;
    }

    QTemporaryDir directory;
    QString feed;
    QString source;
};

TEST_F(FeedReleaseTest, ThreeReleasesMakeAFeedThatEveryEarlierReleaseUpdatesFromByDelta) {
    QStringList roots;
    for (int n = 0; n < 3; ++n) {
        roots.append(writeRelease(n));
        ASSERT_NO_FATAL_FAILURE(releaseOk(n, roots.last()));
        // Each run: the history grows by one, its offers name exactly the feed's files, and the feed's
        // offer is the new release, staged by every earlier release through its delta.
        EXPECT_EQ(historyVersions().size(), n + 1);
        EXPECT_EQ(historyVersions().last(), versionOf(n));
        EXPECT_EQ(artefactsInFeed(), historyFiles());
        const UpdateOffer offer = verifiedFeed();
        EXPECT_EQ(offer.version, versionOf(n));
        EXPECT_EQ(offeredDeltas(offer.payload).size(), n);
        for (int old = 0; old < n; ++old)
            EXPECT_EQ(clientTakes(offer, roots.at(old)), QStringLiteral("delta")) << old;
    }
    // 3 packages, the deltas 0→1, 0→2, 1→2, and the two records.
    EXPECT_EQ(artefactsInFeed().size(), 6);
    EXPECT_EQ(snapshot(feed).size(), 8);
    for (const QString &name : artefactsInFeed())
        EXPECT_EQ(QString::fromLatin1(fileSha256Hex(QDir(feed).filePath(name))), name.section(u'.', 0, 0));

    // A release the feed never had takes the package.
    const QString unknown = directory.filePath(QStringLiteral("unknown"));
    test::ReleaseTreeBuilder().version(QStringLiteral("0.9.0"), 90).writeTo(unknown);
    EXPECT_EQ(clientTakes(verifiedFeed(), unknown), QStringLiteral("package"));

    // A release whose large file is all new: no delta to it is clearly smaller than its package.
    const ToolRun run = release(3, writeRelease(3, true));
    ASSERT_EQ(run.exitCode, kPublishDone) << run.out.toStdString();
    EXPECT_EQ(run.json.value(QLatin1StringView("deltas")).toArray().size(), 0);
    EXPECT_EQ(run.json.value(QLatin1StringView("droppedDeltas")).toArray().size(), 3);
    EXPECT_TRUE(offeredDeltas(verifiedFeed().payload).isEmpty());
    EXPECT_EQ(clientTakes(verifiedFeed(), roots.at(2)), QStringLiteral("package"));
    EXPECT_TRUE(run.err.contains(QStringLiteral("release: signing"))) << run.err.toStdString();
}

TEST_F(FeedReleaseTest, DeltasComeFromTheLastReleasesOnly) {
    QStringList roots;
    for (int n = 0; n < 3; ++n) {
        roots.append(writeRelease(n));
        releaseOk(n, roots.last(), {QStringLiteral("--deltas"), QStringLiteral("1")});
    }
    const UpdateOffer offer = verifiedFeed();
    EXPECT_EQ(clientTakes(offer, roots.at(1)), QStringLiteral("delta"));
    EXPECT_EQ(clientTakes(offer, roots.at(0)), QStringLiteral("package"));
}

TEST_F(FeedReleaseTest, PruneLeavesExactlyWhatTheLastOffersName) {
    for (int n = 0; n < 3; ++n) releaseOk(n, writeRelease(n));
    const QSet<QString> before = artefactsInFeed();
    const ToolRun run = release(3, writeRelease(3), {QStringLiteral("--prune"), QStringLiteral("2")});
    ASSERT_EQ(run.exitCode, kPublishDone) << run.out.toStdString();
    EXPECT_EQ(historyVersions(), (QStringList{versionOf(2), versionOf(3)}));
    // Left: the packages of 1.2.0 and 1.3.0, the deltas to 1.2.0 (from 1.0.0 and 1.1.0) and those to
    // 1.3.0 (from all three earlier releases): nothing else.
    EXPECT_EQ(artefactsInFeed(), historyFiles());
    EXPECT_EQ(artefactsInFeed().size(), 7);
    QSet<QString> removed;
    for (const QJsonValue &name : run.json.value(QLatin1StringView("removed")).toArray())
        removed.insert(name.toString());
    EXPECT_EQ(removed, before - artefactsInFeed()); // the packages of 1.0.0 and 1.1.0, the delta 0→1
    EXPECT_EQ(removed.size(), 3);
    // The feed goes on from what is left.
    const QString next = writeRelease(4);
    releaseOk(4, next, {QStringLiteral("--prune"), QStringLiteral("1")});
    EXPECT_EQ(historyVersions(), QStringList{versionOf(4)});
    EXPECT_EQ(artefactsInFeed(), historyFiles());
    EXPECT_EQ(offeredDeltas(verifiedFeed().payload).size(), 2);
}

// release takes sign-tree's --next-public-key and offer's rollout options and passes them on: the tree's
// helper is held to the declared next key, and the feed's offer carries the share.
TEST_F(FeedReleaseTest, TheNextKeyAndTheRolloutReachTheirSteps) {
    const QString other = directory.filePath(QStringLiteral("other"));
    const SigningKey otherKey = SigningKey::generate();
    ASSERT_TRUE(saveFileAtomically(other, otherKey.publicKeyBase64()));
    const QByteArray signingKey = test::testSigningKey().publicKeyBase64();
    // A rotation release: its helper trusts the next key and carries the signing key as its predecessor.
    const QString root = directory.filePath(QStringLiteral("rotation"));
    test::ReleaseTreeBuilder()
        .version(versionOf(0), buildOf(0))
        .file(QStringLiteral("orvane-updater.exe"), test::standInHelperTrusting(otherKey.publicKeyBase64(), signingKey))
        .writeTo(root);
    const ToolRun undeclared = release(0, root);
    EXPECT_EQ(undeclared.exitCode, kPublishRefused);
    EXPECT_TRUE(undeclared.out.contains(
        kHelperOtherKey.arg(QString::fromLatin1(otherKey.publicKeyBase64()), QString::fromLatin1(signingKey))))
        << undeclared.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(feed));

    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(1);
    releaseOk(0, root,
              {QStringLiteral("--next-public-key"), other, QStringLiteral("--rollout-percent"), QStringLiteral("5"),
               QStringLiteral("--rollout-starts-at"), start.toString(Qt::ISODate),
               QStringLiteral("--rollout-full-after-hours"), QStringLiteral("48")});
    const UpdateOffer offer = verifiedFeed();
    EXPECT_TRUE(offer.rollout.staged);
    EXPECT_EQ(offer.rollout.percent, 5);
    EXPECT_EQ(offer.rollout.startsAt.toString(Qt::ISODate), start.toString(Qt::ISODate));
    EXPECT_EQ(offer.rollout.fullAfterHours, 48);

    // A share clients would refuse is named before anything is signed.
    const ToolRun badShare = release(1, writeRelease(1), {QStringLiteral("--rollout-percent"), QStringLiteral("101")});
    EXPECT_EQ(badShare.exitCode, kPublishRefused);
    EXPECT_EQ(badShare.json.value(QLatin1StringView("problems")).toArray().first().toObject().value(
                  QLatin1StringView("file")),
              QStringLiteral("--rollout-percent"));
    EXPECT_FALSE(badShare.err.contains(QStringLiteral("release: signing"))) << badShare.err.toStdString();
}

TEST_F(FeedReleaseTest, AFailedReleaseLeavesTheFeedAsItWas) {
    for (int n = 0; n < 2; ++n) releaseOk(n, writeRelease(n));
    const QMap<QString, QByteArray> before = snapshot(feed);
    const QString next = writeRelease(2);

    // The options' and the feed's problems all at once, before anything is signed or written.
    {
        const ToolRun run = release(1, next,
                                    {QStringLiteral("--deltas"), QStringLiteral("x"), QStringLiteral("--prune"),
                                     QStringLiteral("0"), QStringLiteral("--base-url"),
                                     QStringLiteral("https://elsewhere.example.com/")});
        EXPECT_EQ(run.exitCode, kPublishRefused);
        QStringList files;
        for (const QJsonValue &problem : run.json.value(QLatin1StringView("problems")).toArray())
            files.append(problem.toObject().value(QLatin1StringView("file")).toString());
        EXPECT_EQ(files, (QStringList{QStringLiteral("--deltas"), QStringLiteral("--prune"),
                                      QStringLiteral("--base-url"), QStringLiteral("--build")}))
            << run.out.toStdString();
        EXPECT_EQ(snapshot(feed), before);
    }

    // A write refused at each step of putting the release in: the first artefact, the history, the feed's
    // envelope (after the history was replaced).
    for (const QString &frozen : {feed, QDir(feed).filePath(kFeedHistoryFileName),
                                  QDir(feed).filePath(kFeedEnvelopeFileName)}) {
        SCOPED_TRACE(frozen.toStdString());
        test::ImmutableDirectory guard(frozen);
        if (!guard.isActive()) GTEST_SKIP() << "the immutable attribute is not available here";
        const ToolRun run = release(2, next);
        EXPECT_EQ(run.exitCode, kPublishRefused);
        EXPECT_FALSE(run.json.value(QLatin1StringView("problems")).toArray().isEmpty());
        EXPECT_EQ(snapshot(feed), before) << run.out.toStdString();
    }
    releaseOk(2, next);
    EXPECT_EQ(historyVersions().size(), 3);
}

TEST_F(FeedReleaseTest, AReleaseKilledPartWayIsPublishedAgainByTheNextRun) {
    for (int n = 0; n < 2; ++n) releaseOk(n, writeRelease(n));
    const QMap<QString, QByteArray> before = snapshot(feed);
    const QString next = writeRelease(2);
    releaseOk(2, next);
    // What a kill leaves after the artefacts (the old history and envelope), and after the history (the
    // old envelope): the envelope still offers the previous release, and the next run publishes the new
    // one again. The tree is signed anew, so its package and deltas are new files; the killed run's stay
    // unnamed until a prune.
    for (const QStringList &old : {QStringList{kFeedHistoryFileName, kFeedEnvelopeFileName},
                                   QStringList{kFeedEnvelopeFileName}}) {
        SCOPED_TRACE(old.join(u' ').toStdString());
        for (const QString &name : old)
            ASSERT_TRUE(saveFileAtomically(QDir(feed).filePath(name), before.value(name)));
        EXPECT_EQ(verifiedFeed().version, versionOf(1));
        releaseOk(2, next);
        EXPECT_EQ(historyVersions(), (QStringList{versionOf(0), versionOf(1), versionOf(2)}));
        EXPECT_TRUE(artefactsInFeed().contains(historyFiles()));
        const UpdateOffer offer = verifiedFeed();
        EXPECT_EQ(offer.version, versionOf(2));
        EXPECT_EQ(QDir(feed).filePath(QString::fromLatin1(offer.sha256) + QStringLiteral(".package")),
                  served(QUrl(offer.payload.value(QLatin1StringView("downloadUrl")).toString())));
        EXPECT_EQ(offeredDeltas(offer.payload).size(), 2);
    }
    releaseOk(3, writeRelease(3), {QStringLiteral("--prune"), QStringLiteral("4")});
    EXPECT_EQ(historyVersions().size(), 4);
    EXPECT_EQ(artefactsInFeed(), historyFiles());
}

} // namespace
} // namespace updater
