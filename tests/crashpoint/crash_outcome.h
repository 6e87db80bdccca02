#pragma once
// What an install job must look like once recovery has dealt with an interrupted or failed helper run, and
// the runs that get it there: the checks that the crash-point tests apply after every kill and every
// injected error.
//
// The promise checked: the install root holds exactly the previous release (with the player's local file)
// or exactly the new release (with the local file carried over), and the phase says which; the player's
// data folder is untouched; the trees moved aside hold what they should; nothing of the helper's own is
// left behind (lock files, their removal markers, temporary files of a save, the start-confirmation
// semaphore); and a further recovery run changes nothing.

#include "tests/crashpoint/helper_under_interposer.h"
#include "tests/support/install_job.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace updater::test {

using Snapshot = QMap<QString, QByteArray>; // treeSnapshot(): relative path to content or "<dir>"

// The trees one uninterrupted install starts from and ends with, taken once from a baseline run.
struct InstallTrees {
    Snapshot previous;   // the install root before: the installed release and the local "settings.ini"
    Snapshot next;       // the install root after: the staged release with "settings.ini" carried over
    Snapshot data;       // the user data folder (never changed)
    Snapshot dataBackup; // "data-backup" after a complete install: the data folder without "updates"
};

// Runs one uninterrupted install in count mode on a fresh job, checks that it succeeded, and fills the
// trees and the calls it made (their texts normalised). False with the reason in problem when the baseline
// itself fails.
bool takeBaseline(InstallTrees &trees, QList<FsCall> &calls, QString &problem);

// Recovery after an interrupted or failed run: a recovery run, a second one when the first fails, both
// within the time limit. Problems are appended (none when the last run succeeded).
void recoverInterruptedJob(const InstallJob &job, QStringList &problems);

// Everything the promise above says about the job as it now stands on disk, after recovery; each broken
// rule is appended as one line. Then a further recovery run, which must succeed and change nothing.
void checkRecoveredJob(const InstallJob &job, const InstallTrees &trees, QStringList &problems);

// Right after a run that an injected error made fail (before any recovery): the phase that reached the disk
// and the install root agree, and the root holds exactly one of the two releases.
void checkAfterInjectedError(const InstallJob &job, const InstallTrees &trees, const HelperRun &run,
                             QStringList &problems);

// A short text that tells apart the layouts an interrupted run can leave for recovery: the phase, which
// trees exist (the install root by the version it holds), the state of each lock file (absent, empty,
// recorded, with a removal marker), left-over temporary files, and the start-confirmation semaphore.
QString layoutSignature(const InstallJob &job);

// The order of flushes in one run's calls (texts normalised by normalisedCall, so the job directory is
// "P/Orvane更新恢复/T" and the install root's parent "P"): a kill cannot show a missing flush, a power
// loss would. Checked:
// - files the run created (the carried-over files, the data backup) are flushed, with the directories
//   that received them, before the first save of the job record that follows them;
// - every save of the job record (a rename or link onto "job.json") is followed by a flush of the job
//   directory before the next step: a tree rename, the start of the new release, or the next save;
// - every rename of a release tree is followed by flushes of both parent directories before the next
//   save of the job record;
// - the result record is followed by a flush of the job directory before the run ends.
// A flush of the whole file system (syncfs) counts for every file and directory on it. Each missing
// flush is one line.
QStringList flushOrderProblems(const QList<FsCall> &calls);

// The same for one preparation of a job by the application (client/job_preparation.h), whose record is
// what hands the job to a helper, so that everything the record relies on must be on disk before it:
// - the staged files (below ".ready-staging") and the helper copy (below "helper") are flushed, with the
//   directories that received them, before the save of the record;
// - every directory the preparation made is flushed in the directory that holds it before that save;
// - the rename of ".ready-staging" to "ready" is followed by a flush of the job directory before it;
// - the save of the record is followed by a flush of the job directory before the preparation ends (the
//   helper is started only after it).
QStringList preparationFlushProblems(const QList<FsCall> &calls);

} // namespace updater::test
