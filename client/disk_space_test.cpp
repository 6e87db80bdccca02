// The free-space checks on a small volume: before a download, before staging and before the hand-over
// each refuses with its sentence, naming what is needed and what is free, and nothing is written.

#include "client/disk_space.h"

#include "client/job_preparation.h"
#include "client/package_download.h"
#include "tests/support/install_job.h"
#include "tests/support/printers.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/update_feed.h"
#include "trust/offer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cmath>

namespace updater {
namespace {

// Volume sizes are in MiB (2^20 bytes), while the sentences count megabytes of 10^6 bytes, so the
// two figures differ for the same amount.
constexpr qint64 kMiB = 1024 * 1024;

// What the sentence says for a need and a free amount: megabytes with one decimal, the need rounded up.
QString expectedSentence(const QString &sentence, qint64 neededBytes, qint64 freeBytes) {
    // Works out the rounding separately from the code under test, so a change to the wording or
    // rounding there shows up as a mismatch.
    const auto mb = [](qint64 bytes, bool up) {
        const double tenths = double(bytes) / 1e5;
        return QString::number((up ? std::ceil(tenths) : std::floor(tenths)) / 10, 'f', 1) +
               QStringLiteral(" MB");
    };
    // neededBytes is the bare need; the margin is added here, as checkFreeSpace does. Callers must
    // not add it themselves.
    return sentence.arg(mb(neededBytes + std::max(kMinimumFreeSpaceMargin, neededBytes / 20), true),
                        mb(freeBytes, false));
}

// Lists hidden and system entries and directories too, so an empty result means that not even an
// empty folder was left behind.
QStringList entriesBelow(const QString &directory) {
    QStringList entries;
    QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries.append(it.next());
    return entries;
}

TEST(FreeSpaceMargin, IsFivePercentAndAtLeastTheMinimum) {
    EXPECT_EQ(freeSpaceMargin(0), kMinimumFreeSpaceMargin);
    // Twenty times the minimum is the turning point, where five percent equals the minimum
    // exactly. The next line lies above it: 40 × 64 MiB gives 128 MiB.
    EXPECT_EQ(freeSpaceMargin(20 * kMinimumFreeSpaceMargin), kMinimumFreeSpaceMargin);
    EXPECT_EQ(freeSpaceMargin(40 * kMinimumFreeSpaceMargin), 2 * kMinimumFreeSpaceMargin);
}

TEST(AvailableBytesAt, AsksTheVolumeOfTheNearestExistingAncestor) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    // Declared after directory, so it is destroyed first, while the folder that holds its mount
    // point still exists.
    test::SmallFilesystem volume(directory.path() + QStringLiteral("/small"), 4 * kMiB, 64);
    if (!volume.isActive()) GTEST_SKIP() << "no small file system can be mounted here";
    // None of the last three folders exists, so the lookup has to climb to "small" and stop there,
    // not at the larger volume above.
    const qint64 free = availableBytesAt(directory.path() + QStringLiteral("/small/not/yet/made"));
    EXPECT_GT(free, 0);
    EXPECT_LE(free, 4 * kMiB);
    EXPECT_GT(availableBytesAt(directory.path()), 4 * kMiB); // the volume around it
}

class DiskSpaceTest : public test::ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone; without this check
        // the code below would go on with a feed that may not be set up.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
    }
    UpdateOffer offer;
};

TEST_F(DiskSpaceTest, ADownloadThatDoesNotFitIsRefusedBeforeAnyRequest) {
    // The margin alone is 64 MiB, so 8 MiB is too little whatever the size of the package.
    test::SmallFilesystem volume(feed->updatesDirectory(), 8 * kMiB, 64);
    if (!volume.isActive()) GTEST_SKIP() << "no small file system can be mounted here";
    // Measured before the call, while the volume is still untouched, so that the sentence must
    // show this same amount.
    const qint64 free = availableBytesAt(feed->updatesDirectory());
    const qsizetype requestsBefore = server.requests().size();
    QString packagePath, message;
    EXPECT_FALSE(downloadPackage(DownloadTarget::package(offer), {server.host()}, feed->updatesDirectory(),
                                 options, {}, packagePath, &message));
    EXPECT_EQ(message, expectedSentence(kDownloadSpaceShort, offer.sizeBytes, free));
    // The request count shows that the refusal came before any contact with the server, and the
    // empty directory that no partial file was begun.
    EXPECT_EQ(server.requests().size(), requestsBefore);
    EXPECT_EQ(entriesBelow(feed->updatesDirectory()), QStringList());
}

TEST_F(DiskSpaceTest, AReleaseThatDoesNotFitIsNotStaged) {
    test::SmallFilesystem volume(feed->recoveryDirectory(), 8 * kMiB, 64);
    if (!volume.isActive()) GTEST_SKIP() << "no small file system can be mounted here";
    const qint64 free = availableBytesAt(feed->recoveryDirectory());
    PreparedJob job;
    // Starts as a different failure, so the check for DiskFull passes only if the call really set
    // it.
    PreparationFailure failure = PreparationFailure::StagingFailed;
    QString message;
    EXPECT_FALSE(prepareUpdateJob(installation(), offer, feed->packagePath(), 4242, job, &failure, &message));
    EXPECT_EQ(failure, PreparationFailure::DiskFull);
    EXPECT_EQ(failureCodeName(failure), QLatin1StringView("disk-full"));
    // The need is the unpacked size, not the package size: staging writes the release's files out.
    EXPECT_EQ(message, expectedSentence(kStagingSpaceShort, offer.expandedBytes, free));
    EXPECT_EQ(entriesBelow(feed->recoveryDirectory()), QStringList());
}

TEST_F(DiskSpaceTest, AHandOverWhoseBackupDoesNotFitIsNotStartedAndTheJobGoes) {
    QFile save(feed->dataFolder() + QStringLiteral("/saves/world.sav"));
    ASSERT_TRUE(save.open(QIODevice::WriteOnly) && save.resize(20 * kMiB)); // sparse: no disk used here
    save.close();
    QFile local(feed->root() + QStringLiteral("/screenshots/one.png"));
    ASSERT_TRUE(QDir().mkpath(feed->root() + QStringLiteral("/screenshots")));
    ASSERT_TRUE(local.open(QIODevice::WriteOnly) && local.write("png") == 3);
    local.close();
    // Downloads are not backed up, so they do not count.
    ASSERT_TRUE(QDir().mkpath(feed->updatesDirectory()));
    QFile download(feed->updatesDirectory() + QStringLiteral("/big.package"));
    // If downloads were counted, the need would grow by 500 MiB and the sentence compared at the
    // end would no longer match.
    ASSERT_TRUE(download.open(QIODevice::WriteOnly) && download.resize(500 * kMiB));
    download.close();
    PreparedJob prepared;
    QString message;
    // Prepared on the ordinary volume, where there is room, so that the later refusal can come
    // from the hand-over alone.
    ASSERT_TRUE(prepareUpdateJob(installation(), offer, feed->packagePath(), 4242, prepared, nullptr, &message))
        << message.toStdString();

    // The job on a volume with room for the staged release and the margin, not for the data backup on top.
    // (Staging itself refuses a directory below a mount point, which Windows shows as a reparse point, so
    // the prepared job is moved there whole.)
    const QString small = feed->base() + QStringLiteral("/small");
    // The backup of a little over 20 MiB plus the 64 MiB margin needs more than 84 MiB, so 80 MiB
    // would be too small even when empty.
    test::SmallFilesystem volume(small, 80 * kMiB, 256);
    if (!volume.isActive()) GTEST_SKIP() << "no small file system can be mounted here";
    PreparedJob job = prepared;
    // The paths in the job are redirected to the copy, since the hand-over is to measure and clean
    // up on the small volume. The token stays the same and still names the directory.
    job.jobDirectory = small + QLatin1Char('/') + prepared.token;
    job.recordPath = job.jobDirectory + QStringLiteral("/job.json");
    job.helperPath = job.jobDirectory + QStringLiteral("/helper/orvane-updater.exe");
    ASSERT_TRUE(test::copyTree(prepared.jobDirectory, job.jobDirectory));
    // Taken after the copy, because the staged release already uses part of the volume, and before
    // the call, which removes the job and frees that space again.
    const qint64 free = availableBytesAt(small);
    qint64 dataBytes = 0;
    for (const QString &path : {QStringLiteral("/saves/slot1.sav"), QStringLiteral("/saves/world.sav")})
        dataBytes += QFileInfo(feed->dataFolder() + path).size();

    HandOverFailure failure = HandOverFailure::HelperNotStarted;
    qint64 helperPid = 0;
    EXPECT_FALSE(startInstallHelper(job, &helperPid, &failure, &message));
    EXPECT_EQ(failure, HandOverFailure::DiskFull);
    EXPECT_EQ(failureCodeName(failure), QLatin1StringView("disk-full"));
    // The 3 is the size of the local file "png", which the installed release does not list and
    // which is therefore carried over beside the data.
    EXPECT_EQ(message, expectedSentence(kHandOverSpaceShort, dataBytes + 3, free));
    EXPECT_EQ(helperPid, 0);
    // The refused job is removed whole, and the installed release below is still the old one.
    EXPECT_EQ(entriesBelow(small), QStringList());
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.0.0"));
}

} // namespace
} // namespace updater
