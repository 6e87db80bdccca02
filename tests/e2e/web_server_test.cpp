// A whole update against a real web server: nginx serves the feed envelope and the package from a plain
// directory over TLS (a certificate issued at run time by a test authority that only the client trusts),
// with its own range handling and caching headers. The application checks the feed, its download is
// interrupted and resumed through the server's byte ranges, and the real helper installs the release.
// The in-test server (tests/support/https_test_server.h) stays for the faults a real server cannot be
// told to make; this test shows that the client speaks to an ordinary static server as it is deployed.

#include "client/job_preparation.h"
#include "client/package_download.h"
#include "client/update_check.h"
#include "tests/support/install_job.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"
#include "tests/support/update_feed.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>

namespace updater {
namespace {

// nginx in the foreground, one process, on port 443 of a random loopback address, serving documentRoot.
class NginxServer {
  public:
    NginxServer() {
        auto *random = QRandomGenerator::global();
        for (int attempt = 0; attempt < 20 && host_.isEmpty(); ++attempt) {
            const QString candidate = QStringLiteral("127.%1.%2.%3")
                                          .arg(random->bounded(1, 255))
                                          .arg(random->bounded(0, 256))
                                          .arg(random->bounded(1, 255));
            QTcpServer probe;
            if (probe.listen(QHostAddress(candidate), 443)) host_ = candidate;
        }
    }
    ~NginxServer() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }

    QString host() const { return host_; }
    QString documentRoot() const { return directory_.path() + QStringLiteral("/feed"); }
    QString accessLog() const { return directory_.path() + QStringLiteral("/access.log"); }

    // Writes the certificates and the configuration, starts nginx and waits until it accepts connections.
    // Each response is sent at no more than rateBytesPerSecond (nginx's own rate limit), so that a test can
    // interrupt a transfer part-way.
    bool start(const test::TestCertificates &certificates, qint64 rateBytesPerSecond, QString *why) {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        if (program.isEmpty()) return fail(why, QStringLiteral("nginx is not installed (scripts/install-deps installs it)"));
        const QString base = directory_.path();
        if (host_.isEmpty() || !QDir().mkpath(documentRoot()) ||
            !write(base + QStringLiteral("/server.crt"), certificates.serverCertificatePem()) ||
            !write(base + QStringLiteral("/server.key"), certificates.serverKeyPem()) ||
            !write(base + QStringLiteral("/nginx.conf"), configuration(base, rateBytesPerSecond).toUtf8()))
            return fail(why, QStringLiteral("no loopback address or scratch files for nginx"));
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(program, {QStringLiteral("-p"), base, QStringLiteral("-c"), base + QStringLiteral("/nginx.conf"), QStringLiteral("-e"),
                                 base + QStringLiteral("/error.log")});
        if (!process_.waitForStarted(5000)) return fail(why, QStringLiteral("nginx did not start"));
        for (int attempt = 0; attempt < 100; ++attempt) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress(host_), 443);
            if (socket.waitForConnected(100)) return true;
            if (process_.state() == QProcess::NotRunning) break;
            QThread::msleep(50);
        }
        return fail(why, QStringLiteral("nginx did not listen: ") +
                                QString::fromUtf8(process_.readAll() + readAll(base + QStringLiteral("/error.log"))));
    }

    bool publish(const QString &name, const QByteArray &bytes) const {
        return write(documentRoot() + QLatin1Char('/') + name, bytes);
    }

    // The access log: one line per request, "<status> <range header>".
    QByteArray log() const { return readAll(accessLog()); }

  private:
    QString configuration(const QString &base, qint64 rateBytesPerSecond) const {
        return QStringLiteral(R"(daemon off;
master_process off;
worker_processes 1;
pid %1/nginx.pid;
error_log %1/error.log;
events { worker_connections 64; }
http {
    log_format ranges '$status "$http_range"';
    access_log %1/access.log ranges;
    client_body_temp_path %1/body;
    proxy_temp_path %1/proxy;
    fastcgi_temp_path %1/fastcgi;
    uwsgi_temp_path %1/uwsgi;
    scgi_temp_path %1/scgi;
    types { application/json json; application/octet-stream package; }
    server {
        listen %2:443 ssl;
        ssl_certificate %1/server.crt;
        ssl_certificate_key %1/server.key;
        root %1/feed;
        limit_rate %3;
        location / { add_header Cache-Control "no-cache"; }
    }
}
)")
            .arg(base, host_)
            .arg(rateBytesPerSecond);
    }
    static bool write(const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }
    static QByteArray readAll(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static bool fail(QString *why, const QString &text) {
        *why = text;
        return false;
    }

    QTemporaryDir directory_;
    QString host_;
    QProcess process_;
};

class WebServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "tests_e2e";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
};

TEST_F(WebServerTest, AnUpdateServedByNginxIsCheckedDownloadedAfterAnInterruptionAndInstalled) {
    NginxServer server;
    ASSERT_FALSE(server.host().isEmpty()) << "no free loopback address on port 443";
    test::UpdateFeedFixture feed(server.host());
    ASSERT_TRUE(feed.isValid());
    const test::TestCertificates certificates(server.host());
    ASSERT_TRUE(certificates.isValid());
    // Slow enough that the package takes about two seconds, so that the first attempt ends part-way.
    const QByteArray package = feed.packageBytes();
    QString why;
    ASSERT_TRUE(server.start(certificates, std::max<qint64>(package.size() / 2, 1024), &why)) << why.toStdString();
    ASSERT_TRUE(server.publish(QStringLiteral("feed.json"), feed.envelope()));
    ASSERT_TRUE(server.publish(QStringLiteral("orvane-1.1.0.package"), package));
    HttpsOptions options;
    options.caCertificates = certificates.caCertificates();
    options.stallTimeoutMs = 5000;

    UpdateSource source;
    VerifiedManifest installed;
    ASSERT_TRUE(loadUpdateSource(QJsonDocument(feed.source()).toJson(), source));
    ASSERT_TRUE(readInstalledManifest(feed.root(), installed));
    UpdateCheck check;
    QString message;
    ASSERT_TRUE(checkForUpdate(source, installed, options, check, &message)) << message.toStdString();
    ASSERT_TRUE(check.available);

    // The first attempt ends part-way (the player quits); the second resumes from the partial file.
    const qint64 size = check.offer.sizeBytes;
    DownloadControl interrupted;
    qint64 received = 0;
    interrupted.progress = [&](qint64 bytes, qint64, qint64) { received = bytes; };
    interrupted.cancelled = [&] { return received > 0; };
    QString packagePath;
    ASSERT_FALSE(downloadPackage(DownloadTarget::package(check.offer), source.allowedHosts,
                                 feed.updatesDirectory(), options, interrupted, packagePath, &message));
    EXPECT_EQ(message, kDownloadCancelled);
    const qint64 kept =
        QFileInfo(partialDownloadPath(feed.updatesDirectory(), DownloadTarget::package(check.offer))).size();
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, size);
    message.clear();
    ASSERT_TRUE(downloadPackage(DownloadTarget::package(check.offer), source.allowedHosts,
                                feed.updatesDirectory(), options, {}, packagePath, &message))
        << message.toStdString();
    EXPECT_TRUE(server.log().contains("206 \"bytes=" + QByteArray::number(kept) + "-\""))
        << "the second attempt was not a range request the server answered with 206:\n"
        << server.log().toStdString();

    test::ScopedEnvironmentVariable localAppData("LOCALAPPDATA", feed.localAppData().toUtf8());
    test::ScopedEnvironmentVariable lifetime("ORVANE_STANDIN_LIFETIME_MS", "1500");
    test::ChildProcess application;
    ASSERT_TRUE(application.start(feed.root() + QStringLiteral("/orvane.exe")));
    const Installation installation{feed.root(), feed.dataFolder(), feed.source()};
    PreparedJob job;
    ASSERT_TRUE(prepareUpdateJob(installation, check.offer, packagePath, application.id(), job, nullptr,
                                 &message))
        << message.toStdString();
    ASSERT_TRUE(startInstallHelper(job, nullptr, nullptr, &message)) << message.toStdString();
    test::ClientTest::waitForDetachedHelper(job.jobDirectory);
    QFile result(job.jobDirectory + QStringLiteral("/result.json"));
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), "{\n    \"message\": \"\",\n    \"success\": true\n}\n");
    EXPECT_EQ(test::releaseVersionOf(feed.root()), QStringLiteral("1.1.0"));
}

} // namespace
} // namespace updater
