#include "client/update_session.h"

#include <QMetaObject>
#include <QThreadPool>

namespace updater {
namespace {

// What the installation's check leaves in its code when it names none (no CheckFailure has this value).
constexpr CheckFailure kNoCheckCode = CheckFailure(-1);

// The threads operations run on: created when an operation finds none idle, reused by later ones, and
// never ended before the process ends (see the header), so the pool itself is never destroyed either.
// Operations beyond kMaxWorkers running at once wait for a thread.
constexpr int kMaxWorkers = 16;

QThreadPool &workers() {
    static QThreadPool *const pool = [] {
        auto *const threads = new QThreadPool;
        threads->setObjectName(QStringLiteral("UpdateSession"));
        threads->setExpiryTimeout(-1); // an idle thread waits for the next operation instead of ending
        threads->setMaxThreadCount(kMaxWorkers);
        return threads;
    }();
    return *pool;
}

} // namespace

UpdateSession::UpdateSession(const Installation &installation, const UpdateSource &source,
                             const HttpsOptions &options, QObject *parent)
    : QObject(parent), installation_(installation), source_(source), options_(options) {}

UpdateSession::~UpdateSession() {
    cancelled_ = true;
    idle_.acquire(); // the running operation, if any, has ended and no longer uses the session
}

bool UpdateSession::start(std::function<std::function<void()>()> work) {
    if (busy_) return false;
    busy_ = true;
    cancelled_ = false;
    // Free again once the previous operation has queued its report (it may not have released yet when
    // that report has already been delivered; that takes no event loop).
    idle_.acquire();
    workers().start([this, work = std::move(work)] {
        std::function<void()> report = work();
        // Queued to the session's thread; dropped when the session is destroyed by then.
        QMetaObject::invokeMethod(
            this,
            [this, report = std::move(report)] {
                busy_ = false;
                report();
            },
            Qt::QueuedConnection);
        idle_.release(); // the operation's last use of the session
    });
    return true;
}

bool UpdateSession::check() {
    return start([this]() -> std::function<void()> {
        // The installation's own check, so that its place in the offer's rollout is judged too. It names
        // no code when the installation itself cannot be read.
        UpdateCheck result;
        CheckFailure code = kNoCheckCode;
        QString message;
        const bool ok = checkForUpdate(
            installation_, options_, [this] { return cancelled_.load(); }, {}, result, &code, &message);
        const std::optional<CheckFailure> failure =
            ok || code == kNoCheckCode ? std::nullopt : std::optional<CheckFailure>(code);
        return [this, ok, result, failure, message] { emit checkFinished(ok, result, failure, message); };
    });
}

bool UpdateSession::download(const UpdateOffer &offer) {
    return start([this, offer]() -> std::function<void()> {
        DownloadControl control;
        control.cancelled = [this] { return cancelled_.load(); };
        control.progress = [this](qint64 bytes, qint64 total, qint64 rate) {
            QMetaObject::invokeMethod(
                this, [this, bytes, total, rate] { emit downloadProgress(bytes, total, rate); },
                Qt::QueuedConnection);
        };
        QString packagePath;
        DownloadFailure failure{};
        QString message;
        const bool ok = downloadPackage(DownloadTarget::package(offer), source_.allowedHosts,
                                        updatesDirectory(installation_), options_, control, packagePath,
                                        &failure, &message);
        return [this, ok, packagePath, failure, message] {
            emit downloadFinished(ok, packagePath, failure, message);
        };
    });
}

bool UpdateSession::prepare(const UpdateOffer &offer, const QString &packagePath, qint64 applicationPid) {
    return start([this, offer, packagePath, applicationPid]() -> std::function<void()> {
        PreparedJob job;
        PreparationFailure failure{};
        QString message;
        const bool ok =
            prepareUpdateJob(installation_, offer, packagePath, applicationPid, job, &failure, &message);
        return [this, ok, job, failure, message] { emit prepareFinished(ok, job, failure, message); };
    });
}

} // namespace updater
