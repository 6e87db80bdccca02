/*
 * Answers whether the feed offers a newer release than the installed one. The caller first loads
 * the installed manifest with readInstalledManifest and passes it to checkForUpdate, which
 * collects the envelope in memory, has it verified and compares the two releases. Both functions
 * work on local objects and assign the caller's output as their last step, so a refusal leaves it
 * unchanged.
 */
#include "client/update_check.h"

#include "base/failure.h"
#include "base/file_io.h"
#include "release/release_identity.h"

namespace updater {
namespace {

const QString kInstalledManifestInvalid = QStringLiteral("当前安装的版本信息无效，无法检查更新。");

} // namespace

bool readInstalledManifest(const QString &installRoot, ReleaseManifest &manifest, QString *message) {
    const QString prefix = installRoot + QLatin1Char('/');
    const QByteArray text = readFileLimited(prefix + kReleaseManifestFileName, kRecordSizeCap);
    const QByteArray signature = readFileLimited(prefix + kReleaseSignatureFileName, kRecordSizeCap);
    ReleaseManifest loaded;
    if (!loadReleaseManifest(text, signature, loaded)) return fail(message, kInstalledManifestInvalid);
    manifest = loaded;
    return true;
}

bool checkForUpdate(const UpdateSource &source, const ReleaseManifest &installed, const HttpsOptions &options,
                    UpdateCheck &result, QString *message) {
    // One byte beyond the cap is kept, so that an oversized feed meets verifyOffer's own refusal.
    QByteArray envelope;
    HttpsHooks hooks;
    hooks.onData = [&](QByteArrayView chunk) {
        // With 10 bytes of room below the cap, a 4096-byte chunk adds 11; the size then exceeds
        // the cap and the false below ends the transfer.
        envelope.append(
            chunk.first(std::min<qsizetype>(chunk.size(), kMaxEnvelopeSize + 1 - envelope.size())));
        return envelope.size() <= kMaxEnvelopeSize;
    };
    QString fetchMessage;
    // A fetch that the callback stopped also counts as failed, so its message is passed on only
    // while the envelope is within the cap.
    if (!fetchHttps(source.feedUrl, source.allowedHosts, options, 0, hooks, &fetchMessage) &&
        envelope.size() <= kMaxEnvelopeSize)
        return fail(message, fetchMessage);

    UpdateCheck checked;
    if (!verifyOffer(envelope, source.allowedHosts, checked.offer, message)) return false;
    checked.available = offerIsNewer(checked.offer, readReleaseIdentity(installed));
    result = checked;
    return true;
}

} // namespace updater
