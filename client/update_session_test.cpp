// The asynchronous session from an application's event loop: every operation returns at once, its
// progress and end arrive as signals on the application's thread while that thread's own timers keep
// firing, and the whole update (check, download, prepare, hand-over to the real helper) runs that way.

#include "client/update_session.h"

#include "client/package_download.h"
#include "tests/support/install_job.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"
#include "tests/support/update_feed.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace updater {
namespace {

class UpdateSessionTest : public test::ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(loadUpdateSource(QJsonDocument(feed->source()).toJson(), source));
        session = std::make_unique<UpdateSession>(installation(), source, options);
        // The application's own timer: it must keep firing while the session works.
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            ++ticks;
            if (downloading) ++ticksDuringDownload;
        });
        ticker.start(10); // a timer as a window would have
    }

    // Turns the event loop until done is set or a minute has passed.
    void turnUntil(const bool &done) {
        QElapsedTimer clock;
        clock.start();
        while (!done && clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        ASSERT_TRUE(done) << "no finished signal within a minute";
    }

    UpdateSource source;
    std::unique_ptr<UpdateSession> session;
    QTimer ticker;
    int ticks = 0;
    int ticksDuringDownload = 0;
    bool downloading = false;
};

TEST_F(UpdateSessionTest, AWholeUpdateRunsFromTheEventLoopWhileItKeepsTurning) {
    QThread *const applicationThread = QThread::currentThread();
    bool done = false;
    bool ok = false;
    QString message;

    UpdateCheck check;
    QObject::connect(
        session.get(), &UpdateSession::checkFinished,
        [&](bool success, const UpdateCheck &result, std::optional<CheckFailure>, const QString &text) {
            EXPECT_EQ(QThread::currentThread(), applicationThread);
            ok = success, check = result, message = text, done = true;
        });
    ASSERT_TRUE(session->check());
    EXPECT_FALSE(done); // returned at once
    EXPECT_TRUE(session->isBusy());
    EXPECT_FALSE(session->download(check.offer)) << "a second operation while one runs";
    turnUntil(done);
    ASSERT_TRUE(ok) << message.toStdString();
    ASSERT_TRUE(check.available);
    EXPECT_EQ(check.offer.version, QStringLiteral("1.1.0"));

    done = false;
    QString package;
    qint64 lastBytes = 0;
    QObject::connect(session.get(), &UpdateSession::downloadProgress,
                     [&](qint64 bytes, qint64 total, qint64) {
                         EXPECT_EQ(QThread::currentThread(), applicationThread);
                         EXPECT_GE(bytes, lastBytes);
                         EXPECT_EQ(total, check.offer.sizeBytes);
                         lastBytes = bytes;
                     });
    QObject::connect(session.get(), &UpdateSession::downloadFinished,
                     [&](bool success, const QString &path, DownloadFailure, const QString &text) {
                         downloading = false;
                         ok = success, package = path, message = text, done = true;
                     });
    // Counted from the call on: on a loaded machine the progress reports may all arrive in the same turn of
    // the loop as the end.
    downloading = true;
    ASSERT_TRUE(session->download(check.offer));
    EXPECT_FALSE(done);
    turnUntil(done);
    ASSERT_TRUE(ok) << message.toStdString();
    EXPECT_EQ(lastBytes, check.offer.sizeBytes);
    EXPECT_EQ(package, downloadedPackagePath(feed->updatesDirectory(), DownloadTarget::package(check.offer)));
    EXPECT_GT(ticksDuringDownload, 0) << "the application's timer did not fire during the download";

    // The application whose end the helper waits for.
    test::ScopedEnvironmentVariable localAppData("LOCALAPPDATA", feed->localAppData().toUtf8());
    test::ScopedEnvironmentVariable lifetime("ORVANE_STANDIN_LIFETIME_MS", "1500");
    test::ChildProcess application;
    ASSERT_TRUE(application.start(feed->root() + QStringLiteral("/orvane.exe")));
    done = false;
    PreparedJob job;
    QObject::connect(session.get(), &UpdateSession::prepareFinished,
                     [&](bool success, const PreparedJob &prepared, PreparationFailure, const QString &text) {
                         ok = success, job = prepared, message = text, done = true;
                     });
    const int ticksBefore = ticks;
    ASSERT_TRUE(session->prepare(check.offer, package, application.id()));
    EXPECT_FALSE(done);
    turnUntil(done);
    ASSERT_TRUE(ok) << message.toStdString();
    EXPECT_GT(ticks, ticksBefore);
    ASSERT_TRUE(startInstallHelper(job, nullptr, nullptr, &message)) << message.toStdString();
    waitForDetachedHelper(job.jobDirectory);
    QFile result(job.jobDirectory + QStringLiteral("/result.json"));
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), "{\n    \"message\": \"\",\n    \"success\": true\n}\n");
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.1.0"));
}

TEST_F(UpdateSessionTest, ACancelledDownloadEndsAndKeepsItsPartialFileForTheNextOne) {
    UpdateOffer offer;
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
    // The server sends a part and then nothing: only the cancellation can end the transfer before the
    // stall limit.
    const QByteArray bytes = feed->packageBytes();
    server.setRoute("/orvane-1.1.0.package", test::HttpsRoute::stall(bytes, 100000));
    bool done = false;
    bool ok = true;
    DownloadFailure failure{};
    QString message;
    const QMetaObject::Connection canceller =
        QObject::connect(session.get(), &UpdateSession::downloadProgress, [&] { session->cancel(); });
    QObject::connect(session.get(), &UpdateSession::downloadFinished,
                     [&](bool success, const QString &, DownloadFailure code, const QString &text) {
                         ok = success, failure = code, message = text, done = true;
                     });
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(session->download(offer));
    turnUntil(done);
    EXPECT_FALSE(ok);
    EXPECT_EQ(failure, DownloadFailure::Cancelled);
    EXPECT_EQ(message, kDownloadCancelled);
    EXPECT_LT(clock.elapsed(), options.stallTimeoutMs) << "ended by the stall limit, not by cancel()";
    EXPECT_TRUE(
        QFileInfo::exists(partialDownloadPath(feed->updatesDirectory(), DownloadTarget::package(offer))));

    // The next download resumes and finishes it.
    QObject::disconnect(canceller);
    server.setRoute("/orvane-1.1.0.package", test::HttpsRoute::serve(bytes));
    done = false;
    ASSERT_TRUE(session->download(offer));
    turnUntil(done);
    EXPECT_TRUE(ok) << message.toStdString();
    ASSERT_FALSE(server.requests().isEmpty());
    EXPECT_TRUE(server.requests().last().contains("|bytes="));
}

TEST_F(UpdateSessionTest, DestroyingABusySessionCancelsItsOperationAndReportsNothing) {
    UpdateOffer offer;
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
    server.setRoute("/orvane-1.1.0.package", test::HttpsRoute::stall(feed->packageBytes(), 100000));
    bool reported = false;
    bool busyWhenDestroyed = false;
    qint64 destructionMs = -1;
    QObject::connect(session.get(), &UpdateSession::downloadFinished, [&] { reported = true; });
    // Destroyed from the event loop once the transfer is under way (never inside its own signal).
    QObject::connect(session.get(), &UpdateSession::downloadProgress, [&] {
        QTimer::singleShot(0, [&] {
            if (!session) return;
            busyWhenDestroyed = session->isBusy();
            QElapsedTimer destruction;
            destruction.start();
            session.reset();
            destructionMs = destruction.elapsed();
        });
    });
    ASSERT_TRUE(session->download(offer));
    QElapsedTimer clock;
    clock.start();
    while (session && !reported && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QCoreApplication::processEvents();
    EXPECT_FALSE(session);
    EXPECT_TRUE(busyWhenDestroyed);
    EXPECT_FALSE(reported);
    // The server still holds the transfer open: only the cancellation reaching it ends it this soon.
    EXPECT_GE(destructionMs, 0);
    EXPECT_LT(destructionMs, options.stallTimeoutMs) << "the destruction waited for the stall limit";
    EXPECT_TRUE(
        QFileInfo::exists(partialDownloadPath(feed->updatesDirectory(), DownloadTarget::package(offer))));
}

TEST_F(UpdateSessionTest, ABusySessionHoldsUpNoOther) {
    UpdateOffer offer;
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
    // This session's download stalls until the stall limit; the other's check must not wait for it.
    server.setRoute("/orvane-1.1.0.package", test::HttpsRoute::stall(feed->packageBytes(), 100000));
    ASSERT_TRUE(session->download(offer));
    UpdateSession other(installation(), source, options);
    bool done = false;
    bool ok = false;
    QObject::connect(&other, &UpdateSession::checkFinished,
                     [&](bool success, const UpdateCheck &, std::optional<CheckFailure>, const QString &) {
                         ok = success, done = true;
                     });
    ASSERT_TRUE(other.check());
    turnUntil(done);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(session->isBusy()) << "the other check waited for the stalled download to end";
}

TEST_F(UpdateSessionTest, AFailedOperationSaysWhichFailureItWas) {
    UpdateOffer offer;
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
    bool done = false;
    bool ok = true;
    QString message;
    const auto finished = [&](bool success, const QString &text) {
        ok = success, message = text, done = true;
    };

    // The feed is missing: the network's code.
    std::optional<CheckFailure> checkFailure;
    const auto onCheck = [&](bool success, const UpdateCheck &, std::optional<CheckFailure> code,
                             const QString &text) { checkFailure = code, finished(success, text); };
    QObject::connect(session.get(), &UpdateSession::checkFinished, onCheck);
    server.setRoute("/feed.json", test::HttpsRoute::withStatus(404));
    ASSERT_TRUE(session->check());
    turnUntil(done);
    EXPECT_FALSE(ok);
    EXPECT_EQ(checkFailure, CheckFailure::BadStatus);
    EXPECT_FALSE(message.isEmpty());
    // An installation whose update source cannot be read: no code names that, the sentence says it.
    {
        UpdateSession broken({feed->root(), feed->dataFolder(), QJsonObject()}, source, options);
        QObject::connect(&broken, &UpdateSession::checkFinished, onCheck);
        done = false;
        ASSERT_TRUE(broken.check());
        turnUntil(done);
        EXPECT_FALSE(ok);
        EXPECT_EQ(checkFailure, std::nullopt);
        EXPECT_FALSE(message.isEmpty());
    }

    // The package on the server is not the offer's.
    DownloadFailure downloadFailure{};
    QObject::connect(session.get(), &UpdateSession::downloadFinished,
                     [&](bool success, const QString &, DownloadFailure code, const QString &text) {
                         downloadFailure = code, finished(success, text);
                     });
    QByteArray damaged = feed->packageBytes();
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x55);
    server.setRoute("/orvane-1.1.0.package", test::HttpsRoute::serve(damaged));
    done = false;
    ASSERT_TRUE(session->download(offer));
    turnUntil(done);
    EXPECT_FALSE(ok);
    EXPECT_EQ(downloadFailure, DownloadFailure::Damaged);
    EXPECT_EQ(message, kDownloadDamaged);

    // A file that is not the offer's package does not stage.
    PreparationFailure preparationFailure{};
    QObject::connect(session.get(), &UpdateSession::prepareFinished,
                     [&](bool success, const PreparedJob &, PreparationFailure code, const QString &text) {
                         preparationFailure = code, finished(success, text);
                     });
    const QString notThePackage = feed->base() + QStringLiteral("/not-the-package");
    QFile file(notThePackage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(damaged);
    file.close();
    done = false;
    ASSERT_TRUE(session->prepare(offer, notThePackage, QCoreApplication::applicationPid()));
    turnUntil(done);
    EXPECT_FALSE(ok);
    EXPECT_EQ(preparationFailure, PreparationFailure::StagingFailed);
    EXPECT_FALSE(message.isEmpty());
}

} // namespace
} // namespace updater
