// Downloading the package from a real HTTPS server on a loopback address that misbehaves on purpose: every
// attempt ends with the package proven, or with a reason and a state the next attempt can build on.

#include "client/package_download.h"

#include "client/https_fetch.h"
#include "tests/support/printers.h"
#include "tests/support/update_feed.h"
#include "trust/offer.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace updater {
namespace {

using test::HttpsRoute;

const QByteArray kPackagePath = "/orvane-1.1.0.package";

// A file that cannot be opened reads as empty, so a missing package shows up as a failed
// comparison with the expected bytes.
QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each test starts from an offer that passed verifyOffer, with the expected bytes and both on-disk
// paths at hand. Tests then change what the server answers on kPackagePath and call download,
// often twice against the same directory, so that the second call meets what the first one left.
class PackageDownloadTest : public test::ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only; without this check
        // the lines below would go on with a feed or server that may not be ready.
        if (HasFatalFailure()) return;
        // Must come before the two paths: both file names contain the offer's SHA-256, which is
        // filled in here.
        ASSERT_TRUE(verifyOffer(feed->envelope(), {server.host()}, offer));
        package = feed->packageBytes();
        finalPath = downloadedPackagePath(feed->updatesDirectory(), offer);
        partialPath = partialDownloadPath(feed->updatesDirectory(), offer);
    }

    bool download(QString *message, const DownloadControl &control = {}) {
        QString path;
        const bool done = downloadPackage(offer, {server.host()}, feed->updatesDirectory(), options, control,
                                          path, message);
        // The reported path is compared on success alone; a refusal is judged by its message and
        // by the files on disk.
        if (done) {
            EXPECT_EQ(path, finalPath);
        }
        return done;
    }

    // The package as served by a well-behaved server now downloads in full.
    void expectRetrySucceeds() {
        // The new route replaces the misbehaving one, but the updates directory stays as the
        // failed attempt left it. That is what makes this a test of the leftover state and not
        // merely of a fresh download.
        server.setRoute(kPackagePath, HttpsRoute::serve(package));
        QString message;
        EXPECT_TRUE(download(&message)) << message.toStdString();
        EXPECT_EQ(readAll(finalPath), package);
        EXPECT_FALSE(QFileInfo::exists(partialPath));
    }

    UpdateOffer offer;
    QByteArray package;
    QString finalPath;
    QString partialPath;
};

TEST_F(PackageDownloadTest, DownloadsTheWholePackageWithProgress) {
    qint64 lastBytes = 0, total = 0, calls = 0;
    DownloadControl control;
    control.progress = [&](qint64 bytes, qint64 all, qint64 rate) {
        // Strictly greater: a report without new bytes fails, and so does a first report of 0,
        // because lastBytes starts at 0.
        EXPECT_GT(bytes, lastBytes);
        EXPECT_GE(rate, 0);
        lastBytes = bytes;
        total = all;
        ++calls;
    };
    QString message;
    ASSERT_TRUE(download(&message, control)) << message.toStdString();
    EXPECT_EQ(readAll(finalPath), package);
    EXPECT_FALSE(QFileInfo::exists(partialPath));
    EXPECT_GT(calls, 0);
    EXPECT_EQ(lastBytes, package.size());
    EXPECT_EQ(total, offer.sizeBytes);

    // A finished package is not fetched again.
    const qsizetype requests = server.requests().size();
    ASSERT_TRUE(download(&message));
    // Comparing the request count around the second call catches even a request that would
    // transfer no package bytes.
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(PackageDownloadTest, ADownloadCutAfterHalfTheBodyResumesWithARangeRequest) {
    const qint64 half = package.size() / 2;
    HttpsRoute route = HttpsRoute::cut(package, half);
    // One route serves both attempts: the first request is cut at half, the second is answered
    // without a cut.
    route.cutAfterRequests = 1;
    server.setRoute(kPackagePath, route);
    QString message;
    EXPECT_FALSE(download(&message));
    EXPECT_FALSE(message.isEmpty());
    EXPECT_EQ(readAll(partialPath), package.left(half));
    EXPECT_FALSE(QFileInfo::exists(finalPath));

    ASSERT_TRUE(download(&message)) << message.toStdString();
    EXPECT_EQ(readAll(finalPath), package);
    ASSERT_EQ(server.requests().size(), 2);
    // The range is open-ended and starts at the first missing byte. For a package of 1001 bytes,
    // half is 500, the partial file holds bytes 0 to 499, and the second request ends with
    // "|bytes=500-".
    EXPECT_TRUE(server.requests()[1].endsWith("|bytes=" + QByteArray::number(half) + '-'));
}

// The first attempt leaves half the package on disk, and the second is answered from byte 0.
// Appending that body to the old half would give about one and a half times the size, so equal
// content at the end proves that the old bytes were dropped.
TEST_F(PackageDownloadTest, AServerThatIgnoresTheRangeStartsTheFileOver) {
    const qint64 half = package.size() / 2;
    HttpsRoute route = HttpsRoute::cut(package, half);
    route.cutAfterRequests = 1;
    route.ignoreRange = true;
    server.setRoute(kPackagePath, route);
    QString message;
    EXPECT_FALSE(download(&message));
    ASSERT_TRUE(download(&message)) << message.toStdString();
    EXPECT_EQ(readAll(finalPath), package);
}

TEST_F(PackageDownloadTest, AStalledServerEndsWithATimeoutAndTheNextAttemptResumes) {
    const qint64 part = package.size() / 3;
    server.setRoute(kPackagePath, HttpsRoute::stall(package, part));
    QString message;
    EXPECT_FALSE(download(&message));
    EXPECT_EQ(message, kServerStalled);
    EXPECT_EQ(readAll(partialPath), package.left(part));
    expectRetrySucceeds();
    // The retry would also succeed if the file were fetched anew; the range in the last request
    // shows that the first third was reused.
    EXPECT_TRUE(server.requests().last().endsWith("|bytes=" + QByteArray::number(part) + '-'));
}

TEST_F(PackageDownloadTest, ACancelledDownloadKeepsWhatArrivedForLater) {
    server.setRoute(kPackagePath, HttpsRoute::stall(package, package.size() / 2));
    DownloadControl control;
    bool cancel = false;
    // Cancelling from the progress callback guarantees that bytes have arrived before the download
    // ends, so there is a partial file to look for. The stalled route keeps the package from being
    // completed first.
    control.progress = [&](qint64, qint64, qint64) { cancel = true; };
    control.cancelled = [&] { return cancel; };
    QString message;
    EXPECT_FALSE(download(&message, control));
    EXPECT_EQ(message, kDownloadCancelled);
    EXPECT_TRUE(QFileInfo::exists(partialPath));
    expectRetrySucceeds();
}

TEST_F(PackageDownloadTest, DamagedOrOversizedDownloadsAreDiscarded) {
    QByteArray flipped = package;
    // Flipping the lowest bit of one byte leaves the length unchanged, so the size check passes
    // and the SHA-256 has to catch it.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
    HttpsRoute longerWithoutLength = HttpsRoute::serve(package + "more bytes than offered");
    // Without an announced length, the excess can be noticed only by counting the bytes as they
    // arrive.
    longerWithoutLength.sendLength = false;
    const struct {
        const char *name;
        HttpsRoute route;
        QString message;
    } cases[] = {
        {"body longer than sizeBytes, announced", HttpsRoute::serve(package + "x"), kDownloadTooLarge},
        {"body longer than sizeBytes, not announced", longerWithoutLength, kDownloadTooLarge},
        {"one byte changed", HttpsRoute::serve(flipped), kDownloadDamaged},
        {"redirect to http", HttpsRoute::redirect("http://" + server.host().toLatin1() + kPackagePath),
         kRedirectRefused},
        {"redirect to a host not allowed", HttpsRoute::redirect("https://127.0.0.2" + kPackagePath),
         kRedirectRefused},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        server.setRoute(kPackagePath, row.route);
        QString message;
        EXPECT_FALSE(download(&message));
        EXPECT_EQ(message, row.message);
        EXPECT_FALSE(QFileInfo::exists(finalPath));
        // QFileInfo::size() is 0 for a file that does not exist, so a missing or an empty partial
        // file passes and one with leftover bytes fails.
        EXPECT_LE(QFileInfo(partialPath).size(), 0);
        expectRetrySucceeds();
        // The retry has just finished the package. Left in place, it would satisfy the next row's
        // download at once, and that row's bad route would not be asked.
        ASSERT_TRUE(QFile::remove(finalPath));
    }
}

TEST_F(PackageDownloadTest, LeftOversThatCannotBeThePackageAreReplaced) {
    // A partial file longer than the package, and a "finished" file with other content.
    ASSERT_TRUE(QDir().mkpath(feed->updatesDirectory()));
    QFile partial(partialPath);
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    // Four bytes more than the offer's size, so there is no missing range to request and the
    // download has to begin again.
    partial.write(package + "tail");
    partial.close();
    QString message;
    ASSERT_TRUE(download(&message)) << message.toStdString();
    EXPECT_EQ(readAll(finalPath), package);

    QFile finished(finalPath);
    ASSERT_TRUE(finished.open(QIODevice::WriteOnly));
    // Ten bytes under the final name: the second download must examine the file instead of taking
    // its name as proof.
    finished.write(package.left(10));
    finished.close();
    ASSERT_TRUE(download(&message)) << message.toStdString();
    EXPECT_EQ(readAll(finalPath), package);
}

} // namespace
} // namespace updater
