// stagePackage on packages built from fuzzed entries (fuzz/package_script.h): the target lists the
// entries in a release manifest, signs it with the test key the publisher's way, packs the entries
// (or lies about them, as the script says) and states the offer from the bytes it made. Signature and
// manifest digest hold unless the script asks otherwise, so inflate, the entry limits, the path rules
// and the checks against the list are reached on every run.

#include "base/digest.h"
#include "base/release_channel.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/package_script.h"
#include "fuzz/staging_checks.h"
#include "package/package_format.h"
#include "publish/manifest_builder.h"
#include "trust/offer.h"

#include <QJsonObject>
#include <QtEndian>

#include <cstddef>
#include <cstdint>

namespace updater::fuzz {
namespace {

struct Entry {
    std::uint8_t mode = 0;
    QString path;
    QByteArray content;
};

// Callers name Integer explicitly because its size is the width of the field: qint32 writes 4
// bytes and qint64 writes 8, whatever type the argument had.
template <typename Integer> void appendBigEndian(QByteArray &out, Integer value) {
    char bytes[sizeof(Integer)];
    qToBigEndian(value, bytes);
    out.append(bytes, sizeof bytes);
}

QList<Entry> entriesOf(const PackageScript &script) {
    QList<Entry> entries;
    if (!(script.flags & ScriptFlag::NoExecutables)) {
        entries.append({0, QStringLiteral("orvane.exe"), QByteArray("MZ application")});
        entries.append({0, QStringLiteral("orvane-updater.exe"), QByteArray("MZ helper")});
    }
    // Bytes that are not valid UTF-8 become U+FFFD here, so the manifest and the package both
    // carry the converted path, not the script's raw bytes. A repeat of 0 gives the content once,
    // 255 gives it 256 times.
    for (const ScriptEntry &step : script.entries)
        entries.append({step.mode, QString::fromUtf8(step.path), step.content.repeated(1 + step.repeat)});
    return entries;
}

} // namespace
} // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace updater;
    using namespace updater::fuzz;
    const PackageScript script = readScript(data, size);
    const QList<Entry> entries = entriesOf(script);

    ManifestFileList list;
    for (const Entry &entry : entries) {
        // An entry with both PackageOnly and ManifestOnly set appears in neither the list nor the
        // package.
        if (entry.mode & EntryMode::PackageOnly) continue;
        // Only the listed digest covers the extra byte; the package still gets the content
        // unchanged.
        const QByteArray listed = entry.mode & EntryMode::WrongDigest ? entry.content + 'x' : entry.content;
        // When a path occurs twice, the list keeps the digest of the last entry, while the package
        // loop below still packs both.
        list.insert_or_assign(entry.path, sha256Hex(listed));
    }
    const ReleaseIdentity identity{script.flags & ScriptFlag::OtherVersion ? QStringLiteral("1.4.3")
                                                                           : QStringLiteral("1.4.2"),
                                   1402, QString(releaseChannel)};
    const ReleaseManifest manifest = releaseManifestObject(identity, list);
    const QByteArray manifestText = releaseManifestText(manifest);
    const QByteArray signature = testKey().sign(manifestText);
    require(signature.size() == kPackageSignatureLength, "the test key cannot sign");

    QByteArray package(kPackageMagic.data(), kPackageMagic.size());
    appendBigEndian<qint32>(package, qint32(manifestText.size()));
    package += manifestText;
    package += signature;
    qint64 expandedTotal = 0;
    const int level = script.flags & ScriptFlag::Uncompressed ? 0 : -1;
    for (const Entry &entry : entries) {
        if (entry.mode & EntryMode::ManifestOnly) continue;
        const QByteArray path =
            (entry.mode & EntryMode::UpperCasePath ? entry.path.toUpper() : entry.path).toUtf8();
        // qCompress puts a 4-byte big-endian length before the zlib stream, and that prefix counts
        // towards the stored size. Level -1 is zlib's default.
        const QByteArray stored =
            entry.mode & EntryMode::RawStored ? entry.content : qCompress(entry.content, level);
        // The stated size comes from the content even for RawStored, where the stored bytes were
        // never compressed.
        const qint64 expanded = entry.content.size() + (entry.mode & EntryMode::ExpandedLies ? 1 : 0);
        const qint64 storedSize = stored.size() + (entry.mode & EntryMode::StoredLies ? 1 : 0);
        for (int copy = 0; copy < (entry.mode & EntryMode::Twice ? 2 : 1); ++copy) {
            appendBigEndian<qint16>(package, qint16(path.size()));
            package += path;
            appendBigEndian<qint64>(package, storedSize);
            appendBigEndian<qint64>(package, expanded);
            package += stored;
            // The total adds what each packed copy states, lies included, so the offer agrees with
            // the entries until a flag below shifts it: 10 bytes of content with ExpandedLies and
            // Twice add 22.
            expandedTotal += expanded;
        }
    }
    if (script.flags & ScriptFlag::TrailingByte) package += '\0';
    // With both flags set the two shifts cancel and the total is exact again.
    if (script.flags & ScriptFlag::ExpandedOver) ++expandedTotal;
    if (script.flags & ScriptFlag::ExpandedUnder) --expandedTotal;

    UpdateOffer offer;
    offer.version = QStringLiteral("1.4.2");
    offer.build = 1402;
    // Size and digest are taken after the stray byte is appended, so TrailingByte does not make
    // the offer disagree with the package bytes.
    offer.sizeBytes = package.size();
    offer.sha256 = sha256Hex(package);
    offer.expandedBytes = expandedTotal;
    offer.manifestSha256 = sha256Hex(manifestText);
    stageAndCheck(package, offer);
    return 0;
}
