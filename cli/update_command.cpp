/*
 * Turns one command line into one step of an update and one JSON result line. runUpdateCommand()
 * builds a Command for the call; run() picks the verb, parses the options, lets configure() fill
 * the installation, then calls the method for that verb. check, download and prepare go through
 * offer(), which loads the source and fetches the feed again, while the other verbs work from a
 * token or the installation alone. Whichever way a run ends, it passes through finish(), which
 * writes the result object and hands back the exit code.
 */
#include "cli/update_command.h"

#include "base/file_io.h"
#include "client/https_fetch.h"
#include "client/installation.h"
#include "client/job_preparation.h"
#include "client/next_start.h"
#include "client/package_download.h"
#include "client/update_check.h"
#include "client/update_cleanup.h"
#include "job/job_directory.h"
#include "release/manifest.h"
#include "trust/update_source.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>

#include <optional>

namespace updater {

// The front-end's own sentences; the steps' sentences are the library's.
const QString kUsageUnknownVerb = QStringLiteral("未知的命令；可用：check、download、prepare、hand-over、confirm、status、clean-up。");
const QString kUsageBadOption = QStringLiteral("命令行选项无效。");
const QString kUsageConfigUnreadable = QStringLiteral("配置文件无法读取，或不是 JSON 对象。");
const QString kUsageNoSource = QStringLiteral("缺少更新源（--source 或配置中的 \"source\"）。");
const QString kUsageMissingOption = QStringLiteral("此命令缺少必需的选项。");
const QString kNoDataFolder = QStringLiteral("数据文件夹未知（未设置 LOCALAPPDATA，也未给出 --data-folder）。");
const QString kNotDownloaded = QStringLiteral("更新包尚未下载完成，请先运行 download。");
const QString kNoJob = QStringLiteral("找不到该更新任务。");

namespace {

// 1,048,576 bytes; the limit covers the configuration file as well as a source file.
constexpr qint64 kConfigLimitBytes = 1 << 20;

// A new verb needs an entry in kVerbs to be reachable, and a case both in failureCode() and in the
// switch of run().
enum class Verb { Check, Download, Prepare, HandOver, Confirm, Status, CleanUp };

struct VerbName {
    Verb verb;
    QLatin1StringView name;
};
constexpr VerbName kVerbs[] = {
    {Verb::Check, QLatin1StringView("check")},        {Verb::Download, QLatin1StringView("download")},
    {Verb::Prepare, QLatin1StringView("prepare")},    {Verb::HandOver, QLatin1StringView("hand-over")},
    {Verb::Confirm, QLatin1StringView("confirm")},    {Verb::Status, QLatin1StringView("status")},
    {Verb::CleanUp, QLatin1StringView("clean-up")},
};

// The code of a failure that the library reports by sentence only (the installation, the next start, the
// clean-up) or that the front-end finds itself. The steps with failure classes of their own print those
// classes' names (failureCodeName); every other code the front-end prints comes from here.
QString failureCode(Verb verb, const QString &sentence) {
    // Sentences are compared before the verb is looked at because they are more specific: a failed
    // prepare gives "not-downloaded" for kNotDownloaded, but "installation-invalid" for
    // kNoDataFolder. The match is on the whole text, so these sentences must stay different from
    // one another.
    if (sentence == kNotDownloaded) return QStringLiteral("not-downloaded");
    if (sentence == kNoJob) return QStringLiteral("job-invalid");
    if (sentence == kCannotConfirmStart) return QStringLiteral("cannot-confirm");
    if (sentence == kCleanupNotConfirmed) return QStringLiteral("not-confirmed");
    switch (verb) {
    case Verb::Check:
    case Verb::Download:
    case Verb::Prepare:
        return QStringLiteral("installation-invalid"); // the source, the installed manifest, the data folder
    case Verb::HandOver:
        return QStringLiteral("job-invalid");
    case Verb::Confirm:
        return QStringLiteral("cannot-confirm");
    case Verb::Status:
        return QStringLiteral("status-failed");
    case Verb::CleanUp:
        return QStringLiteral("clean-up-failed");
    }
    return {};
}

// Text that does not parse, or whose top level is an array, leaves ok false and returns an empty
// object.
QJsonObject readJsonObject(const QString &path, bool &ok) {
    const QJsonDocument document = QJsonDocument::fromJson(readFileLimited(path, kConfigLimitBytes));
    ok = document.isObject();
    return document.object();
}

// One run: the parsed command line, the installation and what the verbs share.
class Command {
  public:
    Command(const std::function<void(const QByteArray &)> &writeLine) : writeLine_(writeLine) {}

    CommandExit run(const QStringList &arguments);

  private:
    CommandExit usage(const QString &sentence) {
        return finish(false, QStringLiteral("usage"), sentence, {}, CommandExit::Usage);
    }
    // Derives the code from verb_, so it may be used only once run() has recognised the verb.
    CommandExit failed(const QString &sentence) {
        return finish(false, failureCode(verb_, sentence), sentence, {}, CommandExit::Failed);
    }
    // For steps that bring a code of their own; failureCode() is not consulted.
    CommandExit failed(const QString &code, const QString &sentence) {
        return finish(false, code, sentence, {}, CommandExit::Failed);
    }
    CommandExit done(const QJsonObject &results) { return finish(true, {}, {}, results, CommandExit::Done); }
    CommandExit finish(bool ok, const QString &code, const QString &sentence, const QJsonObject &results,
                       CommandExit exit);
    // Compact output holds no line breaks, which keeps each object on one line; ending that line
    // is left to writeLine_.
    void writeObject(const QJsonObject &object) {
        writeLine_(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    // Reads --config and the options into installation_, source_ and https_; a usage sentence on failure.
    std::optional<QString> configure(const QCommandLineParser &parser);
    // The verified offer of the feed now; on failure the code and sentence to print.
    bool offer(UpdateCheck &check, QString &code, QString &message);

    CommandExit check();
    CommandExit download(bool progress);
    CommandExit prepare(const QString &pidText);
    CommandExit handOver(const QString &token);
    CommandExit confirm(const QString &token);
    CommandExit status(const QString &token);
    CommandExit cleanUp(const QString &token);

    std::function<void(const QByteArray &)> writeLine_;
    // Keeps this initial value when the verb is unknown, which does no harm because usage() never
    // reads it.
    Verb verb_ = Verb::Check;
    // The first argument exactly as given, so that even an unknown verb is echoed in the result;
    // empty when there were no arguments.
    QString verbName_;
    Installation installation_;
    // Filled by offer() from installation_.source, not by configure(). download() takes the
    // allowed hosts from it and so must call offer() first.
    UpdateSource source_;
    HttpsOptions https_;
};

CommandExit Command::finish(bool ok, const QString &code, const QString &sentence, const QJsonObject &results,
                            CommandExit exit) {
    // QJsonObject orders its members by key, so the printed order is code, ok, results, sentence,
    // verb and not the one written here. Readers must go by name.
    writeObject({{QStringLiteral("ok"), ok},
                 {QStringLiteral("verb"), verbName_},
                 {QStringLiteral("code"), code},
                 {QStringLiteral("sentence"), sentence},
                 {QStringLiteral("results"), results}});
    return exit;
}

// Needs verb_ to be set already, since whether a missing source is an error depends on the verb.
std::optional<QString> Command::configure(const QCommandLineParser &parser) {
    QJsonObject config;
    if (parser.isSet(QStringLiteral("config"))) {
        bool ok = false;
        config = readJsonObject(parser.value(QStringLiteral("config")), ok);
        if (!ok) return kUsageConfigUnreadable;
    }
    // Being given, not being non-empty, makes an option win: "--ca=" overrides a configured
    // "caCertificates" with nothing. A configuration member that is not a string counts as empty.
    const auto setting = [&](const QString &option, const QString &member) {
        return parser.isSet(option) ? parser.value(option) : config.value(member).toString();
    };
    const QString root = setting(QStringLiteral("install-root"), QStringLiteral("installRoot"));
    // Separators are converted first so that cleanPath() can resolve the parts: on Windows
    // "C:\App\..\App\" becomes "C:/App". A relative path stays relative.
    installation_.installRoot =
        QDir::cleanPath(QDir::fromNativeSeparators(root.isEmpty() ? QCoreApplication::applicationDirPath() : root));
    const QString data = setting(QStringLiteral("data-folder"), QStringLiteral("dataFolder"));
    // May still be empty afterwards. That is no usage error, because check can answer without a
    // data folder; download() and prepare() refuse later.
    installation_.dataFolder = data.isEmpty() ? defaultDataFolder() : QDir::cleanPath(QDir::fromNativeSeparators(data));

    // The source: an object in the configuration (taken as parsed), or a file or inline JSON text.
    QByteArray sourceText;
    // Unlike the settings above, an empty --source does not override the configuration but falls
    // back to it.
    const QString sourceOption = parser.value(QStringLiteral("source"));
    const QJsonValue configured = config.value(QStringLiteral("source"));
    const bool configuredObject = sourceOption.isEmpty() && configured.isObject();
    // Only a brace as the very first character marks inline JSON; with a space before it the text
    // is taken as a file path.
    if (!sourceOption.isEmpty())
        sourceText = sourceOption.startsWith(u'{') ? sourceOption.toUtf8()
                                                   : readFileLimited(sourceOption, kConfigLimitBytes);
    else if (configured.isString())
        sourceText = readFileLimited(configured.toString(), kConfigLimitBytes);
    // Source text that is not a JSON object ends up as an empty object here and is left for
    // loadUpdateSource() to judge, so it is not reported as a usage error.
    installation_.source =
        configuredObject ? configured.toObject() : QJsonDocument::fromJson(sourceText).object();
    // Only the three verbs that call offer() need a source; the others must run without one.
    if (!configuredObject && sourceText.isEmpty() &&
        (verb_ == Verb::Check || verb_ == Verb::Download || verb_ == Verb::Prepare))
        return kUsageNoSource;

    const QString ca = setting(QStringLiteral("ca"), QStringLiteral("caCertificates"));
    if (!ca.isEmpty()) https_.caCertificates = QSslCertificate::fromPath(ca);
    return std::nullopt;
}

// The verified offer of the feed now, as every verb that needs one fetches it again: the verbs keep no
// state of their own between runs.
bool Command::offer(UpdateCheck &check, QString &code, QString &message) {
    // The source is loaded first and the manifest is read only if that worked, so message belongs
    // to the first step that failed. For the verbs that come here the code works out as
    // "installation-invalid".
    VerifiedManifest installed;
    if (!loadUpdateSource(installation_.source, source_, &message) ||
        !readInstalledManifest(installation_.installRoot, installed, &message)) {
        code = failureCode(verb_, message);
        return false;
    }
    // With a data folder the installation's place in the offer's rollout is judged too (its id lives there),
    // so that an application driving the steps one by one honours a staged rollout or a halt as the
    // library's own delivery does.
    CheckFailure failure{};
    // The first form judges by source_ and the installed manifest alone. The second takes the
    // whole installation, yet source_ and the manifest are still read above: an unreadable one
    // fails the step early, and download() needs source_.
    const bool answered =
        installation_.dataFolder.isEmpty()
            ? checkForUpdate(source_, installed, https_, {}, check, &failure, &message)
            : checkForUpdate(installation_, https_, {}, {}, check, &failure, &message);
    // True means the feed gave an answer, not that there is an update; callers must still look at
    // check.available.
    if (answered) return true;
    code = failureCodeName(failure);
    return false;
}

namespace {

// What every verb that fetched the offer says of it when it is not to be taken now: not newer, or newer
// but outside this installation's rollout share (the share now in percent).
QJsonObject notAvailable(const UpdateCheck &check) {
    // Multiplying by 100.0 makes the division a floating-point one, so parts of a percent survive:
    // a share of one two-hundredth of kRolloutScale prints 0.5 instead of 0.
    return {{QStringLiteral("available"), false},
            {QStringLiteral("withheldByRollout"), check.withheldByRollout},
            {QStringLiteral("rolloutPercent"), check.rolloutShare * 100.0 / kRolloutScale}};
}

} // namespace

CommandExit Command::check() {
    UpdateCheck check;
    QString code;
    QString message;
    if (!offer(check, code, message)) return failed(code, message);
    // Starts from the "not available" object for its rollout members; the insert that follows
    // replaces its fixed "available" with the real answer. A withheld release therefore still
    // shows its version and sizes, and the run exits with 0.
    QJsonObject results = notAvailable(check);
    results.insert(QStringLiteral("available"), check.available);
    results.insert(QStringLiteral("version"), check.offer.version);
    results.insert(QStringLiteral("build"), check.offer.build);
    results.insert(QStringLiteral("sizeBytes"), check.offer.sizeBytes);
    results.insert(QStringLiteral("expandedBytes"), check.offer.expandedBytes);
    results.insert(QStringLiteral("critical"), check.offer.critical);
    results.insert(QStringLiteral("minimumVersion"), check.offer.minimumVersion);
    return done(results);
}

CommandExit Command::download(bool progress) {
    UpdateCheck check;
    QString code;
    QString message;
    if (!offer(check, code, message)) return failed(code, message);
    if (!check.available) return done(notAvailable(check));
    // Tested only after the offer, so a run with nothing to download succeeds even without a data
    // folder.
    if (installation_.dataFolder.isEmpty()) return failed(kNoDataFolder);
    DownloadControl control;
    // No real percentage is -1, so the first report is printed even at 0 percent.
    qint64 shownPercent = -1;
    if (progress)
        control.progress = [&](qint64 bytes, qint64 total, qint64 rate) {
            // Rounds down: 1,999 of 20,000 bytes is 9, 2,000 is 10, and 100 appears only once all
            // bytes are there. A total of zero counts as complete and avoids dividing by zero.
            const qint64 percent = total > 0 ? bytes * 100 / total : 100;
            if (percent == shownPercent) return; // at most one line per whole percent
            shownPercent = percent;
            writeObject({{QStringLiteral("progress"), QJsonObject{{QStringLiteral("bytes"), bytes},
                                                                  {QStringLiteral("total"), total},
                                                                  {QStringLiteral("bytesPerSecond"), rate}}}});
        };
    QString packagePath;
    DownloadFailure failure{};
    // A cut transfer fails this run with exit code 1; running the verb again resumes it, with
    // nothing remembered here.
    if (!downloadPackage(DownloadTarget::package(check.offer), source_.allowedHosts,
                         updatesDirectory(installation_), https_, control, packagePath, &failure, &message))
        return failed(QString(failureCodeName(failure)), message);
    return done({{QStringLiteral("available"), true},
                 {QStringLiteral("version"), check.offer.version},
                 {QStringLiteral("packagePath"), packagePath},
                 {QStringLiteral("sizeBytes"), check.offer.sizeBytes}});
}

CommandExit Command::prepare(const QString &pidText) {
    // A missing, non-numeric, zero or negative process id is refused before anything is fetched.
    bool pidOk = false;
    const qint64 pid = pidText.toLongLong(&pidOk);
    if (!pidOk || pid <= 0) return usage(kUsageMissingOption);
    UpdateCheck check;
    QString code;
    QString message;
    if (!offer(check, code, message)) return failed(code, message);
    if (!check.available) return done(notAvailable(check));
    // Worked out from the offer fetched in this run, not from the path that an earlier download
    // printed. It is used only after the empty data folder has been turned away.
    const QString packagePath =
        downloadedPackagePath(updatesDirectory(installation_), DownloadTarget::package(check.offer));
    if (installation_.dataFolder.isEmpty()) return failed(kNoDataFolder);
    if (!QFileInfo(packagePath).isFile()) return failed(kNotDownloaded);
    PreparedJob job;
    PreparationFailure failure{};
    if (!prepareUpdateJob(installation_, check.offer, packagePath, pid, job, &failure, &message))
        return failed(QString(failureCodeName(failure)), message);
    return done({{QStringLiteral("available"), true},
                 {QStringLiteral("version"), check.offer.version},
                 {QStringLiteral("token"), job.token},
                 {QStringLiteral("jobDirectory"), job.jobDirectory}});
}

CommandExit Command::handOver(const QString &token) {
    // The token becomes part of a path below, so its form is checked first: "../../etc" is a usage
    // error, while 32 times "a" passes and then fails with kNoJob.
    if (!isJobToken(token)) return usage(kUsageMissingOption);
    const JobDirectory directory = JobDirectory::ofToken(installation_.installRoot, token);
    // prepare ran in another process, so the job is rebuilt from its token. The directory hangs on
    // the install root, which must therefore be the same one that prepare was given.
    PreparedJob job;
    job.token = token;
    job.jobDirectory = directory.path();
    job.recordPath = directory.record();
    job.helperPath = directory.helperDirectory() + u'/' + kUpdaterFileName;
    if (!QFileInfo(job.recordPath).isFile() || !QFileInfo(job.helperPath).isFile()) return failed(kNoJob);
    qint64 helperPid = 0;
    QString message;
    HandOverFailure failure{};
    if (!startInstallHelper(job, &helperPid, &failure, &message)) return failed(QString(failureCodeName(failure)), message);
    // Tells the caller how long the application may take to end, in milliseconds.
    return done({{QStringLiteral("helperPid"), helperPid},
                 {QStringLiteral("exitLimitMs"), kApplicationExitLimitMs}});
}

CommandExit Command::confirm(const QString &token) {
    // Imitates the command line of a freshly started application, program name first, because
    // confirmUpdatedStart() takes such a list. installation_ plays no part, so the install root
    // and data folder options do not affect this verb.
    QStringList arguments{QStringLiteral("orvane-update")};
    if (!token.isEmpty()) arguments << QStringLiteral("--update-token") << token;
    QString message;
    // The token's form is not tested here as in handOver(): a malformed one fails with
    // "cannot-confirm" and exit code 1, not as a usage error. Without a token the call succeeds
    // and "confirmed" is false.
    if (!confirmUpdatedStart(arguments, &message)) return failed(message);
    return done({{QStringLiteral("confirmed"), !token.isEmpty()}});
}

CommandExit Command::status(const QString &token) {
    UpdateReport report;
    QString message;
    // The token is optional and passed on as given. Success means only that the jobs could be
    // inspected; what became of the update is in "outcome".
    if (!inspectUpdateJobs(installation_, token, {}, report, &message)) return failed(message);
    return done({{QStringLiteral("outcome"), QString(outcomeName(report.outcome))},
                 {QStringLiteral("jobDirectory"), report.jobDirectory},
                 {QStringLiteral("message"), report.message}});
}

CommandExit Command::cleanUp(const QString &token) {
    if (!isJobToken(token)) return usage(kUsageMissingOption);
    CleanupResult result;
    QString message;
    const bool ok = cleanUpAfterUpdate(installation_, token, result, &message);
    // A failure prints empty results, so the removed and kept lists are reported only on success.
    if (!ok) return failed(message);
    return done({{QStringLiteral("removed"), QJsonArray::fromStringList(result.removed)},
                 {QStringLiteral("kept"), QJsonArray::fromStringList(result.kept)}});
}

CommandExit Command::run(const QStringList &arguments) {
    // Stored before anything can fail, so every result names its verb. value(0) gives an empty
    // string for an empty list, which then matches no verb.
    verbName_ = arguments.value(0);
    bool known = false;
    for (const VerbName &entry : kVerbs)
        if (verbName_ == entry.name) verb_ = entry.verb, known = true;
    if (!known) return usage(kUsageUnknownVerb);

    QCommandLineParser parser;
    // Every verb accepts all of these, and one it does not use is ignored; only --progress is tied
    // to its verb, further down.
    for (const char *name : {"config", "install-root", "data-folder", "source", "ca", "application-pid", "job",
                             "update-token", "token"})
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    parser.addOption(QCommandLineOption(QStringLiteral("progress")));
    // The parser skips the first element as the program's name, so a name is put where the verb
    // stood. parse() is used because process() would print its own message and end the program on
    // a bad option, leaving no JSON line.
    if (!parser.parse(QStringList{QStringLiteral("orvane-update")} + arguments.mid(1)) ||
        !parser.positionalArguments().isEmpty())
        return usage(kUsageBadOption);
    if (parser.isSet(QStringLiteral("progress")) && verb_ != Verb::Download) return usage(kUsageBadOption);
    // Runs for every verb, so an unreadable --config stops even confirm, and it is reported ahead
    // of a missing required option.
    if (const std::optional<QString> problem = configure(parser)) return usage(*problem);

    switch (verb_) {
    case Verb::Check:
        return check();
    case Verb::Download:
        return download(parser.isSet(QStringLiteral("progress")));
    case Verb::Prepare:
        return prepare(parser.value(QStringLiteral("application-pid")));
    case Verb::HandOver:
        return handOver(parser.value(QStringLiteral("job")));
    case Verb::Confirm:
        return confirm(parser.value(QStringLiteral("update-token")));
    case Verb::Status:
        return status(parser.value(QStringLiteral("token")));
    case Verb::CleanUp:
        return cleanUp(parser.value(QStringLiteral("token")));
    }
    return usage(kUsageUnknownVerb);
}

} // namespace

CommandExit runUpdateCommand(const QStringList &arguments,
                             const std::function<void(const QByteArray &line)> &writeLine) {
    // Each call gets a Command of its own, so nothing carries over from one invocation to the
    // next.
    return Command(writeLine).run(arguments);
}

} // namespace updater
