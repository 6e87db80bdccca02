#pragma once
// The update steps for a Qt application that must keep its event loop turning: each operation returns at
// once, runs the blocking function of its step (client/update_check.h, package_download.h,
// job_preparation.h) on a worker thread, and reports progress and its end through signals, delivered on the
// thread the session lives on (queued). One operation of a session runs at a time.
//
//     UpdateSession session(installation, source, httpsOptions);
//     connect(&session, &UpdateSession::checkFinished, ...);   // then download(offer), prepare(...)
//     session.check();
//
// Each finished signal carries the step's failure code beside its sentence (meaningful only when ok is
// false; failureCodeName gives its stable name), so that the application can act on the code and show the
// sentence. cancel() ends a check or a download (a download's partial file stays, and the next download
// resumes it) and is remembered until the running operation ends; a preparation is short and runs to its
// end. Handing over (startInstallHelper) and the next start's steps take no network and no noticeable time:
// call them directly.
//
// Threads: operations run on worker threads of the process that are reused and never ended before the
// process ends: a thread is started only when an operation finds none idle, so there are never more than
// the operations that once ran at the same time (at most 16; more wait for one), and none is started or
// ended per operation or per session. Destroying a session cancels what it runs and waits until that
// operation has ended (a transfer notices within about 100 ms; a preparation runs to its end); what it had
// not reported yet is then not reported, and nothing of it runs after the destructor. The threads are
// never ended because with the Windows toolchain a thread that ends after matching a regular expression
// (the network code does) destroys its thread_local objects after their storage is freed: Qt's JIT stack
// then faults in the thread's tear-down, the fault is swallowed there, the threads library's key lock
// stays taken, and the program hangs in exit(). A thread the process ends with it is never torn down so.

#include "client/https_fetch.h"
#include "client/installation.h"
#include "client/job_preparation.h"
#include "client/package_download.h"
#include "client/update_check.h"
#include "trust/offer.h"
#include "trust/update_source.h"

#include <QObject>
#include <QSemaphore>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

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
    // failure is empty when the installation itself (its update source or its installed release's signed
    // manifest) cannot be read: no CheckFailure names that, and message says it.
    void checkFinished(bool ok, const updater::UpdateCheck &check,
                       std::optional<updater::CheckFailure> failure, const QString &message);
    void downloadProgress(qint64 bytes, qint64 total, qint64 bytesPerSecond);
    void downloadFinished(bool ok, const QString &packagePath, updater::DownloadFailure failure,
                          const QString &message);
    void prepareFinished(bool ok, const updater::PreparedJob &job, updater::PreparationFailure failure,
                         const QString &message);

  private:
    // Queues work to the worker thread; work's returned function is then called on the session's thread.
    bool start(std::function<std::function<void()>()> work);

    const Installation installation_;
    const UpdateSource source_;
    const HttpsOptions options_;
    bool busy_ = false;
    std::atomic<bool> cancelled_{false};
    QSemaphore idle_{1}; // taken while an operation may use the session (from its start to its report)
};

} // namespace updater
