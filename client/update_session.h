#pragma once
// The update steps for a Qt application that must keep its event loop turning: each operation returns at
// once, runs the blocking function of its step (client/update_check.h, package_download.h,
// job_preparation.h) on a worker thread of its own, and reports progress and its end through signals,
// delivered on the thread the session lives on (queued). One operation runs at a time.
//
//     UpdateSession session(installation, source, httpsOptions);
//     connect(&session, &UpdateSession::checkFinished, ...);   // then download(offer), prepare(...)
//     session.check();
//
// cancel() ends a check or a download (a download's partial file stays, and the next download resumes it)
// and is remembered until the running operation ends; a preparation is short and runs to its end. Handing over
// (startInstallHelper) and the next start's steps take no network and no noticeable time: call them
// directly. Destroying the session cancels what runs and waits until its thread no longer uses the
// session; what it had not reported yet is then not reported.

#include "client/https_fetch.h"
#include "client/installation.h"
#include "client/job_preparation.h"
#include "client/update_check.h"
#include "trust/offer.h"
#include "trust/update_source.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QString>

#include <atomic>
#include <functional>

namespace updater {

class UpdateSession : public QObject {
    Q_OBJECT

  public:
    UpdateSession(const Installation &installation, const UpdateSource &source, const HttpsOptions &options,
                  QObject *parent = nullptr);
    ~UpdateSession() override;

    // True from an operation's start until its finished signal has been emitted.
    bool isBusy() const { return busy_; }

    // Each returns at once: true when the operation started; false, emitting nothing, while another one
    // runs. The check is the installation's (client/update_check.h): an offer outside its rollout share is
    // not available and says withheldByRollout.
    bool check();
    bool download(const UpdateOffer &offer);
    // Prepares the job from a downloaded package for the application process applicationPid.
    bool prepare(const UpdateOffer &offer, const QString &packagePath, qint64 applicationPid);

    // Ends a running check or download as soon as the transfer notices (within about 100 ms).
    void cancel() { cancelled_ = true; }

  signals:
    void checkFinished(bool ok, const updater::UpdateCheck &check, const QString &message);
    void downloadProgress(qint64 bytes, qint64 total, qint64 bytesPerSecond);
    void downloadFinished(bool ok, const QString &packagePath, const QString &message);
    void prepareFinished(bool ok, const updater::PreparedJob &job, const QString &message);

  private:
    // Runs work on a new worker thread; work's returned function is then called on the session's thread.
    bool start(std::function<std::function<void()>()> work);

    const Installation installation_;
    const UpdateSource source_;
    const HttpsOptions options_;
    bool busy_ = false;
    std::atomic<bool> cancelled_{false};
    QSemaphore idle_{1}; // taken while an operation's thread may use the session
    QList<QPointer<QThread>> workers_; // the operations' threads, each until it has ended and deleted itself
};

} // namespace updater
