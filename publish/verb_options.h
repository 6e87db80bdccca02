#pragma once
// The options several verbs of the publisher's tool share, declared once: their specs, their groups (a
// struct and its fields, placed into a verb's options with within()) and the one reading of each into the
// value a verb works with, every problem naming the option.

#include "publish/signing.h"
#include "publish/verb_table.h"
#include "trust/offer.h"
#include "trust/trust_anchor.h"
#include "trust/update_source.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace updater {

inline const OptionSpec kKeyOption{"key", "private-key.pem", "the release key (PEM, unencrypted)"};
inline const OptionSpec kPublicKeyOption{
    "public-key", "public-key.b64",
    "a file with the 96 Base64 characters of the public key (instead of --key)"};
inline const OptionSpec kNextPublicKeyOption{
    "next-public-key", "public-key.b64",
    "for a key rotation: the key the next release will be signed with, which the tree's orvane-updater.exe "
    "must trust (without it: the signing key itself)"};
inline const OptionSpec kSourceOption{
    "source", "json", "a file holding the job record's \"source\" JSON (or that JSON itself)"};
inline constexpr const char *kJsonOptionName = "json";
inline const OptionSpec kJsonOption{kJsonOptionName, nullptr,
                                    "print one JSON object (\"ok\", \"problems\", results)"};
inline const OptionSpec kDaysOption{"days", "n", "days the offer is valid, 1 to 90", "30"};

// The signing key (--key).
[[nodiscard]] bool loadSigningKey(const QString &path, VerbReport &report, SigningKey &key);

// The trust anchor of a key the publisher holds: its public half, with no predecessor (the tool proves
// only what is signed now).
[[nodiscard]] TrustAnchor anchorOfSigningKey(const SigningKey &key);

// --key or --public-key: the key a verify verb's checks trust.
struct VerificationKeyOptions {
    std::optional<QString> key;
    std::optional<QString> publicKey;

    bool given() const { return key || publicKey; }
};
QList<OptionField<VerificationKeyOptions>> verificationKeyFields();

// The anchor the options choose: the public half of --key, or --public-key. With neither, a problem only
// when required.
[[nodiscard]] bool chooseTrustAnchor(const VerificationKeyOptions &options, VerbReport &report,
                                     TrustAnchor &anchor, bool required = true);

// The key that signs the release after this one: --next-public-key (a file of its 96 Base64 characters)
// for a rotation, else signingKey. Both as 96 Base64 characters.
[[nodiscard]] bool nextReleaseKey(const std::optional<QString> &nextPublicKey, VerbReport &report,
                                  const QByteArray &signingKey, QByteArray &next);

// The update source (--source), from a file or given as JSON text.
[[nodiscard]] bool loadSource(const QString &value, VerbReport &report, UpdateSource &source);

// A rollout share: a percent, and optionally the time it starts growing and the hours until it is whole.
struct RolloutOptions {
    std::optional<QString> percent;
    std::optional<QString> startsAt;
    std::optional<QString> fullAfterHours;
};

// The names and help of a verb's rollout options.
struct RolloutSpecs {
    OptionSpec percent;
    OptionSpec startsAt;
    OptionSpec fullAfterHours;
};
// As offer (and release) name them: a share the offer starts with, all installations when not given.
extern const RolloutSpecs kOfferRolloutSpecs;
QList<OptionField<RolloutOptions>> rolloutFields(const RolloutSpecs &specs);

// The share the options give, held to the rules clients apply, each problem naming its option. Not staged
// when none of them is given and required is false.
OfferRollout readRollout(const RolloutOptions &options, const RolloutSpecs &specs, bool required,
                         QList<ReleaseProblem> &problems);

// The options given, as the command-line arguments that give them (for a verb that runs another verb).
QStringList optionArguments(const OptionSpec &spec, const std::optional<QString> &value);
QStringList rolloutArguments(const RolloutOptions &rollout, const RolloutSpecs &specs);

// What an offer is signed with and for how long, and its share: read alike by every verb that signs one.
struct OfferTerms {
    SigningKey key;
    bool haveKey = false;
    int days = 0;
    OfferRollout rollout;
};

// --key, --days and the rollout options, each problem naming its option. The rollout is not staged when
// none of its options is given and rolloutRequired is false.
OfferTerms readOfferTerms(const QString &keyPath, const QString &days, const RolloutOptions &rollout,
                          const RolloutSpecs &specs, bool rolloutRequired, VerbReport &report);

} // namespace updater
