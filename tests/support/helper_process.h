#pragma once
// Running the real helper program and other test programs from end-to-end tests, and on-disk layouts of
// an update job for them to work on.
//
// The build directory comes from the environment variable ORVANE_BUILD_DIR, which every test gets.

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace updater::test {

// $ORVANE_BUILD_DIR, or empty text when it is not set.
QString buildDirectory();

// What the build appends to a program's name: ".exe" on Windows, nothing elsewhere.
QString executableSuffix();

// The helper linked with the test key: $ORVANE_BUILD_DIR/app/orvane-updater-testkey.
QString helperProgram();

struct ProgramResult {
    bool finished = false; // false when it could not start or did not end in time (it is then killed)
    bool crashed = false;
    int exitCode = -1;
    QByteArray standardError;
    QByteArray standardOutput;

    QString errorText() const { return QString::fromUtf8(standardError); }
    // The helper's log line of a refused transaction (app/run_outcome.h), without its line feed; empty
    // when there is none.
    QString refusalLine() const;
    // Its rule ("rule=" up to the first space): the rule trail, or empty.
    QString loggedRule() const;
};

// Expects a run that ended by itself, without crashing, with this exit code; standard error is shown
// when the code differs. A macro, so that a failure names the line of the test.
#define EXPECT_EXIT_CODE(result, code)                                                                       \
    do {                                                                                                     \
        EXPECT_TRUE((result).finished);                                                                      \
        EXPECT_FALSE((result).crashed);                                                                      \
        EXPECT_EQ((result).exitCode, code) << (result).errorText().toStdString();                            \
    } while (false)

// Runs the program to its end with the arguments, an empty standard input and the given working
// directory (the current one when empty).
ProgramResult runProgram(const QString &program, const QStringList &arguments,
                         const QString &workingDirectory = {}, int timeoutMs = 120000);

// What the POSIX message box writes to standard error for a warning with this text.
QString warningBox(const QString &text);

// Another process holding one of the helper's lock files (see tests/tools/lock_holder.cpp).
class LockHolder {
  public:
    enum class Mode { Hold, Abandon };
    LockHolder(const QString &lockFile, Mode mode);
    ~LockHolder(); // releases a held lock and waits for the holder to end
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    // True once the holder has taken the lock (for Abandon: and has ended without releasing it).
    bool isLocked() const { return locked_; }

  private:
    std::unique_ptr<QProcess> process_;
    bool locked_ = false;
};

// A temporary update layout as the application leaves it:
//
//     P/root                                  the install root
//     P/Orvane更新恢复/<token>/job.json        the job directory and its record
//
// Nothing is written into it until a test asks.
class JobLayout {
  public:
    explicit JobLayout(const QString &token = QStringLiteral("0123456789abcdef0123456789abcdef"));

    bool isValid() const { return valid_; }
    QString parent() const { return parent_; }
    QString root() const { return parent_ + QStringLiteral("/root"); }
    QString jobDirectory() const { return jobDirectory_; }
    QString jobFile() const { return jobDirectory_ + QStringLiteral("/job.json"); }
    QString jobLockFile() const { return jobDirectory_ + QStringLiteral("/update.lock"); }

    // Writes job.json with these exact bytes, or as the indented form of the object.
    bool writeJobRecord(const QByteArray &bytes) const;
    bool writeJobRecord(const QJsonObject &record) const;

    // Copies the helper into a subdirectory of the job directory, from where it runs in recovery mode,
    // and returns the copy's path (empty on failure). A copy, not a link: on Linux the program's own
    // directory is read through /proc/self/exe, which resolves links.
    QString installRecoveryHelper(const QString &subdirectory = QStringLiteral("helper")) const;

  private:
    QTemporaryDir temporary_;
    QString parent_;
    QString jobDirectory_;
    bool valid_ = false;
};

// Every file and directory below the directory, by relative path: the content of files, "<dir>" for
// directories, "<link>" for symbolic links. Hidden entries included. Compare two snapshots to show that a
// run touched nothing.
QMap<QString, QByteArray> treeSnapshot(const QString &directory);

} // namespace updater::test
