/*
 * Prepares an installed release, a newer packaged one and the offer that describes it, then serves
 * the offer and the package from the HTTPS test server. The fixture's constructor does the disk
 * work and fills offer; envelope() signs whatever offer holds when called. ClientTest::SetUp ties
 * the two together: the server's host goes into the fixture's URLs, and publish() turns the
 * fixture's state into routes.
 */
#include "tests/support/update_feed.h"

#include "base/digest.h"
#include "base/release_channel.h"
#include "client/job_lock.h"
#include "publish/manifest_builder.h"
#include "publish/package_writer.h"
#include "tests/support/helper_process.h"
#include "tests/support/processes.h"
#include "tests/support/test_key.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>

namespace updater::test {
namespace {

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
           file.write(bytes) == bytes.size();
}

bool makeRelease(const QString &directory, const QString &version, qint64 build) {
    // installStandin creates the directory that QFile::copy needs, and the manifest is published
    // last, once the files are in place. The first failure skips the rest.
    return installStandin(directory) &&
           QFile::copy(helperProgram(), directory + QStringLiteral("/orvane-updater.exe")) &&
           writeFile(directory + QStringLiteral("/readme.txt"), "Orvane " + version.toLatin1() + '\n') &&
           writeFile(directory + QStringLiteral("/data/levels.dat"),
                     "levels of " + version.toLatin1() + '\n') &&
           publishReleaseManifest(directory, {version, build, QString(releaseChannel)}, testSigningKey());
}

} // namespace

UpdateFeedFixture::UpdateFeedFixture(const QString &downloadHost) : host_(downloadHost) {
    PackageSummary summary;
    // The package is written last because it is made from newRelease(); its publisher directory
    // exists by then, as the new release lies below it.
    valid_ = directory_.isValid() && makeRelease(root(), QStringLiteral("1.0.0"), 100) &&
             makeRelease(newRelease(), QStringLiteral("1.1.0"), 110) &&
             writeFile(dataFolder() + QStringLiteral("/saves/slot1.sav"), "slot 1\n") &&
             writePackage(newRelease(), packagePath(), summary);
    // An invalid fixture keeps a default offer, so isValid() has to be checked before offer is
    // used.
    if (!valid_) return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    offer.version = QStringLiteral("1.1.0");
    offer.build = 110;
    offer.sizeBytes = summary.sizeBytes;
    offer.expandedBytes = summary.expandedBytes;
    offer.sha256 = summary.sha256;
    // Read back from the manifest that makeRelease wrote to disk.
    offer.manifestSha256 = fileSha256Hex(newRelease() + QStringLiteral("/release-manifest.json"));
    offer.downloadUrl = QStringLiteral("https://") + host_ + QStringLiteral("/orvane-1.1.0.package");
    offer.issuedAt = now.addSecs(-3600);
    offer.expiresAt = now.addDays(30);
}

QByteArray UpdateFeedFixture::packageBytes() const {
    QFile file(packagePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject UpdateFeedFixture::source() const {
    return {{QStringLiteral("schema"), 1},
            {QStringLiteral("channel"), QString(releaseChannel)},
            {QStringLiteral("feedUrl"), QStringLiteral("https://") + host_ + QStringLiteral("/feed.json")},
            {QStringLiteral("allowedHosts"), QJsonArray{host_}}};
}

QByteArray UpdateFeedFixture::envelope() const {
    QByteArray signedEnvelope;
    if (!signOffer(offerPayload(offer), testSigningKey(), signedEnvelope))
        ADD_FAILURE() << "offer not signed";
    return signedEnvelope;
}

void ClientTest::SetUpTestSuite() {
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    // The instance is shared by later suites and stays until the process ends.
    static int argc = 1;
    static char name[] = "tests_client";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

void ClientTest::waitForDetachedHelper(const QString &jobDirectory) {
    QElapsedTimer clock;
    clock.start();
    // Both conditions are needed: the result can exist while the helper still holds the lock, and
    // a free lock alone may mean that it has not started. After 60 seconds this returns without a
    // failure, so the caller has to check the result itself.
    while ((!QFileInfo::exists(jobDirectory + QStringLiteral("/result.json")) || isJobLockHeld(jobDirectory)) &&
           clock.elapsed() < 60000)
        QThread::msleep(100);
}

void ClientTest::SetUp() {
    // Checked first because the fixture's URLs are built from the server's host.
    ASSERT_TRUE(server.isReady()) << "no HTTPS test server on a loopback address, port 443";
    feed = std::make_unique<UpdateFeedFixture>(server.host());
    ASSERT_TRUE(feed->isValid());
    options.caCertificates = server.certificates().caCertificates();
    options.stallTimeoutMs = 3000;
    publish();
}

void ClientTest::publish() {
    // The envelope is signed here, so a test that changes feed->offer must call publish() again
    // for the server to offer the change.
    server.setRoute("/feed.json", HttpsRoute::serve(feed->envelope()));
    server.setRoute("/orvane-1.1.0.package", HttpsRoute::serve(feed->packageBytes()));
}

Installation ClientTest::installation() const {
    return {feed->root(), feed->dataFolder(), feed->source()};
}

} // namespace updater::test
