/*
 * Starts test programs as child processes, gathers what they print, and lays out and snapshots the
 * directories they work on. Every program path hangs off the build directory read from the
 * environment, so an unset variable leads to a program that does not start and not to a separate
 * error. Failures come back as values: an unfinished result, a lock not taken, an empty path or
 * false. The waits block the calling test, and a child that outlasts its limit is killed and
 * waited for before control returns.
 */
#include "tests/support/helper_process.h"

#include "base/message_box.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace updater::test {

QString buildDirectory() {
    return qEnvironmentVariable("ORVANE_BUILD_DIR");
}

QString executableSuffix() {
    return QStringLiteral(ORVANE_EXECUTABLE_SUFFIX);
}

QString helperProgram() {
    return buildDirectory() + QStringLiteral("/app/orvane-updater-testkey") + executableSuffix();
}

ProgramResult runProgram(const QString &program, const QStringList &arguments,
                         const QString &workingDirectory, int timeoutMs) {
    ProgramResult result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
    process.start();
    // The limit applies to the start and to the run separately, so a call can take up to twice
    // timeoutMs. A failed start returns the untouched defaults: not finished, exit code -1, no
    // output.
    if (!process.waitForStarted(timeoutMs)) return result;
    // Standard error is still collected after a kill, since it may show where the program hung;
    // standard output stays empty then.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(-1);
        result.standardError = process.readAllStandardError();
        return result;
    }
    result.finished = true;
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    result.standardError = process.readAllStandardError();
    result.standardOutput = process.readAllStandardOutput();
    return result;
}

QString ProgramResult::refusalLine() const {
    // A Windows program's standard output is in text mode: its lines end in a carriage return too.
    for (const QString &line : QString::fromUtf8(standardOutput).split(u'\n'))
        if (line.startsWith(QLatin1StringView("rule="))) return line.endsWith(u'\r') ? line.chopped(1) : line;
    return {};
}

QString ProgramResult::loggedRule() const {
    // For "rule=a.b path=x" the first section is "rule=a.b" and dropping five characters leaves
    // "a.b". An empty line passes through as empty text.
    return refusalLine().section(u' ', 0, 0).mid(5);
}

QString warningBox(const QString &text) {
    return kMessageBoxTitle + QStringLiteral(" [warning]\n") + text + QLatin1Char('\n');
}

LockHolder::LockHolder(const QString &lockFile, Mode mode) : process_(std::make_unique<QProcess>()) {
    const QString program =
        buildDirectory() + QStringLiteral("/tests/orvane-test-lock-holder") + executableSuffix();
    process_->start(program,
                    {lockFile, mode == Mode::Hold ? QStringLiteral("hold") : QStringLiteral("abandon")});
    if (!process_->waitForStarted(30000)) return;
    // Both reads below trim the line: on Windows the holder's standard output is in text mode and ends it
    // with "\r\n".
    if (mode == Mode::Abandon) {
        // It ends at once. All it printed is read once its end is reported; a wait for output alone can
        // meet the end first (seen under Wine) and find no line.
        locked_ = process_->waitForFinished(30000) && process_->readAllStandardOutput().trimmed() == "locked";
        return;
    }
    // Ends with a complete line, or when a wait fails because the holder ended or 30 seconds
    // passed without output. The line read is then not "locked", and the lock counts as not taken.
    while (!process_->canReadLine() && process_->waitForReadyRead(30000)) {
    }
    locked_ = process_->readLine().trimmed() == "locked";
}

LockHolder::~LockHolder() {
    // An abandoning holder has already ended, and one that failed to start never ran. For a
    // running one, closing its input is the signal to let go; killing is the last resort.
    if (process_->state() == QProcess::NotRunning) return;
    process_->closeWriteChannel();
    if (!process_->waitForFinished(30000)) {
        process_->kill();
        process_->waitForFinished(-1);
    }
}

JobLayout::JobLayout(const QString &token) {
    if (!temporary_.isValid()) return;
    // Canonical, so that paths compare equal to what the programs see through /proc.
    parent_ = QFileInfo(temporary_.path()).canonicalFilePath();
    jobDirectory_ = parent_ + QStringLiteral("/Orvane更新恢复/") + token;
    valid_ = QDir().mkpath(root()) && QDir().mkpath(jobDirectory_);
}

bool JobLayout::writeJobRecord(const QByteArray &bytes) const {
    QFile file(jobFile());
    // The size check catches a short write, and the flush brings out an error that buffering would
    // otherwise hide until the file closes.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() &&
           file.flush();
}

bool JobLayout::writeJobRecord(const QJsonObject &record) const {
    return writeJobRecord(QJsonDocument(record).toJson(QJsonDocument::Indented));
}

QString JobLayout::installRecoveryHelper(const QString &subdirectory) const {
    const QString directory = jobDirectory_ + QLatin1Char('/') + subdirectory;
    const QString copy = directory + QStringLiteral("/orvane-updater-testkey") + executableSuffix();
    // QFile::copy does not overwrite, so a second call with the same subdirectory returns empty
    // text.
    if (!QDir().mkpath(directory) || !QFile::copy(helperProgram(), copy)) return {};
    return copy;
}

QMap<QString, QByteArray> treeSnapshot(const QString &directory) {
    QMap<QString, QByteArray> snapshot;
    const QDir base(directory);
    QDirIterator entries(directory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        const QFileInfo info = entries.fileInfo();
        QByteArray content;
        // Links are tested first because isDir follows them: a link to a directory would otherwise
        // be recorded as "<dir>".
        if (info.isSymLink()) {
            content = "<link>";
        } else if (info.isDir()) {
            content = "<dir>";
        } else {
            QFile file(path);
            content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        }
        snapshot.insert(base.relativeFilePath(path), content);
    }
    return snapshot;
}

} // namespace updater::test
