#include "release/manifest.h"

#include "base/failure.h"
#include "release/path_rules.h"
#include "trust/signature.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

namespace updater {

namespace {

const QString kSignatureInvalid = QString::fromUtf8("发布签名无效。");
const QString kNotPlayerRelease = QString::fromUtf8("更新包不是兼容的玩家发布版。");
const QString kInvalidFileList = QString::fromUtf8("发布文件清单包含无效或重复路径。");
const QString kFileDirectoryConflict = QString::fromUtf8("发布文件与目录路径冲突。");

const QRegularExpression &fileDigestPattern() {
    static const QRegularExpression pattern = [] {
        QRegularExpression expression(QStringLiteral("^[0-9a-f]{64}$"));
        expression.optimize();
        return expression;
    }();
    return pattern;
}

} // namespace

bool checkReleaseManifest(const ReleaseManifest &manifest, QString *message) {
    const QJsonObject files = manifest.value(QLatin1StringView("runtime")).toObject();

    // Comparisons are of JSON values: a member of another type never equals the string.
    if (manifest.value(QLatin1StringView("format")) != QJsonValue(kReleaseFormat))
        return fail(message, kNotPlayerRelease);
    if (manifest.value(QLatin1StringView("edition")) != QJsonValue(kPlayerEdition))
        return fail(message, kNotPlayerRelease);
    if (files.size() < 2 || files.size() > kMaxReleaseFiles) return fail(message, kNotPlayerRelease);
    if (!files.contains(QLatin1StringView("orvane.exe")) ||
        !files.contains(QLatin1StringView("orvane-updater.exe")))
        return fail(message, kNotPlayerRelease);

    // Every entry is judged before any conflict is looked for, so a bad entry is always the one reported.
    QSet<QString> folded;
    folded.reserve(files.size());
    for (auto entry = files.begin(); entry != files.end(); ++entry) {
        const QString key = entry.key();
        QString foldedKey = key.toCaseFolded();
        if (!isSafeRelativePath(key) || folded.contains(foldedKey)) return fail(message, kInvalidFileList);
        if (!fileDigestPattern().match(entry.value().toString()).hasMatch())
            return fail(message, kInvalidFileList);
        if (foldedKey == kReleaseManifestFileName || foldedKey == kReleaseSignatureFileName)
            return fail(message, kInvalidFileList);
        folded.insert(std::move(foldedKey));
    }

    // A listed file may not also be a directory of another listed file.
    for (const QString &path : folded) {
        for (qsizetype separator = path.indexOf(u'/'); separator >= 0;
             separator = path.indexOf(u'/', separator + 1)) {
            if (folded.contains(path.left(separator))) return fail(message, kFileDirectoryConflict);
        }
    }
    return true;
}

bool loadReleaseManifest(const QByteArray &manifest, const QByteArray &signature, ReleaseManifest &out,
                         QString *message) {
    // Unsigned text is never parsed.
    if (!verifySignature(manifest, signature)) return fail(message, kSignatureInvalid);
    // A repeated key keeps its last value, as the JSON reader does.
    out = QJsonDocument::fromJson(manifest).object();
    return checkReleaseManifest(out, message);
}

} // namespace updater
