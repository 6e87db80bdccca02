#pragma once
// The publisher's release key: an ECDSA P-256 key pair whose public half is compiled into the helper
// (as the 96 Base64 characters of its 72-byte key blob, the build setting ORVANE_RELEASE_PUBLIC_KEY) and
// whose private half signs release manifests and update feeds. Signatures are made over the release
// prefix followed by the payload and handed out as raw r||s, the only form the helper accepts.
//
// Nothing in the helper uses this; it serves the publishing tool and the tests.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

struct evp_pkey_st;

namespace updater {

// Why a private key was refused or not saved.
extern const QString kKeyUnreadable; // the key file cannot be read
extern const QString kKeyNotPem;     // the text is no unencrypted PEM private key
extern const QString kKeyNotP256;    // the key is not a P-256 private key
extern const QString kKeyFileExists; // savePrivateKey never replaces a file

class SigningKey {
  public:
    SigningKey() = default;
    ~SigningKey();
    SigningKey(SigningKey &&other) noexcept;
    SigningKey &operator=(SigningKey &&other) noexcept;
    SigningKey(const SigningKey &) = delete;
    SigningKey &operator=(const SigningKey &) = delete;

    // A fresh random P-256 key pair; null only when the crypto library fails.
    static SigningKey generate();

    // Reads an unencrypted PEM private key (PKCS#8 or the traditional EC form). Only P-256 keys with
    // their private half are accepted.
    [[nodiscard]] static bool fromPem(const QByteArray &pem, SigningKey &key, QString *message = nullptr);
    [[nodiscard]] static bool load(const QString &path, SigningKey &key, QString *message = nullptr);

    bool isNull() const { return key_ == nullptr; }

    // The private key as unencrypted PKCS#8 PEM.
    QByteArray privateKeyPem() const;
    // The public key as the 72-byte "ECCPUBLICBLOB": "ECS1", 32 (little-endian), X and Y (big-endian).
    QByteArray publicKeyBlob() const;
    // The same blob in standard Base64 (96 characters): the value of ORVANE_RELEASE_PUBLIC_KEY.
    QByteArray publicKeyBase64() const;

    // The raw 64-byte r||s signature of the release prefix followed by payload; empty on failure.
    QByteArray sign(QByteArrayView payload) const;
    // The raw signature of exactly these bytes, without the release prefix. The helper never accepts
    // such a signature; tests use it to show that.
    QByteArray signWithoutPrefix(QByteArrayView text) const;

  private:
    QByteArray signParts(QByteArrayView first, QByteArrayView second) const;
    evp_pkey_st *key_ = nullptr;
};

// Writes the private key as PEM to a new file readable by its owner only. An existing file is never
// replaced: losing a release key cannot be undone.
[[nodiscard]] bool savePrivateKey(const SigningKey &key, const QString &path, QString *message = nullptr);

// Writes the public key as its 96 Base64 characters, without a line end, replacing the file atomically.
[[nodiscard]] bool savePublicKey(const SigningKey &key, const QString &path, QString *message = nullptr);

// Converts a DER ECDSA-Sig-Value (as made by other tools) into raw r||s; empty when the input is not a
// complete DER signature whose r and s fit 32 bytes each.
QByteArray rawSignatureFromDer(QByteArrayView der);

// Converts a raw r||s signature into DER; empty when the input is not 64 bytes.
QByteArray derSignatureFromRaw(QByteArrayView raw);

} // namespace updater
