// stageDelta on fuzzed delta bytes against one fixed installed release (fuzz/delta_base.h), with the
// offers computed from those bytes: the delta's size and SHA-256, the installed manifest's digest as its
// "from", the sum of the unpacked sizes its entries declare and of the installed files it keeps, and the
// digest, version and build of the manifest it carries (unpacked against the installed manifest, as its
// patch). The seeds are deltas the publisher wrote from that release, so mutations behind the manifest
// reach the take, patch, full and diff entries, the diff's instructions, the zstd decoder and the modelled
// difference's decoder.
//
// Checked on every run: the installed release is never changed; a refusal carries a rule and a sentence
// and leaves no staging directory; a success leaves the message alone and a staged tree that tree
// verification accepts, holding the manifest pair the delta carries.

#include "base/digest.h"
#include "fuzz/byte_cursor.h"
#include "fuzz/delta_base.h"
#include "fuzz/fuzz_support.h"
#include "package/delta_format.h"
#include "package/delta_offer.h"
#include "package/delta_reader.h"
#include "package/delta_staging.h"
#include "release/manifest.h"
#include "release/release_identity.h"
#include "release/tree_verification.h"
#include "trust/offer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cstddef>
#include <cstdint>

namespace updater::fuzz {
namespace {

struct Offers {
    UpdateOffer offer;
    DeltaOffer delta;
    QByteArray manifest;
    QByteArray signature;
};

Offers offersFor(const QByteArray &bytes, const QByteArray &installedManifest) {
    Offers offers;
    offers.delta.fromManifestSha256 = sha256Hex(installedManifest);
    offers.delta.sizeBytes = bytes.size();
    offers.delta.sha256 = sha256Hex(bytes);
    ByteCursor cursor{bytes, kDeltaMagic.size() + kDeltaFromDigestLength};
    const qint64 manifestLength = cursor.integer(4);
    const QByteArray packed = cursor.take(cursor.integer(4));
    if (manifestLength > 0 && manifestLength <= kMaxManifestLength)
        offers.manifest = unpackDeltaManifest(packed, qint32(manifestLength), installedManifest);
    offers.signature = cursor.take(kPackageSignatureLength);
    offers.offer.manifestSha256 = sha256Hex(offers.manifest);
    const ReleaseIdentity identity = readReleaseIdentity(QJsonDocument::fromJson(offers.manifest).object());
    offers.offer.version = identity.version;
    offers.offer.build = identity.build;
    QSet<QByteArray> withEntry;
    for (int entry = 0; entry < 20000 && !cursor.pastEnd && cursor.at < bytes.size(); ++entry) {
        withEntry.insert(cursor.take(cursor.integer(2)));
        const qint64 kind = cursor.integer(1);
        const qint64 expanded = cursor.integer(8);
        if (cursor.pastEnd || expanded < 0 || expanded > kMaxEntryExpandedSize) break;
        offers.delta.expandedBytes += expanded;
        if (kind == qint64(DeltaEntryKind::Take)) {
            cursor.take(kTakeDigestLength);
        } else if (kind == qint64(DeltaEntryKind::Diff)) {
            cursor.take(cursor.integer(2));
            cursor.integer(1); // the difference's coding
            const qint64 control = cursor.integer(8);
            const qint64 difference = cursor.integer(8);
            const qint64 extra = cursor.integer(8);
            for (const qint64 size : {control, difference, extra})
                cursor.take(size);
        } else {
            if (kind == qint64(DeltaEntryKind::Patch)) cursor.take(cursor.integer(2));
            cursor.take(cursor.integer(8));
        }
    }
    // Files with no entry are the installed ones at their paths.
    const ManifestFileList list = listedFiles(QJsonDocument::fromJson(offers.manifest).object());
    const QMap<QString, QByteArray> installedFiles = deltaBaseFiles();
    for (const auto &[path, digest] : list)
        if (!withEntry.contains(path.toUtf8()))
            offers.delta.expandedBytes += installedFiles.value(path).size();
    offers.offer.expandedBytes = offers.delta.expandedBytes;
    offers.offer.sizeBytes = bytes.size();
    return offers;
}

struct Installed {
    QString root;
    QByteArray manifest; // its "release-manifest.json"
    QMap<QString, QByteArray> snapshot;
};

const Installed &installed() {
    static const Installed release = [] {
        Installed made;
        made.root = scratchDirectory() + QStringLiteral("/installed");
        writeDeltaBase(made.root);
        QFile manifest(made.root + u'/' + kReleaseManifestFileName);
        if (!manifest.open(QIODevice::ReadOnly)) violated("the installed manifest cannot be read");
        made.manifest = manifest.readAll();
        made.snapshot = treeSnapshot(made.root);
        return made;
    }();
    return release;
}

} // namespace
} // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace updater;
    using namespace updater::fuzz;
    const Installed &base = installed();
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString work = scratchDirectory() + QStringLiteral("/stage");
    QDir().mkpath(work);
    emptyDirectory(work);
    const QString deltaPath = work + QStringLiteral("/delta.bin");
    {
        QFile file(deltaPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            violated("the delta cannot be written");
    }
    const QString staging = work + QStringLiteral("/ready");
    const Offers offers = offersFor(bytes, base.manifest);

    QString message = untouchedMessage();
    StagingRefusal refusal = StagingRefusal::None;
    const bool staged = stageDelta(embeddedTrustAnchor(), deltaPath, base.root, staging, offers.offer,
                                   offers.delta, &refusal, &message);

    require(treeSnapshot(base.root) == base.snapshot, "staging a delta changed the installed release");
    if (!staged) {
        require(refusal != StagingRefusal::None, "a refused delta names no rule");
        require(isSentence(message), "a refused delta carries no sentence", message);
        require(!QFileInfo::exists(staging) && !QFileInfo(staging).isSymLink(),
                "a refused delta left its staging directory");
        return 0;
    }
    require(refusal == StagingRefusal::None, "a staged delta names a rule");
    require(message == untouchedMessage(), "a staged delta touched the message", message);
    VerifiedManifest verified;
    QString treeMessage;
    require(verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, staging, verified, &treeMessage),
            "tree verification refuses a staged tree", treeMessage);
    const QMap<QString, QByteArray> stagedTree = treeSnapshot(staging);
    require(stagedTree.value(kReleaseManifestFileName) == offers.manifest &&
                stagedTree.value(kReleaseSignatureFileName) == offers.signature,
            "the staged manifest pair is not the delta's");
    return 0;
}
