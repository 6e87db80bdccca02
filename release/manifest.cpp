#include "release/manifest.h"

#include "base/digest.h"
#include "base/failure.h"
#include "release/path_rules.h"
#include "release/release_identity.h"

#include <QHash>
#include <QJsonDocument>

#include <algorithm>

#include <optional>

namespace updater {

const QString kReleaseSignatureInvalid = QString::fromUtf8("发布签名无效。");
const QString kNotPlayerRelease = QString::fromUtf8("更新包不是兼容的玩家发布版。");
const QString kInvalidFileList = QString::fromUtf8("发布文件清单包含无效或重复路径。");
const QString kFileDirectoryConflict = QString::fromUtf8("发布文件与目录路径冲突。");

namespace {

// The member that holds the file list; no other component spells it.
constexpr QLatin1StringView kFileListMember{"runtime"};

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

bool ListedPathOrder::operator()(const QString &left, const QString &right) const {
    const qsizetype common = std::min(left.size(), right.size());
    for (qsizetype i = 0; i < common; ++i) {
        const char16_t a = left.at(i).unicode();
        const char16_t b = right.at(i).unicode();
        if (a == b) continue;
        // Surrogates (U+D800 to U+DFFF) stand for code points above every other unit: moved above
        // U+E000..U+FFFF, which move down to make room, the units compare as their code points do.
        const auto codePointRank = [](char16_t unit) {
            return unit >= 0xE000 ? char16_t(unit - 0x800) : unit >= 0xD800 ? char16_t(unit + 0x2000) : unit;
        };
        return codePointRank(a) < codePointRank(b);
    }
    return left.size() < right.size();
}

QList<ManifestFault> releaseManifestFaults(const ReleaseManifest &manifest, qsizetype limit) {
    QList<ManifestFault> faults;
    const auto found = [&](ManifestFault fault) {
        faults.append(std::move(fault));
        return limit > 0 && faults.size() >= limit;
    };
    const QJsonObject files = manifest.value(kFileListMember).toObject();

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

bool loadReleaseManifest(const TrustAnchor &anchor, ReleasePurpose release, const QByteArray &manifest,
                         const QByteArray &signature, VerifiedManifest &out, QString *message) {
    // Unsigned text is never parsed.
    if (!verifyReleaseSignature(anchor, release, manifest, signature))
        return fail(message, kReleaseSignatureInvalid);
    // A repeated key keeps its last value, as the JSON reader does.
    const ReleaseManifest object = QJsonDocument::fromJson(manifest).object();
    if (!checkReleaseManifest(object, message)) return false;
    VerifiedManifest verified;
    verified.bytes_ = manifest;
    verified.signature_ = signature;
    verified.sha256Hex_ = sha256Hex(manifest);
    verified.identity_ = readReleaseIdentity(object);
    verified.files_ = listedFiles(object);
    verified.object_ = object;
    out = std::move(verified);
    return true;
}

ManifestFileList listedFiles(const ReleaseManifest &manifest) {
    const QJsonObject list = manifest.value(kFileListMember).toObject();
    ManifestFileList files;
    for (auto entry = list.begin(); entry != list.end(); ++entry)
        files.emplace_hint(files.cend(), entry.key(), entry.value().toString().toLatin1());
    return files;
}

ReleaseManifest releaseManifestObject(const ReleaseIdentity &identity, const ManifestFileList &files) {
    ReleaseManifest manifest;
    manifest.insert(QLatin1StringView("format"), kReleaseFormat);
    manifest.insert(QLatin1StringView("edition"), kPlayerEdition);
    manifest.insert(QLatin1StringView("version"), identity.version);
    manifest.insert(QLatin1StringView("build"), identity.build);
    manifest.insert(QLatin1StringView("channel"), identity.channel);
    return withListedFiles(std::move(manifest), files);
}

ReleaseManifest withListedFiles(ReleaseManifest manifest, const ManifestFileList &files) {
    QJsonObject list;
    for (const auto &[path, digest] : files)
        list.insert(path, QString::fromLatin1(digest));
    manifest.insert(kFileListMember, list);
    return manifest;
}

} // namespace updater
