#pragma once
// The one place that names the members of a job directory and the recovery directory that holds the job
// directories, for the helper (app/), the transaction and recovery (job/) and the application's side
// (client/):
//
//     P/"Orvane更新恢复"/                    the recovery directory, beside the install root P/<root>
//         <token>/                          one job directory per update, named by its token
//             "job.json"                    the job record (the journal)
//             "update.lock"                 the job lock of whichever program works on the job
//             "result.json"                 the helper's result record
//             ".ready-staging"/             the release being staged (private to the preparation)
//             "ready"/                      the staged release, complete
//             "helper"/                     the helper copy the install and the recovery run from
//             "old-version"/                the previous release, moved aside by the switch
//             "failed-version"/             a new release taken out again by a rollback
//             "data-backup"/                the backup of the user data folder
//
// The path is made absolute and clean ("/" separators) once, when the value is made; every member path is
// that path joined with its name, so no two places can disagree about where a member lies.

#include <QString>

namespace updater {

class JobDirectory {
  public:
    JobDirectory() = default;
    // The job directory at path (absolute or relative to the working directory, either separator).
    explicit JobDirectory(const QString &path);
    // The job directory of token in the recovery directory beside the install root.
    static JobDirectory ofToken(const QString &installRoot, const QString &token);
    // P/"Orvane更新恢复" beside the install root P/<root>.
    static QString recoveryDirectoryBeside(const QString &installRoot);

    bool isEmpty() const { return path_.isEmpty(); }
    const QString &path() const { return path_; }
    QString token() const;             // the directory's own name
    QString recoveryDirectory() const; // the directory that holds it

    QString record() const;          // "job.json"
    QString lockFile() const;        // "update.lock"
    QString resultRecord() const;    // "result.json"
    QString staging() const;         // ".ready-staging"
    QString ready() const;           // "ready"
    QString helperDirectory() const; // "helper"
    QString oldVersion() const;      // "old-version"
    QString failedVersion() const;   // "failed-version"
    QString dataBackup() const;      // "data-backup"

  private:
    QString member(QLatin1StringView name) const;
    QString path_;
};

} // namespace updater
