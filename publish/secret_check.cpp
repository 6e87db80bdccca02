#include "publish/secret_check.h"

#include "trust/offer.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace updater {

const QString kPrivateKeyBlock = QStringLiteral(
    "holds a private key (a \"-----BEGIN ... PRIVATE KEY-----\" block); a release reaches every player, "
    "so keep keys out of the release directory");
const QString kSigningKeyBytes = QStringLiteral(
    "holds the bytes of the signing key (--key); a release reaches every player, so keep keys out of the "
    "release directory");
const QString kPublicKeyFile = QStringLiteral(
    "is a public-key file as keygen writes it: the key pair's folder was copied into the release; keep "
    "keys out of the release directory");

namespace {

constexpr qint64 kReadBlock = 1 << 20;
constexpr QByteArrayView kPemBegin{"-----BEGIN "};
constexpr QByteArrayView kPemDashes{"-----"};
constexpr QByteArrayView kPrivateKeyLabel{"PRIVATE KEY"};
constexpr qsizetype kLongestPemLabel = 64;
constexpr qsizetype kPublicKeyFileLength = 96;
constexpr qsizetype kPublicKeyBlobLength = 72;

// Whether a PEM private-key header lies in window; moreFollows tells whether a header at its end may go on
// in the file's next block (which then sees it again). A header is a line of its own: what ends it is the
// end of a line, so that programs holding the header's pieces as string constants (a PEM parser's
// "-----BEGIN " beside "PRIVATE KEY-----") are not taken for a key.
bool hasPrivateKeyBlock(const QByteArray &window, bool moreFollows) {
    constexpr qsizetype kLookahead = kLongestPemLabel + kPemDashes.size() + 1;
    for (qsizetype at = window.indexOf(kPemBegin); at >= 0; at = window.indexOf(kPemBegin, at + 1)) {
        const QByteArray rest = window.mid(at + kPemBegin.size(), kLookahead);
        const qsizetype close = rest.indexOf(kPemDashes);
        if (close < 0 || close + kPemDashes.size() == rest.size()) {
            if (moreFollows && rest.size() < kLookahead) return false; // next block
            continue;
        }
        const char after = rest.at(close + kPemDashes.size());
        if (rest.left(close).endsWith(kPrivateKeyLabel) && (after == '\n' || after == '\r')) return true;
    }
    return false;
}

bool isPublicKeyFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kPublicKeyFileLength + 2) return false;
    const QByteArray text = file.readAll().trimmed();
    return text.size() == kPublicKeyFileLength && decodeStrictBase64(text).size() == kPublicKeyBlobLength &&
           decodeStrictBase64(text).startsWith("ECS1");
}

// The rule the file's content breaks, or an empty string.
QString secretIn(const QString &path, const QList<QByteArray> &keyBytes) {
    if (isPublicKeyFile(path)) return kPublicKeyFile;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    qsizetype overlap = kPemBegin.size() + kLongestPemLabel + kPemDashes.size() + 1;
    for (const QByteArray &bytes : keyBytes) overlap = std::max(overlap, bytes.size());
    QByteArray window;
    for (;;) {
        const QByteArray block = file.read(kReadBlock);
        const bool moreFollows = !block.isEmpty();
        window += block;
        for (const QByteArray &bytes : keyBytes)
            if (!bytes.isEmpty() && window.contains(bytes)) return kSigningKeyBytes;
        if (hasPrivateKeyBlock(window, moreFollows)) return kPrivateKeyBlock;
        if (!moreFollows) return {};
        window = window.right(std::min<qsizetype>(window.size(), overlap));
    }
}

} // namespace

QList<ReleaseProblem> secretProblems(const QString &directory, const QStringList &files,
                                     const QByteArray &signingKeyFile, const QByteArray &signingKeyDer) {
    const QDir root(directory);
    QList<ReleaseProblem> problems;
    for (const QString &file : files) {
        const QString rule = secretIn(root.filePath(file), {signingKeyFile, signingKeyDer});
        if (!rule.isEmpty()) problems.append({file, rule});
    }
    return problems;
}

} // namespace updater
