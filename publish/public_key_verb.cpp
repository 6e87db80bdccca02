// public-key: the public half of a release key.
#include "publish/verbs.h"

#include "publish/signing.h"
#include "publish/verb_options.h"

namespace updater {

namespace {

struct PublicKeyOptions {
    QString key;
};

int publicKey(const PublicKeyOptions &options, VerbReport &report) {
    SigningKey key;
    if (!loadSigningKey(options.key, report, key)) return report.refuse();
    return report.done({}, QString::fromLatin1(key.publicKeyBase64()) + u'\n');
}

} // namespace

Verb publicKeyVerb() {
    return makeVerb<PublicKeyOptions>({"public-key", "", "Prints the 96 Base64 characters of the key's public half.",
                                       "orvane-publish public-key --key release-key.pem"},
                                      {option(kKeyOption, &PublicKeyOptions::key)}, {}, {"key"}, publicKey);
}

} // namespace updater
