// verifySignature against a second verifier built here from the rules: the signed text is the release
// prefix and the payload; the signature is raw r||s with r and s in 1..n-1 of P-256; the key is the test
// key read from its PEM file (not the embedded blob), and OpenSSL verifies the DER form of (r, s) over
// the whole text in one call. The input's last 64 bytes are the signature, the bytes before them the
// payload (a shorter input is all payload, with a signature that is too short).

#include "fuzz/fuzz_support.h"
#include "trust/signature.h"

#include <QFile>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace updater::fuzz {
namespace {

EVP_PKEY *pemKey() {
    static EVP_PKEY *const key = [] {
        QFile file(QStringLiteral(ORVANE_SOURCE_DIR "/tests/keys/test-only-release-key.pem"));
        if (!file.open(QIODevice::ReadOnly)) violated("the test key file cannot be read");
        const QByteArray pem = file.readAll();
        BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
        EVP_PKEY *loaded = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!loaded) violated("the test key file does not hold a key");
        return loaded;
    }();
    return key;
}

// The order n of the P-256 group.
const BIGNUM *groupOrder() {
    static BIGNUM *const order = [] {
        BIGNUM *n = nullptr;
        BN_hex2bn(&n, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
        return n;
    }();
    return order;
}

bool inOneToNMinusOne(const BIGNUM *value) {
    return !BN_is_zero(value) && BN_cmp(value, groupOrder()) < 0;
}

bool referenceVerify(const QByteArray &payload, const QByteArray &signature) {
    if (payload.isEmpty() || payload.size() > 4194304 || signature.size() != 64) return false;
    const auto *raw = reinterpret_cast<const unsigned char *>(signature.constData());
    BIGNUM *r = BN_bin2bn(raw, 32, nullptr);
    BIGNUM *s = BN_bin2bn(raw + 32, 32, nullptr);
    const bool ranged = r && s && inOneToNMinusOne(r) && inOneToNMinusOne(s);
    ECDSA_SIG *sig = ECDSA_SIG_new();
    if (!ranged || !sig || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return false;
    }
    unsigned char *der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    const QByteArray text = QByteArray("orvane-release-v1\n") + payload;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const bool verified =
        derLength > 0 && context &&
        EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, pemKey()) == 1 &&
        EVP_DigestVerify(context, der, size_t(derLength),
                         reinterpret_cast<const unsigned char *>(text.constData()), size_t(text.size())) == 1;
    EVP_MD_CTX_free(context);
    OPENSSL_free(der);
    return verified;
}

} // namespace
} // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace updater;
    using namespace updater::fuzz;
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype split = std::max<qsizetype>(0, input.size() - 64);
    const QByteArray payload = input.size() >= 64 ? input.first(split) : input;
    const QByteArray signature = input.size() >= 64 ? input.sliced(split) : QByteArray();
    const bool code = verifySignature(payload, signature);
    const bool reference = referenceVerify(payload, signature);
    if (code != reference)
        violated(code ? "verifySignature accepts what the reference verifier refuses"
                      : "verifySignature refuses what the reference verifier accepts",
                 QString::fromLatin1(input.toHex()));
    return 0;
}
