#include "client/update_session.h"

#include "client/package_download.h"

#include <QMetaObject>
#include <QThread>

namespace updater {
namespace {

// How long the destructor waits for each operation's thread to end after it has let go of the session.
constexpr unsigned long kThreadEndWaitMs = 10000;

} // namespace

UpdateSession::UpdateSession(const Installation &installation, const UpdateSource &source,
                             const HttpsOptions &options, QObject *parent)
    : QObject(parent), installation_(installation), source_(source), options_(options) {}

UpdateSession::~UpdateSession() {
    cancelled_ = true;
    idle_.acquire(); // the running operation, if any, has stopped using the session
    // The threads are given a while to end as well, so that none of the session's outlives it by much (a
    // process must not end with one half torn down). Their tear-down does not need this thread.
    for (const QPointer<QThread> &worker : std::as_const(workers_))
        if (worker) worker->wait(kThreadEndWaitMs);
}

bool UpdateSession::start(std::function<std::function<void()>()> work) {
    if (busy_) return false;
    busy_ = true;
    cancelled_ = false;
    // Free again once the previous thread has queued its report (it may not have released yet when that
    // report has already been delivered; that takes no event loop).
    idle_.acquire();
    QThread *const worker = QThread::create([this, work = std::move(work)] {
        std::function<void()> report = work();
        // Queued to the session's thread; dropped when the session is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, report = std::move(report)] {
                busy_ = false;
                report();
            },
            Qt::QueuedConnection);
        idle_.release(); // the thread's last use of the session
    });
    // The thread itself is never waited for: its network stack's tear-down may need the session thread's
    // event loop (where a server of the tests lives). It deletes itself once it has ended.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    workers_.removeAll(nullptr); // those that have ended and deleted themselves
    workers_.append(worker);
    worker->start();
    return true;
}

bool UpdateSession::check() {
    return start([this]() -> std::function<void()> {
        // The installation's own check, so that its place in the offer's rollout is judged too.
        UpdateCheck result;
        QString message;
        const bool ok = checkForUpdate(installation_, options_, [this] { return cancelled_.load(); }, {}, result,
                                       nullptr, &message);
        return [this, ok, result, message] { emit checkFinished(ok, result, message); };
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
        QString message;
        const bool ok =
            downloadPackage(DownloadTarget::package(offer), source_.allowedHosts,
                            updatesDirectory(installation_), options_, control, packagePath, &message);
        return [this, ok, packagePath, message] { emit downloadFinished(ok, packagePath, message); };
    });
}

bool UpdateSession::prepare(const UpdateOffer &offer, const QString &packagePath, qint64 applicationPid) {
    return start([this, offer, packagePath, applicationPid]() -> std::function<void()> {
        PreparedJob job;
        QString message;
        const bool ok = prepareUpdateJob(installation_, offer, packagePath, applicationPid, job, nullptr, &message);
        return [this, ok, job, message] { emit prepareFinished(ok, job, message); };
    });
}

} // namespace updater
