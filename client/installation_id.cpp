/*
 * Decides whether this installation may take an offer. A share of none or all is settled at once;
 * for one in between, the kept id is hashed with the manifest digest into a bucket, which is
 * compared with the share. The id file is the one state that lasts between runs: a well-formed id
 * is reused, anything else is replaced by a fresh draw.
 */
#include "client/installation_id.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"

#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <array>

namespace updater {
namespace {

const QString kNoInstallationId = QStringLiteral("无法保存本机的更新标识。");

constexpr qsizetype kIdBytes = 16;

bool isIdText(const QByteArray &text) {
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{32}\\z"));
    return pattern.match(QString::fromLatin1(text)).hasMatch();
}

QByteArray readId(const QString &path) {
    // The saved text is 33 bytes; trimming drops the final newline, which the pattern would
    // refuse.
    const QByteArray text = readFileLimited(path, 64).trimmed();
    return isIdText(text) ? text : QByteArray();
}

} // namespace

QString installationIdPath(const Installation &installation) {
    return updatesDirectory(installation) + QLatin1Char('/') + kInstallationIdFileName;
}

bool readOrCreateInstallationId(const Installation &installation, QByteArray &id, QString *message) {
    const QString path = installationIdPath(installation);
    if (const QByteArray saved = readId(path); !saved.isEmpty()) {
        id = saved;
        return true;
    }
    // QRandomGenerator::system() draws from the operating system's cryptographic source.
    std::array<quint32, kIdBytes / 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray fresh = QByteArray(reinterpret_cast<const char *>(words.data()), kIdBytes).toHex();
    if (!QDir().mkpath(updatesDirectory(installation))) return fail(message, kNoInstallationId);
    QString reason;
    if (!saveFileAtomically(path, fresh + '\n', &reason)) return fail(message, reason);
    // Another process may have replaced the file since the save, so what it holds now counts, not
    // fresh.
    const QByteArray kept = readId(path);
    if (kept.isEmpty()) return fail(message, kNoInstallationId);
    id = kept;
    return true;
}

int rolloutBucket(const QByteArray &installationId, const QByteArray &manifestSha256) {
    const QByteArray digest = sha256(installationId + ':' + manifestSha256);
    // The quint8 cast below stops a byte such as 0xF0 from being sign-extended, which would set
    // every higher bit of value.
    quint64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | quint8(digest.at(i));
    // 2^64 is no multiple of the scale, but the bias is below 10^-15 per bucket.
    return int(value % quint64(kRolloutScale));
}

RolloutJudgement judgeRollout(const Installation &installation, const UpdateOffer &offer,
                              const QDateTime &now) {
    RolloutJudgement judgement;
    judgement.share = rolloutShareAt(offer.rollout, now);
    if (judgement.share >= kRolloutScale) return judgement;
    if (judgement.share <= 0) {
        judgement.withheld = true;
        return judgement;
    }
    QByteArray id;
    // On failure the bucket stays -1 and the reason is dropped, as no message is passed.
    if (!readOrCreateInstallationId(installation, id)) {
        judgement.withheld = true;
        return judgement;
    }
    judgement.bucket = rolloutBucket(id, offer.manifestSha256);
    // A share of 3000 admits buckets 0 to 2999; raising it to 3100 adds 3000 to 3099 and removes
    // none.
    judgement.withheld = judgement.bucket >= judgement.share;
    return judgement;
}

} // namespace updater
