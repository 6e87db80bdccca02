// Downloading the package from a real HTTPS server on a loopback address that misbehaves on purpose: every
// attempt ends with the package proven, or with a reason and a state the next attempt can build on.

#include "client/package_download.h"

#include "client/https_fetch.h"
#include "publish/offer_writer.h"
#include "tests/support/printers.h"
#include "tests/support/test_offer.h"
#include "tests/support/update_feed.h"
#include "trust/offer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <openssl/ssl.h>

#ifndef Q_OS_WIN
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

namespace updater {
namespace {

using test::HttpsRoute;

// The address of the package on the test server. Calling setRoute with it swaps what the next
// request gets, while the offer's downloadUrl stays the same.
const QByteArray kPackagePath = "/orvane-1.1.0.package";

// A missing file and an empty one both read as empty here, so tests that need a file to be absent
// also ask QFileInfo::exists.
QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed ASSERT leaves only this helper, not the test that called it. The file is closed, and so
// flushed, when the helper returns.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The process's peak resident memory so far in KiB (where the platform tells it), -1 elsewhere.
qint64 peakMemoryKiB() {
#ifndef Q_OS_WIN
    // The kernel keeps this as a high-water mark that never falls, so a difference of two readings
    // shows only growth beyond the earlier peak.
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) return usage.ru_maxrss;
#endif
    // A negative value tells the caller to skip its memory check.
    return -1;
}

// Holds a verified offer, the bytes it describes and the two paths its download uses. Tests change
// the server's route, call download() and compare what is on disk with package.
class PackageDownloadTest : public test::ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function. Without this check
        // the lines below would go on with a feed or server that may not be ready.
        if (HasFatalFailure()) return;
        // Fills offer, from which each target in these tests is built. The server's own host is
        // the only one allowed, which is also what download() passes on.
        ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
        package = feed->packageBytes();
        // Both paths are named after the offer's SHA-256, so they can be computed only once
        // verifyOffer has filled offer.
        finalPath = downloadedPackagePath(feed->updatesDirectory(), DownloadTarget::package(offer));
        partialPath = partialDownloadPath(feed->updatesDirectory(), DownloadTarget::package(offer));
    }

    // Runs one attempt with the fixture's current options. The final path is compared only on
    // success; on failure the caller looks at message, failure and the files left behind.
    bool download(QString *message, const DownloadControl &control = {}, DownloadFailure *failure = nullptr) {
        QString path;
        // The target is built anew from offer on each call, so a test that verifies another offer
        // into that field, as the mirror test does, changes what is downloaded.
        const bool done = downloadPackage(DownloadTarget::package(offer), {server.host()},
                                          feed->updatesDirectory(), options, control, path, failure, message);
        if (done) {
            EXPECT_EQ(path, finalPath);
        }
        return done;
    }

    // The package as served by a well-behaved server now downloads in full.
    void expectRetrySucceeds() {
        // Only the route changes: whatever the failed attempt left on disk stays, so this retry
        // has to resume it or replace it. The request joins the server's log, where a test can
        // still look at it afterwards.
        server.setRoute(kPackagePath, HttpsRoute::serve(package));
        QString message;
        EXPECT_TRUE(download(&message)) << message.toStdString();
        EXPECT_EQ(readAll(finalPath), package);
        EXPECT_FALSE(QFileInfo::exists(partialPath));
    }

    // The verified offer; its size, digest and addresses are what a download is held to.
    UpdateOffer offer;
    // The exact bytes the finished file must have, and the source from which the misbehaving
    // routes are made.
    QByteArray package;
    QString finalPath;
    QString partialPath;
};

// Covers the plain case: progress rises to the full size, the partial file is gone at the end, and
// a second call is answered from disk.
TEST_F(PackageDownloadTest, DownloadsTheWholePackageWithProgress) {
    qint64 lastBytes = 0, total = 0, calls = 0;
    DownloadControl control;
    control.progress = [&](qint64 bytes, qint64 all, qint64 rate) {
        // Strictly greater, starting from 0: the first report must already count some bytes, and
        // no report may repeat the one before it.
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
    // Without any report the expectations inside the callback would never run, so their silence
    // would prove nothing.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(lastBytes, package.size());
    EXPECT_EQ(total, offer.sizeBytes);

    // A finished package is not fetched again.
    const qsizetype requests = server.requests().size();
    ASSERT_TRUE(download(&message));
    // An unchanged request count shows that the second call succeeded from the finished file
    // without asking the server.
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(PackageDownloadTest, AChunkedBodyIsTakenWithoutItsFraming) {
    HttpsRoute chunked = HttpsRoute::serve(package);
    chunked.chunkBytes = 7777; // chunks that end inside the client's reads and across them
    server.setRoute(kPackagePath, chunked);
    QString message;
    ASSERT_TRUE(download(&message)) << message.toStdString();
    // A chunk-size line or line break left in the body would change the bytes and fail this
    // comparison.
    EXPECT_EQ(readAll(finalPath), package);
}

TEST_F(PackageDownloadTest, ADownloadCutAfterHalfTheBodyResumesWithARangeRequest) {
    const qint64 half = package.size() / 2;
    HttpsRoute route = HttpsRoute::cut(package, half);
    // Only the first request is cut; the next one, the resume, is served to its end.
    route.cutAfterRequests = 1;
    server.setRoute(kPackagePath, route);
    QString message;
    EXPECT_FALSE(download(&message));
    EXPECT_FALSE(message.isEmpty());
    // The bytes that arrived before the cut must all be on disk, and nothing else, because the
    // resume position is taken from this file's length.
    EXPECT_EQ(readAll(partialPath), package.left(half));
    EXPECT_FALSE(QFileInfo::exists(finalPath));

    ASSERT_TRUE(download(&message)) << message.toStdString();
    EXPECT_EQ(readAll(finalPath), package);
    // ASSERT, not EXPECT, because the next line reads the second entry.
    ASSERT_EQ(server.requests().size(), 2);
    // The range is open-ended and starts at the first missing byte: for a package of 1000 bytes
    // the entry ends with "|bytes=500-". Ending there also shows that no If-Range was sent, as
    // this route gives no validator.
    EXPECT_TRUE(server.requests()[1].endsWith("|bytes=" + QByteArray::number(half) + '-'));
}

TEST_F(PackageDownloadTest, AServerThatIgnoresTheRangeStartsTheFileOver) {
    const qint64 half = package.size() / 2;
    HttpsRoute route = HttpsRoute::cut(package, half);
    route.cutAfterRequests = 1;
    // The resume is answered with the whole body. Appending it to the kept half would give 1500
    // bytes for a package of 1000, so success requires that the partial file is started over.
    route.ignoreRange = true;
    server.setRoute(kPackagePath, route);
    QString message;
    EXPECT_FALSE(download(&message));
    ASSERT_TRUE(download(&message)) << message.toStdString();
    EXPECT_EQ(readAll(finalPath), package);
}

TEST_F(PackageDownloadTest, AStalledServerEndsWithATimeoutAndTheNextAttemptResumes) {
    const qint64 part = package.size() / 3;
    // The server sends a third of the body and then goes quiet with the connection open, so only
    // the client's own stall limit can end the attempt.
    server.setRoute(kPackagePath, HttpsRoute::stall(package, part));
    QString message;
    EXPECT_FALSE(download(&message));
    EXPECT_EQ(message, kServerStalled);
    EXPECT_EQ(readAll(partialPath), package.left(part));
    expectRetrySucceeds();
    // The last request is the one expectRetrySucceeds made; it must continue after the third
    // already kept.
    EXPECT_TRUE(server.requests().last().endsWith("|bytes=" + QByteArray::number(part) + '-'));
}

TEST_F(PackageDownloadTest, ACancelledDownloadKeepsWhatArrivedForLater) {
    // A route that stalls halfway cannot complete the package before the cancellation is noticed.
    server.setRoute(kPackagePath, HttpsRoute::stall(package, package.size() / 2));
    DownloadControl control;
    bool cancel = false;
    // The first progress report asks for the cancellation, so some bytes have arrived by the time
    // it takes effect.
    control.progress = [&](qint64, qint64, qint64) { cancel = true; };
    control.cancelled = [&] { return cancel; };
    QString message;
    EXPECT_FALSE(download(&message, control));
    EXPECT_EQ(message, kDownloadCancelled);
    // Only existence is checked, since how many bytes arrive before the cancellation depends on
    // how the reads fall.
    EXPECT_TRUE(QFileInfo::exists(partialPath));
    expectRetrySucceeds();
}

TEST_F(PackageDownloadTest, DamagedOrOversizedDownloadsAreDiscarded) {
    QByteArray flipped = package;
    // Flipping one bit keeps the size right, so only the SHA-256 can tell this file from the
    // package.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
    HttpsRoute longerWithoutLength = HttpsRoute::serve(package + "more bytes than offered");
    // With no length announced, the excess shows only when more bytes than sizeBytes actually
    // arrive, unlike in the first row, where the header already tells it.
    longerWithoutLength.sendLength = false;
    // The file that is 10 bytes short is Damaged and not Incomplete: its body ends where the
    // server said it would, so there is nothing left to resume.
    const struct {
        const char *name;
        HttpsRoute route;
        QString message;
        DownloadFailure failure;
    } cases[] = {
        {"body longer than sizeBytes, announced", HttpsRoute::serve(package + "x"), kDownloadTooLarge,
         DownloadFailure::TooLarge},
        {"body longer than sizeBytes, not announced", longerWithoutLength, kDownloadTooLarge,
         DownloadFailure::TooLarge},
        {"one byte changed", HttpsRoute::serve(flipped), kDownloadDamaged, DownloadFailure::Damaged},
        {"whole file shorter than sizeBytes", HttpsRoute::serve(package.left(package.size() - 10)),
         kDownloadDamaged, DownloadFailure::Damaged},
        {"redirect to http", HttpsRoute::redirect("http://" + server.host().toLatin1() + kPackagePath),
         kRedirectRefused, DownloadFailure::RedirectRefused},
        {"redirect to a host not allowed", HttpsRoute::redirect("https://127.0.0.2" + kPackagePath),
         kRedirectRefused, DownloadFailure::RedirectRefused},
        {"not found", HttpsRoute::withStatus(404), kBadStatus + QStringLiteral("404"), DownloadFailure::BadStatus},
    };
    // The rows share one updates folder. Each ends with a successful retry and the removal of its
    // result, so the next one starts with no package in place.
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        server.setRoute(kPackagePath, row.route);
        QString message;
        // Declared inside the loop, so a code left by the previous row cannot satisfy this one.
        DownloadFailure failure{};
        EXPECT_FALSE(download(&message, {}, &failure));
        EXPECT_EQ(message, row.message);
        EXPECT_EQ(failure, row.failure);
        // Nothing is left: not even an empty partial file.
        EXPECT_FALSE(QFileInfo::exists(finalPath));
        EXPECT_FALSE(QFileInfo::exists(partialPath));
        EXPECT_FALSE(QFileInfo::exists(
            downloadValidatorPath(feed->updatesDirectory(), DownloadTarget::package(offer))));
        expectRetrySucceeds();
        // A finished package left here would make the next row's download succeed at once without
        // reaching its route.
        ASSERT_TRUE(QFile::remove(finalPath));
    }
}

TEST_F(PackageDownloadTest, LeftOversThatCannotBeThePackageAreReplaced) {
    // A partial file longer than the package, and a "finished" file with other content.
    ASSERT_TRUE(QDir().mkpath(feed->updatesDirectory()));
    QFile partial(partialPath);
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    // The first bytes are right, but the file is 4 bytes longer than sizeBytes, so there is no
    // position from which it could be resumed.
    partial.write(package + "tail");
    partial.close();
    QString message;
    ASSERT_TRUE(download(&message)) << message.toStdString();
    EXPECT_EQ(readAll(finalPath), package);

    QFile finished(finalPath);
    // WriteOnly truncates the package that the download above finished, leaving 10 bytes under the
    // final name. The next call must check that file, not accept it because of its name.
    ASSERT_TRUE(finished.open(QIODevice::WriteOnly));
    finished.write(package.left(10));
    finished.close();
    ASSERT_TRUE(download(&message)) << message.toStdString();
    EXPECT_EQ(readAll(finalPath), package);
}

// A server that breaks one of the network's bounds. Each ends within the fetch's bound with its own
// sentence and code, and leaves at most a prefix of the package that the next attempt resumes.
TEST_F(PackageDownloadTest, AServerThatBreaksABoundIsAbandonedWithinItAndNothingMisleadsTheNextAttempt) {
    // The whole fetch may take 1.5 s plus the package's time at 1 MiB/s; the stall limit (3 s) would
    // never end a drip of a byte a second.
    options.totalTimeAllowanceMs = 1500;
    options.minimumBytesPerSecond = 1024 * 1024;
    // Multiplying before dividing keeps the fraction of a second that integer division would drop.
    // A package of 2 MiB gives 1500 + 2097152 * 1000 / 1048576 = 3500 ms.
    const qint64 boundMs = options.totalTimeAllowanceMs + package.size() * 1000 / options.minimumBytesPerSecond;
    const qint64 half = package.size() / 2;

    HttpsRoute gzip = HttpsRoute::serve(package);
    // The body itself is the plain package, so the refusal has to come from the header alone.
    gzip.extraHeaders = "Content-Encoding: gzip\r\n";
    HttpsRoute compressedTransfer = HttpsRoute::serve(package);
    compressedTransfer.extraHeaders = "Transfer-Encoding: gzip, chunked\r\n";
    compressedTransfer.sendLength = false;
    HttpsRoute rangePastItsEnd = HttpsRoute::serve(package);
    // Byte positions count from 0, so the last valid one is the size less 1. For 1000 bytes this
    // sends "bytes 500-1000/1000", whose end lies one past the file.
    rangePastItsEnd.contentRange = "bytes " + QByteArray::number(half) + '-' + QByteArray::number(package.size()) +
                                   '/' + QByteArray::number(package.size());
    rangePastItsEnd.sendLength = false;
    const struct {
        const char *name;
        HttpsRoute route;
        qint64 alreadyThere; // bytes of the package in the partial file before the attempt
        // The highest TLS version the server offers in this row; 0 sets no cap.
        int maximumTlsVersion;
        QString message;
        DownloadFailure failure;
    } cases[] = {
        {"body dripped at a byte a second", HttpsRoute::drip(package, 1000), 0, 0, kTransferTooSlow,
         DownloadFailure::TotalTime},
        {"resumed body dripped", HttpsRoute::drip(package, 1000), half, 0, kTransferTooSlow,
         DownloadFailure::TotalTime},
        {"a 1 GiB header line", HttpsRoute::hugeHeader(qint64(1) << 30), 0, 0, kHeaderTooLarge,
         DownloadFailure::HeaderTooLarge},
        {"Content-Encoding gzip", gzip, 0, 0, kEncodingRefused, DownloadFailure::EncodingRefused},
        {"Content-Encoding gzip on a resume", gzip, half, 0, kEncodingRefused, DownloadFailure::EncodingRefused},
        {"Transfer-Encoding gzip", compressedTransfer, 0, 0, kEncodingRefused, DownloadFailure::EncodingRefused},
        {"TLS 1.1 only", HttpsRoute::serve(package), 0, TLS1_1_VERSION, kTlsRefused, DownloadFailure::TlsVersion},
        {"Content-Range past its complete length", rangePastItsEnd, half, 0, kBadResponse,
         DownloadFailure::BadResponse},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(QDir().mkpath(feed->updatesDirectory()));
        // Plants only the partial file, with no validator beside it, so that the attempt begins as
        // a resume.
        if (row.alreadyThere > 0) writeFile(partialPath, package.left(row.alreadyThere));
        server.setRoute(kPackagePath, row.route);
        server.setMaximumTlsVersion(row.maximumTlsVersion);
        const qint64 memoryBefore = peakMemoryKiB();
        QElapsedTimer clock;
        clock.start();
        QString message;
        DownloadFailure failure{};
        EXPECT_FALSE(download(&message, {}, &failure));
        // The bound is for the whole package, so it also covers the rows that resume half of it.
        // The extra 2 s allow for connecting and a busy machine.
        EXPECT_LT(clock.elapsed(), boundMs + 2000);
        EXPECT_EQ(message, row.message);
        EXPECT_EQ(failure, row.failure) << failureCodeName(failure).data();
        if (memoryBefore >= 0) {
            // Nothing near the header's size was held (a generous margin for the sanitizers' own use).
            EXPECT_LT(peakMemoryKiB() - memoryBefore, 64 * 1024);
        }
        // What is left is a prefix of the package (what was there, or what arrived whole), never bytes
        // the next attempt would resume into something else.
        EXPECT_FALSE(QFileInfo::exists(finalPath));
        const QByteArray left = readAll(partialPath);
        // Passes for a prefix of whatever length, the empty one included. A file longer than the
        // package fails, because left() then returns just the package.
        EXPECT_EQ(left, package.left(left.size()));
        // A resume that fails for one of these reasons must not cost the bytes that were kept
        // before it.
        EXPECT_GE(left.size(), row.alreadyThere);
        // readAll cannot tell an empty file from a missing one, so a row that began with nothing
        // and received nothing needs this separate check.
        if (row.alreadyThere == 0 && left.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(partialPath));
        }
        // The cap has to go before the retry, which would otherwise be refused like the attempt in
        // the TLS 1.1 row.
        server.setMaximumTlsVersion(0);
        expectRetrySucceeds();
        ASSERT_TRUE(QFile::remove(finalPath));
    }
}

// A resume asks "If-Range" with the first response's validator: a file replaced on the server since then
// starts over (and is proven whole), an unchanged one continues where it stopped.
TEST_F(PackageDownloadTest, AResumeOfAFileReplacedOnTheServerStartsOverAndOfAnUnchangedOneContinues) {
    const qint64 half = package.size() / 2;
    QByteArray older = package;
    // The size stays the same while the content differs, so a comparison of lengths could not
    // reveal the replacement.
    std::reverse(older.begin(), older.end()); // another file of the same size: the release before
    const QByteArray date1 = "Thu, 31 Dec 2026 10:00:00 GMT";
    const QByteArray date2 = "Fri, 01 Jan 2027 10:00:00 GMT";
    const struct {
        const char *name;
        QByteArray firstBody, firstTag, firstDate; // what the interrupted attempt got
        QByteArray secondTag, secondDate;          // what the server holds for the resume (the package)
        // The validator expected in the resume request. If-Range needs a strong validator, so a
        // weak ETag (W/ prefix) is passed over for the Last-Modified date.
        QByteArray ifRangeSent;
        bool resumed;
    } cases[] = {
        {"replaced, told by its ETag", older, "\"v1\"", date1, "\"v2\"", date2, "\"v1\"", false},
        {"replaced, told by Last-Modified", older, {}, date1, {}, date2, date1, false},
        {"replaced, weak ETag: Last-Modified is sent", older, "W/\"v1\"", date1, "W/\"v2\"", date2, date1, false},
        {"unchanged, same ETag", package, "\"v2\"", date2, "\"v2\"", date2, "\"v2\"", true},
        {"unchanged, same date", package, {}, date2, {}, date2, date2, true},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        HttpsRoute first = HttpsRoute::cut(row.firstBody, half);
        first.entityTag = row.firstTag;
        first.lastModified = row.firstDate;
        server.setRoute(kPackagePath, first);
        QString message;
        EXPECT_FALSE(download(&message));
        // In the replaced rows the kept half belongs to the older file; joined to the package's
        // second half, it would fail the SHA-256 check.
        EXPECT_EQ(readAll(partialPath), row.firstBody.left(half));

        HttpsRoute second = HttpsRoute::serve(package);
        second.entityTag = row.secondTag;
        second.lastModified = row.secondDate;
        server.setRoute(kPackagePath, second);
        // The server's log runs on across rows, so requests are counted from here.
        const qsizetype before = server.requests().size();
        ASSERT_TRUE(download(&message)) << message.toStdString();
        EXPECT_EQ(readAll(finalPath), package);
        EXPECT_FALSE(QFileInfo::exists(
            downloadValidatorPath(feed->updatesDirectory(), DownloadTarget::package(offer))));
        // One request is enough even when the file was replaced: If-Range lets the server answer
        // that same request with the whole new file.
        ASSERT_EQ(server.requests().size(), before + 1);
        // For a package of 1000 bytes the first row's entry ends with |bytes=500-|if-range="v1".
        EXPECT_TRUE(server.requests().last().endsWith("|bytes=" + QByteArray::number(half) +
                                                      "-|if-range=" + row.ifRangeSent))
            << server.requests().last().toStdString();
        ASSERT_TRUE(QFile::remove(finalPath));
    }
}

// A resume that the server answers for another version of the file than the validator names, or cannot
// answer because its file is shorter than the bytes kept, is not spliced: the partial file goes.
TEST_F(PackageDownloadTest, AResumeTheServerAnswersForAnotherFileIsDiscarded) {
    const qint64 half = package.size() / 2;
    HttpsRoute ignoresIfRange = HttpsRoute::serve(package);
    ignoresIfRange.entityTag = "\"v2\"";
    // The server sends the requested range although its tag is now "v2". The bytes are in fact the
    // package's own, so only the ETag in the answer can show the mismatch.
    ignoresIfRange.ignoreIfRange = true;
    // A quarter of the package: of 1000 bytes the server has 250, while the resume asks from 500
    // on.
    HttpsRoute shorter = HttpsRoute::serve(package.left(half / 2));
    // The saved "v1" does not match this route, so a server that honoured If-Range would send its
    // whole file instead of a 416.
    shorter.ignoreIfRange = true;
    const struct {
        const char *name;
        HttpsRoute route;
    } cases[] = {
        {"206 for another ETag", ignoresIfRange},
        {"416, the file is shorter", shorter},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        HttpsRoute first = HttpsRoute::cut(package, half);
        first.entityTag = "\"v1\"";
        server.setRoute(kPackagePath, first);
        QString message;
        EXPECT_FALSE(download(&message));
        // ASSERT, because without the kept half the next attempt would not be a resume and the row
        // would test something else.
        ASSERT_EQ(readAll(partialPath), package.left(half));
        server.setRoute(kPackagePath, row.route);
        DownloadFailure failure{};
        EXPECT_FALSE(download(&message, {}, &failure));
        // The 416 is reported under this code too, not as RangeNotSatisfiable, since it came in
        // answer to a resume.
        EXPECT_EQ(failure, DownloadFailure::ResumeMismatch);
        EXPECT_FALSE(QFileInfo::exists(partialPath));
        EXPECT_FALSE(QFileInfo::exists(
            downloadValidatorPath(feed->updatesDirectory(), DownloadTarget::package(offer))));
        expectRetrySucceeds();
        ASSERT_TRUE(QFile::remove(finalPath));
    }
}

// The offer's mirrors take over, in order, from the same partial file when an address fails or stalls.
TEST_F(PackageDownloadTest, AMirrorTakesOverMidDownloadFromTheSamePartialFile) {
    // Signs the feed's offer again with two mirrors added and verifies it into the fixture's
    // offer. The package's digest is unchanged, so finalPath and partialPath still hold.
    QJsonObject payload = offerPayload(feed->offer);
    payload.insert(QLatin1StringView("mirrorUrls"),
                   QJsonArray{server.url(QStringLiteral("/stalls/p")), server.url(QStringLiteral("/whole/p"))});
    ASSERT_TRUE(
        verifyOffer(embeddedTrustAnchor(), test::signOfferWithTestKey(payload), {server.host()}, offer));
    ASSERT_EQ(offer.mirrorUrls.size(), 2);
    // Each of the first two addresses delivers a third. For 900 bytes the first gives 0 to 299,
    // the stalling mirror 300 to 599, and the last mirror the rest from 600.
    const qint64 third = package.size() / 3;
    server.setRoute(kPackagePath, HttpsRoute::cut(package, third));
    server.setRoute("/stalls/p", HttpsRoute::stall(package, third));
    server.setRoute("/whole/p", HttpsRoute::serve(package));
    // The status names the file and, in order, each address that delivered bytes.
    QList<QUrl> addresses;
    DownloadControl control;
    control.status = [&](const DownloadStatus &status) {
        EXPECT_EQ(status.sha256, offer.sha256);
        EXPECT_EQ(status.total, offer.sizeBytes);
        // Successive reports from one address collapse into one entry, so the list shows the order
        // of the takeovers and not the number of reports.
        if (addresses.isEmpty() || addresses.last() != status.address) addresses.append(status.address);
    };
    QString message;
    ASSERT_TRUE(download(&message, control)) << message.toStdString();
    EXPECT_EQ(readAll(finalPath), package);
    EXPECT_EQ(addresses, (QList<QUrl>{offer.downloadUrl, offer.mirrorUrls[0], offer.mirrorUrls[1]}));
    const QList<QByteArray> &requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    // Compared in full: nothing was on disk yet, so the first request carries no range.
    EXPECT_EQ(requests[0], "GET " + kPackagePath + " HTTP/1.1");
    EXPECT_EQ(requests[1], "GET /stalls/p HTTP/1.1|bytes=" + QByteArray::number(third) + '-');
    EXPECT_EQ(requests[2], "GET /whole/p HTTP/1.1|bytes=" + QByteArray::number(2 * third) + '-');

    // When every address fails, the last one's reason is told and the partial file stays for later.
    ASSERT_TRUE(QFile::remove(finalPath));
    // The other two routes are still in place, so this attempt again gathers two thirds before it
    // meets the 503.
    server.setRoute("/whole/p", HttpsRoute::withStatus(503));
    DownloadFailure failure{};
    EXPECT_FALSE(download(&message, {}, &failure));
    EXPECT_EQ(failure, DownloadFailure::BadStatus);
    EXPECT_EQ(message, kBadStatus + QStringLiteral("503"));
    // A bad status from the last address leaves alone what the earlier ones delivered.
    EXPECT_EQ(readAll(partialPath), package.left(2 * third));
}

// Other code may match on these spellings, so the table writes them out as literals: a changed
// name in failureCodeName then fails here.
TEST(DownloadFailureTest, CodeNamesAreTheirPublicSpelling) {
    const std::pair<DownloadFailure, const char *> names[] = {
        {DownloadFailure::AddressRefused, "address-refused"},
        {DownloadFailure::RedirectRefused, "redirect-refused"},
        {DownloadFailure::TooManyRedirects, "too-many-redirects"},
        {DownloadFailure::Unreachable, "unreachable"},
        {DownloadFailure::ConnectionReset, "connection-reset"},
        {DownloadFailure::TlsVersion, "tls-version"},
        {DownloadFailure::Certificate, "certificate"},
        {DownloadFailure::HostName, "host-name"},
        {DownloadFailure::Stalled, "stalled"},
        {DownloadFailure::TotalTime, "total-time"},
        {DownloadFailure::HeaderTooLarge, "header-too-large"},
        {DownloadFailure::EncodingRefused, "encoding-refused"},
        {DownloadFailure::BadResponse, "bad-response"},
        {DownloadFailure::BadStatus, "bad-status"},
        {DownloadFailure::RangeNotSatisfiable, "range-not-satisfiable"},
        {DownloadFailure::Cancelled, "cancelled"},
        {DownloadFailure::Incomplete, "incomplete"},
        {DownloadFailure::TooLarge, "too-large"},
        {DownloadFailure::Damaged, "damaged"},
        {DownloadFailure::ResumeMismatch, "resume-mismatch"},
        {DownloadFailure::CannotWrite, "cannot-write"},
    };
    for (const auto &[failure, name] : names)
        EXPECT_EQ(failureCodeName(failure), QLatin1StringView(name));
}

} // namespace
} // namespace updater
