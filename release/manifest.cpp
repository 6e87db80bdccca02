#include "release/manifest.h"

#include "base/failure.h"
#include "release/path_rules.h"
#include "trust/signature.h"

#include <QHash>
#include <QJsonDocument>

#include <optional>

namespace updater {

const QString kReleaseSignatureInvalid = QString::fromUtf8("发布签名无效。");
const QString kNotPlayerRelease = QString::fromUtf8("更新包不是兼容的玩家发布版。");
const QString kInvalidFileList = QString::fromUtf8("发布文件清单包含无效或重复路径。");
const QString kFileDirectoryConflict = QString::fromUtf8("发布文件与目录路径冲突。");

namespace {

// 64 lower-case hexadecimal digits, as a computed digest reads. One line feed after them is let through,
// as the rule has always read ("^[0-9a-f]{64}$", whose end also matches before a final line feed); such a
// listing never equals a computed digest, so its file fails its check.
bool isDigestListing(const QString &text) {
    const qsizetype digits = text.endsWith(u'\n') ? text.size() - 1 : text.size();
    if (digits != 64) return false;
    // Without a branch per character: digits and letters come in no order a processor could predict, and
    // a manifest lists up to kMaxReleaseFiles of these.
    bool hex = true;
    for (qsizetype i = 0; i < digits; ++i) {
        const char16_t c = text.at(i).unicode();
        hex &= (char16_t(c - u'0') <= 9) | (char16_t(c - u'a') <= 5);
    }
    return hex;
}

} // namespace

QList<ManifestFault> releaseManifestFaults(const ReleaseManifest &manifest, qsizetype limit) {
    QList<ManifestFault> faults;
    const auto found = [&](ManifestFault fault) {
        faults.append(std::move(fault));
        return limit > 0 && faults.size() >= limit;
    };
    const QJsonObject files = manifest.value(QLatin1StringView("runtime")).toObject();

    // Comparisons are of JSON values: a member of another type never equals the string.
    if (manifest.value(QLatin1StringView("format")) != QJsonValue(kReleaseFormat) &&
        found({ManifestRule::WrongFormat, {}, {}}))
        return faults;
    if (manifest.value(QLatin1StringView("edition")) != QJsonValue(kPlayerEdition) &&
        found({ManifestRule::WrongEdition, {}, {}}))
        return faults;
    if ((files.size() < 2 || files.size() > kMaxReleaseFiles) && found({ManifestRule::FileCount, {}, {}}))
        return faults;
    for (const QLatin1StringView program : {kApplicationFileName, kUpdaterFileName})
        if (!files.contains(program) && found({ManifestRule::MissingProgram, program, {}})) return faults;

    // Every entry is judged before any conflict is looked for, so a bad entry is always the one reported.
    QHash<QString, QString> folded; // folded key to the key as stored
    folded.reserve(files.size());
    for (auto entry = files.begin(); entry != files.end(); ++entry) {
        const QString key = entry.key();
        QString foldedKey = key.toCaseFolded();
        std::optional<ManifestFault> fault;
        if (const PathFault pathFault = relativePathFault(key); pathFault != PathFault::None)
            fault = ManifestFault{ManifestRule::UnsafePath, key, {}, pathFault};
        else if (const auto earlier = folded.constFind(foldedKey); earlier != folded.cend())
            fault = ManifestFault{ManifestRule::CaseDuplicate, key, earlier.value()};
        else if (!isDigestListing(entry.value().toString()))
            fault = ManifestFault{ManifestRule::BadDigest, key, {}};
        else if (foldedKey == kReleaseManifestFileName || foldedKey == kReleaseSignatureFileName)
            fault = ManifestFault{ManifestRule::ManifestPairListed, key, {}};
        if (fault) {
            if (found(std::move(*fault))) return faults;
            continue;
        }
        folded.insert(std::move(foldedKey), key);
    }

    // A listed file may not also be a directory of another listed file.
    for (auto path = folded.cbegin(); path != folded.cend(); ++path) {
        for (qsizetype separator = path.key().indexOf(u'/'); separator >= 0;
             separator = path.key().indexOf(u'/', separator + 1)) {
            const auto directory = folded.constFind(path.key().left(separator));
            if (directory != folded.cend() &&
                found({ManifestRule::FileIsDirectory, directory.value(), path.value()}))
                return faults;
        }
    }
    return faults;
}

bool checkReleaseManifest(const ReleaseManifest &manifest, QString *message) {
    const QList<ManifestFault> faults = releaseManifestFaults(manifest, 1);
    if (faults.isEmpty()) return true;
    switch (faults.first().rule) {
    case ManifestRule::WrongFormat:
    case ManifestRule::WrongEdition:
    case ManifestRule::FileCount:
    case ManifestRule::MissingProgram:
        return fail(message, kNotPlayerRelease);
    case ManifestRule::FileIsDirectory:
        return fail(message, kFileDirectoryConflict);
    default:
        return fail(message, kInvalidFileList);
    }
}

bool loadReleaseManifest(const QByteArray &manifest, const QByteArray &signature, ReleaseManifest &out,
                         QString *message, ReleasePurpose release) {
    // Unsigned text is never parsed.
    if (!verifyReleaseSignature(embeddedTrustAnchor(), release, manifest, signature))
        return fail(message, kReleaseSignatureInvalid);
    // A repeated key keeps its last value, as the JSON reader does.
    out = QJsonDocument::fromJson(manifest).object();
    return checkReleaseManifest(out, message);
}

} // namespace updater
