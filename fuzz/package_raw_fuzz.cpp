// stagePackage on fuzzed package bytes, with an offer computed from those bytes: their size and SHA-256,
// the digest, version and build of the manifest they carry, and the sum of the unpacked sizes their
// entries declare. The seeds are packages the publisher wrote from release trees signed with the test
// key, so mutations behind the manifest reach the entry limits, inflate and the path rules.

#include "base/digest.h"
#include "fuzz/byte_cursor.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/staging_checks.h"
#include "package/package_format.h"
#include "release/release_identity.h"
#include "trust/offer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

namespace updater::fuzz {
namespace {

UpdateOffer offerFor(const QByteArray &package) {
    UpdateOffer offer;
    offer.sizeBytes = package.size();
    offer.sha256 = sha256Hex(package);
    ByteCursor cursor{package, kPackageMagic.size()};
    const qint64 manifestLength = cursor.integer(4);
    if (manifestLength < 0 || manifestLength > package.size()) return offer;
    const QByteArray manifest = package.mid(qsizetype(cursor.at), qsizetype(manifestLength));
    offer.manifestSha256 = sha256Hex(manifest);
    const ReleaseIdentity identity = readReleaseIdentity(QJsonDocument::fromJson(manifest).object());
    offer.version = identity.version;
    offer.build = identity.build;

    cursor.at += manifestLength + kPackageSignatureLength;
    for (int entry = 0; entry < 20000 && !cursor.pastEnd && cursor.at < package.size(); ++entry) {
        const qint64 pathLength = cursor.integer(2);
        if (pathLength < 0) break;
        cursor.at += pathLength;
        const qint64 stored = cursor.integer(8);
        const qint64 expanded = cursor.integer(8);
        if (cursor.pastEnd || stored < 0 || stored > package.size() || expanded < 0 ||
            expanded > kMaxEntryExpandedSize)
            break;
        offer.expandedBytes += expanded;
        cursor.at += stored;
    }
    return offer;
}

} // namespace
} // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace updater::fuzz;
    const QByteArray package(reinterpret_cast<const char *>(data), qsizetype(size));
    stageAndCheck(package, offerFor(package));
    return 0;
}
