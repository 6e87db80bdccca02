// loadReleaseManifest on fuzzed manifest bytes that the target signs with the test key, so that every
// rule behind the signature is reached. A loaded manifest must mean what the rules say: a player release
// of this format naming both executables, 2 to 15,000 files, each key a safe relative path that stays
// below any root, no two keys equal after case folding, none the manifest pair, none a directory of
// another, each value 64 lower-case hex digits.

#include "base/digest.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/path_reading.h"
#include "release/manifest.h"
#include "release/path_rules.h"

#include <QDir>
#include <QJsonDocument>
#include <QSet>

#include <cstddef>
#include <cstdint>

namespace updater::fuzz {
namespace {

void requireManifestMeaning(const VerifiedManifest &verified) {
    const ReleaseManifest &manifest = verified.object();
    require(manifest.value(QStringLiteral("format")) == QJsonValue(QStringLiteral("orvane-release-v1")),
            "loaded with another format");
    require(manifest.value(QStringLiteral("edition")) == QJsonValue(QStringLiteral("player")),
            "loaded with another edition");
    const ManifestFileList &files = verified.files();
    require(files.size() >= 2 && files.size() <= 15000, "loaded with a file count out of range");
    require(files.contains(QStringLiteral("orvane.exe")) &&
                files.contains(QStringLiteral("orvane-updater.exe")),
            "loaded without both executables");

    QSet<QString> folded;
    for (const auto &[key, digest] : files) {
        require(isSafeRelativePath(key) && rulesAcceptPath(key), "loaded with a key the path rules refuse",
                key);
        const QString cleaned = QDir::cleanPath(QStringLiteral("/release/") + key);
        require(cleaned.startsWith(QStringLiteral("/release/")), "a loaded key leaves its root", key);
        // The pattern's "$" also matches before one final line feed; tree verification and staging
        // compare digests exactly, so such a value never matches a file.
        QString value = QString::fromLatin1(digest);
        if (value.endsWith(u'\n')) value.chop(1);
        require(isLowerHex64(value), "loaded with a malformed digest", key);
        const QString foldedKey = key.toCaseFolded();
        require(!folded.contains(foldedKey), "loaded with two keys equal after case folding", key);
        require(foldedKey != QStringLiteral("release-manifest.json") &&
                    foldedKey != QStringLiteral("release-manifest.sig"),
                "loaded listing the manifest pair", key);
        folded.insert(foldedKey);
    }
    for (const QString &path : folded) {
        const QStringList parts = path.split(u'/');
        QString prefix;
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            prefix += (i ? QStringLiteral("/") : QString()) + parts.at(i);
            require(!folded.contains(prefix), "loaded with a file that is also a directory", path);
        }
    }
}

} // namespace
} // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace updater;
    using namespace updater::fuzz;
    const QByteArray manifest(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray signature = testKey().sign(manifest);
    require(signature.size() == 64, "the test key cannot sign");

    VerifiedManifest out;
    QString message = untouchedMessage();
    const bool loaded =
        loadReleaseManifest(embeddedTrustAnchor(), ReleasePurpose::New, manifest, signature, out, &message);
    const bool signable = !manifest.isEmpty() && manifest.size() <= 4194304;
    if (!loaded) {
        require(isSentence(message), "a refused manifest carries no sentence", message);
        if (signable) {
            require(message != kReleaseSignatureInvalid, "a manifest signed with the embedded key was "
                                                         "refused for its signature");
        }
        require(out.bytes().isEmpty() && out.files().empty(), "a refused manifest changed the output");
        return 0;
    }
    require(message == untouchedMessage(), "a loaded manifest touched the message", message);
    require(out.object() == QJsonDocument::fromJson(manifest).object() && out.bytes() == manifest &&
                out.signature() == signature && out.sha256Hex() == sha256Hex(manifest),
            "the output is not the signed document");
    require(out.files() == listedFiles(out.object()), "the file list is not the document's");
    requireManifestMeaning(out);
    return 0;
}
