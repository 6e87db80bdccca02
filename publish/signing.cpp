/*
 * Makes, loads, saves and uses P-256 keys through OpenSSL. A SigningKey owns one EVP_PKEY, set by
 * generate or by fromPem, which load also goes through. A null key makes the exports and
 * signatures come back empty, and the two save functions turn that into a message. Both ways of
 * signing meet in signParts, which has rawSignatureFromDer turn OpenSSL's DER into fixed-width
 * r||s.
 */
#include "publish/signing.h"

#include "base/failure.h"
#include "trust/signature.h"

#include <QFile>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <memory>

namespace updater {

const QString kKeyUnreadable = QStringLiteral("The private key file cannot be read.");
const QString kKeyNotPem = QStringLiteral("The text is not an unencrypted PEM private key.");
const QString kKeyNotP256 = QStringLiteral("The private key is not an ECDSA P-256 private key.");
const QString kKeyFileExists = QStringLiteral("The private key file exists already; it is never replaced.");

namespace {

const QString kKeyMissing = QStringLiteral("There is no key to save.");
const QString kKeyFileNotWritten = QStringLiteral("The key file cannot be written.");

// X, Y, r and s of P-256 each fit 32 bytes, so this one width serves both the key blob and the raw
// signature.
constexpr int kCoordinateSize = 32;
constexpr char kP256PublicMagic[4] = {'E', 'C', 'S', '1'}; // 0x31534345, little-endian

// This and the deleters below let unique_ptr free OpenSSL objects on every return path.
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
struct SigFree {
    void operator()(ECDSA_SIG *signature) const { ECDSA_SIG_free(signature); }
};
struct BnFree {
    void operator()(BIGNUM *number) const { BN_free(number); }
};

// Refuses encrypted keys instead of letting the library prompt on the terminal.
int noPassphrase(char *, int, int, void *) {
    return 0;
}

bool isP256PrivateKey(EVP_PKEY *key) {
    if (!EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1 ||
        OBJ_txt2nid(group) != NID_X9_62_prime256v1)
        return false;
    // A public key alone would pass the type and curve tests, so the secret number is fetched as
    // proof that the private half is there, then wiped at once.
    BIGNUM *secret = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &secret) != 1) return false;
    BN_clear_free(secret);
    return true;
}

// Pads with leading zeros: a 31-byte number becomes 00 and its 31 bytes. A number over 32 bytes
// fails, but out has grown by then, so callers must drop it on false.
bool appendPadded(QByteArray &out, const BIGNUM *number) {
    const qsizetype at = out.size();
    out.resize(at + kCoordinateSize);
    return BN_bn2binpad(number, reinterpret_cast<unsigned char *>(out.data() + at), kCoordinateSize) ==
           kCoordinateSize;
}

} // namespace

SigningKey::~SigningKey() {
    // EVP_PKEY_free accepts null, so default-made and moved-from keys need no test.
    EVP_PKEY_free(key_);
}

SigningKey::SigningKey(SigningKey &&other) noexcept : key_(other.key_) {
    // Both objects would otherwise free the same key.
    other.key_ = nullptr;
}

SigningKey &SigningKey::operator=(SigningKey &&other) noexcept {
    // Without this test, moving a key onto itself would free it and leave the object null.
    if (this != &other) {
        EVP_PKEY_free(key_);
        key_ = other.key_;
        other.key_ = nullptr;
    }
    return *this;
}

SigningKey SigningKey::generate() {
    SigningKey key;
    key.key_ = EVP_EC_gen("P-256");
    return key;
}

bool SigningKey::fromPem(const QByteArray &pem, SigningKey &key, QString *message) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    EVP_PKEY *parsed = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    if (!parsed) return fail(message, kKeyNotPem);
    // candidate owns the parsed key before the curve test, so a refused key is freed, and the
    // caller's key changes only on success.
    SigningKey candidate;
    candidate.key_ = parsed;
    if (!isP256PrivateKey(parsed)) return fail(message, kKeyNotP256);
    key = std::move(candidate);
    return true;
}

bool SigningKey::load(const QString &path, SigningKey &key, QString *message) {
    QFile file(path);
    // A PEM key is a few hundred bytes; a large file is not one.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 65536) return fail(message, kKeyUnreadable);
    const QByteArray pem = file.readAll();
    return fromPem(pem, key, message);
}

QByteArray SigningKey::privateKeyPem() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!key_ || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer, so the bytes are copied before the BIO is freed on
    // return.
    return QByteArray(data, static_cast<qsizetype>(length));
}

QByteArray SigningKey::publicKeyBlob() const {
    if (!key_) return {};
    BIGNUM *x = nullptr;
    BIGNUM *y = nullptr;
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    // The getters allocate x and y for the caller. One that fails leaves its pointer null, which
    // the test below turns into an empty blob.
    std::unique_ptr<BIGNUM, BnFree> ownX(x);
    std::unique_ptr<BIGNUM, BnFree> ownY(y);
    QByteArray blob(kP256PublicMagic, sizeof kP256PublicMagic);
    // The length field is 32 as four little-endian bytes, 20 00 00 00. The blob is thus 4 + 4 + 32
    // + 32 = 72 bytes, or 72 / 3 * 4 = 96 Base64 characters.
    blob.append(char(kCoordinateSize)).append(3, '\0');
    if (!x || !y || !appendPadded(blob, x) || !appendPadded(blob, y)) return {};
    return blob;
}

QByteArray SigningKey::publicKeyBase64() const {
    return publicKeyBlob().toBase64();
}

QByteArray SigningKey::sign(QByteArrayView payload) const {
    return signParts(kReleaseSignaturePrefix, payload);
}

QByteArray SigningKey::signWithoutPrefix(QByteArrayView text) const {
    return signParts({}, text);
}

// Feeds both parts into one digest, so the signature equals that of the joined bytes without
// building a copy; an empty first part adds nothing.
QByteArray SigningKey::signParts(QByteArrayView first, QByteArrayView second) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!key_ || !context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
        EVP_DigestSignUpdate(context.get(), first.data(), static_cast<std::size_t>(first.size())) != 1 ||
        EVP_DigestSignUpdate(context.get(), second.data(), static_cast<std::size_t>(second.size())) != 1)
        return {};
    // The call without a buffer gives only the largest possible size; the second call sets length
    // to the bytes really written.
    std::size_t length = 0;
    if (EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) return {};
    QByteArray der(static_cast<qsizetype>(length), '\0');
    if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char *>(der.data()), &length) != 1)
        return {};
    // DER length varies with r and s, and rawSignatureFromDer refuses trailing bytes, so the
    // unused end must go.
    der.truncate(static_cast<qsizetype>(length));
    return rawSignatureFromDer(der);
}

bool savePrivateKey(const SigningKey &key, const QString &path, QString *message) {
    const QByteArray pem = key.privateKeyPem();
    if (pem.isEmpty()) return fail(message, kKeyMissing);
    // Gives the common case its own message; NewOnly below still refuses a file that appears after
    // this test.
    if (QFile::exists(path)) return fail(message, kKeyFileExists);
    QFile file(path);
    // Created with owner-only permissions from the start, never readable by others for a moment.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return fail(message, kKeyFileNotWritten);
    // write may only fill a buffer, so flush brings out a full disk. The partial file is removed,
    // or a second try would be refused because the file exists.
    if (file.write(pem) != pem.size() || !file.flush()) {
        file.remove();
        return fail(message, kKeyFileNotWritten);
    }
    return true;
}

bool savePublicKey(const SigningKey &key, const QString &path, QString *message) {
    const QByteArray text = key.publicKeyBase64();
    if (text.isEmpty()) return fail(message, kKeyMissing);
    // QSaveFile writes to a temporary file that replaces path on commit, so a failure before that
    // leaves an old key file as it was.
    QSaveFile file(path);
    // The flush writes the buffer out while a failure can still cancel the save (the commit would not
    // notice).
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.flush() ||
        !file.commit())
        return fail(message, kKeyFileNotWritten);
    return true;
}

QByteArray rawSignatureFromDer(QByteArrayView der) {
    const auto *cursor = reinterpret_cast<const unsigned char *>(der.data());
    // d2i_ECDSA_SIG moves cursor past what it parsed, which is what the test for trailing bytes
    // relies on.
    std::unique_ptr<ECDSA_SIG, SigFree> signature(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    // Trailing bytes after the DER value mean it was not one signature.
    if (!signature || cursor != reinterpret_cast<const unsigned char *>(der.data() + der.size())) return {};
    // r and s still belong to signature and must not be freed here.
    const BIGNUM *r = ECDSA_SIG_get0_r(signature.get());
    const BIGNUM *s = ECDSA_SIG_get0_s(signature.get());
    QByteArray raw;
    // BN_num_bytes measures the number, not its encoding: a DER integer of 33 bytes whose first is
    // a 00 sign byte counts as 32 and passes.
    if (BN_num_bytes(r) > kCoordinateSize || BN_num_bytes(s) > kCoordinateSize || !appendPadded(raw, r) ||
        !appendPadded(raw, s))
        return {};
    return raw;
}

QByteArray derSignatureFromRaw(QByteArrayView raw) {
    // Must come first, since the two reads below take 64 bytes unconditionally.
    if (raw.size() != 2 * kCoordinateSize) return {};
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw.data());
    std::unique_ptr<ECDSA_SIG, SigFree> signature(ECDSA_SIG_new());
    BIGNUM *r = BN_bin2bn(bytes, kCoordinateSize, nullptr);
    BIGNUM *s = BN_bin2bn(bytes + kCoordinateSize, kCoordinateSize, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds, so on this path they are still ours
    // to free; BN_free accepts null.
    if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    // A null der makes i2d_ECDSA_SIG allocate the buffer, which is why it is released with
    // OPENSSL_free once copied.
    unsigned char *der = nullptr;
    const int length = i2d_ECDSA_SIG(signature.get(), &der);
    if (length <= 0) return {};
    QByteArray out(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    return out;
}

} // namespace updater
