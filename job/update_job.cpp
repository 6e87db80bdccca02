#include "job/update_job.h"

#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "job/job_directory.h"
#include "release/path_rules.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>

namespace updater {

const QString kJobDirectoryLinked = QStringLiteral("恢复目录含不支持的链接。");
const QString kJobRecordInvalid = QStringLiteral("更新恢复路径校验失败。");

namespace {

// The record's member names; no other code spells them.
namespace JobKey {
constexpr QLatin1StringView Format{"format"};
constexpr QLatin1StringView Token{"token"};
constexpr QLatin1StringView Root{"root"};
constexpr QLatin1StringView ParentPid{"parentPid"};
constexpr QLatin1StringView Phase{"phase"};
constexpr QLatin1StringView Data{"data"};
constexpr QLatin1StringView Source{"source"};
constexpr QLatin1StringView Offer{"offer"};
constexpr QLatin1StringView NewManifestHash{"newManifestHash"};
} // namespace JobKey

// Exactly 32 lower-case hexadecimal digits. Checked character by character rather than with a pattern
// whose end anchor would also accept a final line feed after the digits.
bool isToken(const QString &text) {
    if (text.size() != 32) return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f'))) return false;
    }
    return true;
}

// The record's "root" must already be written in clean form: separators aside, it must equal its own
// clean form. (Comparing the absolute path of the root with its clean form would compare clean with clean,
// because the absolute path is cleaned already.)
bool isCleanPath(const QString &path) {
    QString slashed = path;
    slashed.replace(u'\\', u'/');
    return slashed == QDir::cleanPath(slashed);
}

} // namespace

UpdateJob UpdateJob::prepared(const QString &token, const QString &root, qint64 parentPid,
                              const QString &dataFolder, const QJsonObject &source,
                              const QByteArray &offerEnvelope) {
    return UpdateJob(QJsonObject{
        {JobKey::Format, kJobFormat},
        {JobKey::Token, token},
        {JobKey::Root, root},
        {JobKey::ParentPid, double(parentPid)},
        {JobKey::Phase, JobPhase::Prepared},
        {JobKey::Data, dataFolder},
        {JobKey::Source, source},
        {JobKey::Offer, QString::fromLatin1(offerEnvelope.toBase64())},
    });
}

QString UpdateJob::format() const {
    return record_.value(JobKey::Format).toString();
}
QString UpdateJob::token() const {
    return record_.value(JobKey::Token).toString();
}
QString UpdateJob::root() const {
    return record_.value(JobKey::Root).toString();
}
QJsonValue UpdateJob::parentPid() const {
    return record_.value(JobKey::ParentPid);
}
QString UpdateJob::phase() const {
    return record_.value(JobKey::Phase).toString();
}
QString UpdateJob::dataFolder() const {
    return record_.value(JobKey::Data).toString();
}
QJsonObject UpdateJob::source() const {
    return record_.value(JobKey::Source).toObject();
}
QByteArray UpdateJob::offerBase64() const {
    return record_.value(JobKey::Offer).toString().toLatin1();
}

QByteArray UpdateJob::newManifestHash() const {
    return record_.value(JobKey::NewManifestHash).toString().toLatin1();
}

void UpdateJob::setPhase(const QString &phase) {
    record_.insert(JobKey::Phase, phase);
}

void UpdateJob::setNewManifestHash(const QByteArray &sha256Hex) {
    record_.insert(JobKey::NewManifestHash, QString::fromLatin1(sha256Hex));
}

UpdateJob readUpdateJobRecord(const QString &jobDirectory) {
    const QString recordPath = JobDirectory(jobDirectory).record();
    return UpdateJob(QJsonDocument::fromJson(readFileLimited(recordPath, kRecordSizeCap)).object());
}

namespace {

// The rules in the order they are checked; the first that fails decides.
JobRecordRefusal firstBrokenRule(const QString &jobDirectory, UpdateJob &job) {
    using enum JobRecordRefusal;
    if (!isPlainDirectory(jobDirectory)) return JobDirectoryLinked;

    // The absolute form is also the clean form, so a caller's trailing "/" does not hide the name.
    const QFileInfo jobDirectoryInfo(QFileInfo(jobDirectory).absoluteFilePath());
    job = readUpdateJobRecord(jobDirectoryInfo.filePath());

    const QString root = job.root();
    const QString token = job.token();
    const QFileInfo rootInfo(root);
    const QString recoveryDirectory = jobDirectoryInfo.absolutePath();

    if (job.format() != kJobFormat) return FormatUnknown;
    if (!isToken(token)) return TokenMalformed;
    if (jobDirectoryInfo.fileName() != token) return TokenNotDirectoryName;
    if (QDir::isRelativePath(root)) return RootRelative;
    // The operating system ends a path at U+0000: such a root would name another directory than the one
    // these checks and every later comparison look at.
    if (root.contains(QChar(u'\0'))) return RootHoldsNul;
    if (rootInfo.fileName().isEmpty()) return RootHasNoName;
    if (rootInfo.fileName() == kRecoveryDirectoryName) return RootIsRecoveryDirectory;
    if (!isCleanPath(root)) return RootNotClean;
    if (QFileInfo(recoveryDirectory).fileName() != kRecoveryDirectoryName) return NotInRecoveryDirectory;
    // The root must lie beside the recovery directory. Whether two spellings name one directory is the
    // file system's rule: letter case aside on Windows, exactly on POSIX (where "/games" and "/Games" are
    // two directories, and a root in the other one is not beside this job).
    const Qt::CaseSensitivity nameCase =
        platform::fileNamesIgnoreCase() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (QFileInfo(recoveryDirectory).absolutePath().compare(rootInfo.absolutePath(), nameCase) != 0)
        return RootNotBesideJob;
    if (!isPlainDirectory(rootInfo.absolutePath())) return ParentLinked;
    return None;
}

} // namespace

bool loadUpdateJob(const QString &jobDirectory, UpdateJob &job, JobRecordRefusal *refusal, QString *message) {
    const JobRecordRefusal rule = firstBrokenRule(jobDirectory, job);
    if (refusal) *refusal = rule;
    if (rule == JobRecordRefusal::None) return true;
    return fail(message,
                rule == JobRecordRefusal::JobDirectoryLinked ? kJobDirectoryLinked : kJobRecordInvalid);
}

bool loadUpdateJob(const QString &jobDirectory, UpdateJob &job, QString *message) {
    return loadUpdateJob(jobDirectory, job, nullptr, message);
}

QByteArray serializeUpdateJob(const UpdateJob &job) {
    // QJsonObject keeps its keys sorted, and the indented form is four spaces per level with a line feed
    // after every line and UTF-8 for everything outside ASCII.
    return QJsonDocument(job.record()).toJson(QJsonDocument::Indented);
}

bool writeJobPhase(const QString &jobDirectory, UpdateJob &job, const QString &phase, QString *message) {
    job.setPhase(phase);
    const QString recordPath = JobDirectory(jobDirectory).record();
    // A save killed between creating its temporary file and renaming it leaves that file; the next save
    // of the record removes it, so that they never pile up.
    removeLeftOverSaveFiles(recordPath);
    return saveFileAtomically(recordPath, serializeUpdateJob(job), message);
}

QLatin1StringView ruleName(JobRecordRefusal rule) {
    switch (rule) {
    case JobRecordRefusal::None:
        return QLatin1StringView("record.none");
    case JobRecordRefusal::JobDirectoryLinked:
        return QLatin1StringView("record.job-directory-linked");
    case JobRecordRefusal::FormatUnknown:
        return QLatin1StringView("record.format-unknown");
    case JobRecordRefusal::TokenMalformed:
        return QLatin1StringView("record.token-malformed");
    case JobRecordRefusal::TokenNotDirectoryName:
        return QLatin1StringView("record.token-not-directory-name");
    case JobRecordRefusal::RootRelative:
        return QLatin1StringView("record.root-relative");
    case JobRecordRefusal::RootHoldsNul:
        return QLatin1StringView("record.root-holds-nul");
    case JobRecordRefusal::RootHasNoName:
        return QLatin1StringView("record.root-has-no-name");
    case JobRecordRefusal::RootIsRecoveryDirectory:
        return QLatin1StringView("record.root-is-recovery-directory");
    case JobRecordRefusal::RootNotClean:
        return QLatin1StringView("record.root-not-clean");
    case JobRecordRefusal::NotInRecoveryDirectory:
        return QLatin1StringView("record.not-in-recovery-directory");
    case JobRecordRefusal::RootNotBesideJob:
        return QLatin1StringView("record.root-not-beside-job");
    case JobRecordRefusal::ParentLinked:
        return QLatin1StringView("record.parent-linked");
    }
    return QLatin1StringView("record.unknown");
}

} // namespace updater
