/*
 * Reads the texts of options that several verbs share into keys, trust anchors, an update source
 * and offer terms. The readers print nothing and do not end the verb: each failure becomes a
 * problem that names the option, and the verb refuses with what has gathered. Those that return
 * bool stop at the first failure, and their output counts only after true. readRollout and
 * readOfferTerms return a value even after recording problems, so a caller must look at the
 * problem list before using it. optionArguments and rolloutArguments go the other way, from option
 * texts back to a command line.
 */
#include "publish/verb_options.h"

#include "base/file_io.h"
#include "publish/publish_tool.h"
#include "publish/refusal_rules.h"

#include <QDateTime>

namespace updater {

// %1 takes kMaxOfferLifetimeDays, the same limit offerDays tests, so message and check move
// together.
const QString kBadDays = QStringLiteral("must be a whole number from 1 to %1");

// The entries follow the member order of RolloutSpecs: percent, startsAt, fullAfterHours. The
// extern declaration in the header is what makes this const visible to other source files.
const RolloutSpecs kOfferRolloutSpecs{
    {"rollout-percent", "p",
     "let only this share of installations (0 to 100) take the offer; all when not given"},
    {"rollout-starts-at", "time", "from this ISO 8601 time the share grows linearly to 100 %"},
    {"rollout-full-after-hours", "n",
     "hours after --rollout-starts-at at which every installation may take it"},
};

namespace {

const QString kBadPublicKey = QStringLiteral("is not the 96 Base64 characters of a 72-byte public key blob");
const QString kNoVerificationKey =
    QStringLiteral("give --key <private-key.pem> or --public-key <public-key.b64>");
const QString kSourceUnreadable =
    QStringLiteral("cannot be read (a file with the job record's \"source\" JSON, "
                   "or that JSON itself)");
const QString kSourceRefused = QStringLiteral("clients refuse this update source: %1");
const QString kBadPercent = QStringLiteral("must be a whole number from 0 to 100");
const QString kBadRolloutStart = QStringLiteral("must be an ISO 8601 date-time such as 2027-01-04T09:00:00Z");
const QString kBadRolloutHours = QStringLiteral("must be a whole number of hours from 1 to %1");
const QString kRolloutPairing = QStringLiteral("give both --%1 and --%2, or neither");
const QString kRolloutWithoutPercent = QStringLiteral("needs --%1");

// Base64 writes 3 bytes as 4 characters, so 72 bytes give 72 / 3 * 4 = 96 characters with no
// padding. The two lengths must change together.
constexpr qsizetype kPublicKeyBase64Length = 96;
constexpr qsizetype kPublicKeyBlobLength = 72;
// Well above the 96 characters, which leaves room for whitespace around them.
constexpr qint64 kPublicKeyFileCap = 4096;

QString optionName(const OptionSpec &spec) {
    return QStringLiteral("--") + QLatin1StringView(spec.name);
}

// A public key given as a file of its 96 Base64 characters.
bool readPublicKeyFile(const QString &path, const OptionSpec &spec, VerbReport &report, QByteArray &base64) {
    // Trimming lets a file end in a line break. The text is stored before it is checked, so base64
    // holds the rejected text when this returns false.
    base64 = readFileLimited(path, kPublicKeyFileCap).trimmed();
    // The length alone is not enough: 96 characters that end in "==" stand for only 70 bytes, and
    // the decoded size rules them out.
    if (base64.size() == kPublicKeyBase64Length && decodeStrictBase64(base64).size() == kPublicKeyBlobLength)
        return true;
    report.problem(optionName(spec), kBadPublicKey);
    return false;
}

} // namespace

// The loader's own message becomes the rule, shown under --key.
bool loadSigningKey(const QString &path, VerbReport &report, SigningKey &key) {
    QString message;
    if (SigningKey::load(path, key, &message)) return true;
    report.problem(optionName(kKeyOption), message);
    return false;
}

TrustAnchor anchorOfSigningKey(const SigningKey &key) {
    return {key.publicKeyBlob(), {}};
}

// This order is also the order in which a verb's usage line and help show the two options.
QList<OptionField<VerificationKeyOptions>> verificationKeyFields() {
    return {option(kKeyOption, &VerificationKeyOptions::key),
            option(kPublicKeyOption, &VerificationKeyOptions::publicKey)};
}

// When both options are given, --key wins and the public key file is not read. With neither and
// required false, the result is false without a problem, so such a caller must tell "not asked
// for" from "failed" itself, for example with given().
bool chooseTrustAnchor(const VerificationKeyOptions &options, VerbReport &report, TrustAnchor &anchor,
                       bool required) {
    if (options.key) {
        SigningKey key;
        if (!loadSigningKey(*options.key, report, key)) return false;
        anchor = anchorOfSigningKey(key);
        return true;
    }
    if (!options.publicKey) {
        // No option is named here, because either of the two would do.
        if (required) report.problem({}, kNoVerificationKey);
        return false;
    }
    QByteArray base64;
    if (!readPublicKeyFile(*options.publicKey, kPublicKeyOption, report, base64)) return false;
    // The lenient decoder is enough, since readPublicKeyFile has already held the text to strict
    // Base64 of 72 bytes.
    anchor = {QByteArray::fromBase64(base64), {}};
    return true;
}

// signingKey is handed on unchecked, so the caller must pass it in the 96-character form already.
// After a failure next may hold the rejected file text.
bool nextReleaseKey(const std::optional<QString> &nextPublicKey, VerbReport &report,
                    const QByteArray &signingKey, QByteArray &next) {
    if (!nextPublicKey) {
        next = signingKey;
        return true;
    }
    return readPublicKeyFile(*nextPublicKey, kNextPublicKeyOption, report, next);
}

bool loadSource(const QString &value, VerbReport &report, UpdateSource &source) {
    // A value whose first character after whitespace is '{' is taken as the JSON itself, anything
    // else as a path. A file named {a}.json therefore has to be given as ./{a}.json.
    const QByteArray text =
        value.trimmed().startsWith(u'{') ? value.toUtf8() : readFileLimited(value, kRecordSizeCap);
    if (text.isEmpty()) {
        report.problem(optionName(kSourceOption), kSourceUnreadable);
        return false;
    }
    QString message;
    SourceRefusal refusal = SourceRefusal::None;
    if (loadUpdateSource(text, source, &refusal, &message)) return true;
    report.problem(optionName(kSourceOption), kSourceRefused.arg(sourceRefusalRule(refusal)));
    return false;
}

// Pass the same specs to readRollout, or its problems will name options the verb does not have.
QList<OptionField<RolloutOptions>> rolloutFields(const RolloutSpecs &specs) {
    return {option(specs.percent, &RolloutOptions::percent),
            option(specs.startsAt, &RolloutOptions::startsAt),
            option(specs.fullAfterHours, &RolloutOptions::fullAfterHours)};
}

// An option given with an empty text still yields two arguments, the second one empty, so the verb
// that is run also sees it as given.
QStringList optionArguments(const OptionSpec &spec, const std::optional<QString> &value) {
    return value ? QStringList{optionName(spec), *value} : QStringList();
}

// With the offer's specs and only a percent of 10, the result is "--rollout-percent", "10".
QStringList rolloutArguments(const RolloutOptions &rollout, const RolloutSpecs &specs) {
    return optionArguments(specs.percent, rollout.percent) +
           optionArguments(specs.startsAt, rollout.startsAt) +
           optionArguments(specs.fullAfterHours, rollout.fullAfterHours);
}

namespace {

// --days: the offer's lifetime.
int offerDays(const QString &value, VerbReport &report) {
    bool isNumber = false;
    const int days = value.toInt(&isNumber);
    if (!isNumber || days < 1 || days > kMaxOfferLifetimeDays)
        report.problem(optionName(kDaysOption), kBadDays.arg(kMaxOfferLifetimeDays));
    // The number is returned even when refused: "abc" gives 0 and "-3" gives -3, each with a
    // problem recorded.
    return days;
}

} // namespace

// Gives one of three shapes: not staged, a fixed share, or a share that grows from a start time.
// Number and date problems are gathered together, while a missing partner option ends the reading
// early.
OfferRollout readRollout(const RolloutOptions &options, const RolloutSpecs &specs, bool required,
                         QList<ReleaseProblem> &problems) {
    const auto problem = [&](const OptionSpec &spec, const QString &rule) {
        problems.append({optionName(spec), rule});
    };
    OfferRollout rollout;
    const QLatin1StringView percent(specs.percent.name);
    const QLatin1StringView startsAt(specs.startsAt.name);
    const QLatin1StringView hours(specs.fullAfterHours.name);
    const bool growing = options.startsAt || options.fullAfterHours;
    // A start time or hours without a percent is a problem and not a silent offer to all.
    if (!required && !options.percent) {
        if (growing) problem(specs.startsAt, kRolloutWithoutPercent.arg(percent));
        return rollout;
    }
    rollout.staged = true;
    bool isNumber = false;
    // A required percent that was left out becomes an empty text, which toInt rejects, so it ends
    // in the same problem as a malformed one.
    rollout.percent = options.percent.value_or(QString()).toInt(&isNumber);
    if (!isNumber || rollout.percent < 0 || rollout.percent > 100) problem(specs.percent, kBadPercent);
    if (!growing) return rollout;
    if (!options.startsAt || !options.fullAfterHours) {
        problem(specs.startsAt, kRolloutPairing.arg(startsAt, hours));
        return rollout;
    }
    // Qt reads an ISO text without "Z" or an offset as local time.
    rollout.startsAt = QDateTime::fromString(*options.startsAt, Qt::ISODate);
    if (!rollout.startsAt.isValid()) problem(specs.startsAt, kBadRolloutStart);
    // isNumber is set afresh here; a number too large for 64 bits also clears it and is refused.
    rollout.fullAfterHours = options.fullAfterHours->toLongLong(&isNumber);
    if (!isNumber || rollout.fullAfterHours < 1 || rollout.fullAfterHours > kMaxRolloutHours)
        problem(specs.fullAfterHours, kBadRolloutHours.arg(kMaxRolloutHours));
    return rollout;
}

OfferTerms readOfferTerms(const QString &keyPath, const QString &days, const RolloutOptions &rollout,
                          const RolloutSpecs &specs, bool rolloutRequired, VerbReport &report) {
    // All three readings run even if the key fails to load, so one run shows the problems of key,
    // days and rollout together.
    OfferTerms terms;
    terms.haveKey = loadSigningKey(keyPath, report, terms.key);
    terms.days = offerDays(days, report);
    terms.rollout = readRollout(rollout, specs, rolloutRequired, report.problems);
    return terms;
}

} // namespace updater
