#include "publish/publish_tool.h"

#include "base/failure.h"
#include "base/file_io.h"
#include "base/release_channel.h"
#include "publish/manifest_builder.h"
#include "publish/offer_writer.h"
#include "publish/package_writer.h"
#include "publish/signing.h"
#include "release/tree_verification.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace updater {

namespace {

const QString kUsage = QStringLiteral(
    "usage: orvane-publish keygen <private-key.pem> <public-key.b64>\n"
    "       orvane-publish public-key --key <private-key.pem>\n"
    "       orvane-publish sign-tree --key <pem> --version <v> --build <n> [--channel <c>] <release "
    "directory>\n"
    "       orvane-publish package <release directory> <package file>\n"
    "       orvane-publish offer --key <pem> --tree <release directory> --package <file> --url <https url>\n"
    "                            [--days <n>] [--notes <text>] [--base64] [--out <file>]\n");
const QString kKeyNotGenerated = QStringLiteral("No key pair could be generated.");
const QString kBadBuild = QStringLiteral("--build must be a whole number from 1 upwards.");
const QString kBadDays = QStringLiteral("--days must be a whole number from 1 to 90.");
const QString kNoManifest = QStringLiteral("The release directory has no readable \"release-manifest.json\"; "
                                           "sign it with sign-tree first.");
const QString kManifestUnreadable = QStringLiteral(
    "The release manifest is not a JSON object with a string \"version\" and a number \"build\".");
const QString kPackageUnreadable = QStringLiteral("The package file cannot be read.");
const QString kFileMissing = QStringLiteral("A file that the release manifest lists is missing: ");
const QString kOutputNotWritten = QStringLiteral("The output file cannot be written: ");
const QString kPackageExists =
    QStringLiteral("The package file already exists and is never replaced; remove it or choose another: ");

constexpr int kDefaultOfferDays = 30;
constexpr int kMaximumOfferDays = 90;

enum Exit { kSucceeded = 0, kFailed = 1, kUsageError = 2 };

struct Output {
    QTextStream &out;
    QTextStream &err;

    int failed(const QString &sentence) const {
        err << sentence << '\n';
        return kFailed;
    }
    int usage(const QString &sentence = {}) const {
        if (!sentence.isEmpty()) err << sentence << '\n';
        err << kUsage;
        return kUsageError;
    }
};

// Parses the options of one subcommand; false (with the parser's sentence) for anything it does not know.
bool parseOptions(QCommandLineParser &parser, const QStringList &arguments,
                  const QList<QCommandLineOption> &options, QString *message) {
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(options);
    if (!parser.parse(QStringList{QStringLiteral("orvane-publish")} + arguments))
        return fail(message, parser.errorText());
    return true;
}

bool loadKey(const QCommandLineParser &parser, SigningKey &key, QString *message) {
    return SigningKey::load(parser.value(QStringLiteral("key")), key, message);
}

int keygen(const QStringList &arguments, const Output &io) {
    if (arguments.size() != 2) return io.usage();
    const SigningKey key = SigningKey::generate();
    if (key.isNull()) return io.failed(kKeyNotGenerated);
    QString message;
    if (!savePrivateKey(key, arguments.at(0), &message) || !savePublicKey(key, arguments.at(1), &message))
        return io.failed(message);
    io.out << key.publicKeyBase64() << '\n';
    return kSucceeded;
}

int publicKey(const QStringList &arguments, const Output &io) {
    QCommandLineParser parser;
    QString message;
    if (!parseOptions(parser, arguments, {{QStringLiteral("key"), {}, QStringLiteral("pem")}}, &message))
        return io.usage(message);
    if (!parser.isSet(QStringLiteral("key")) || !parser.positionalArguments().isEmpty()) return io.usage();
    SigningKey key;
    if (!loadKey(parser, key, &message)) return io.failed(message);
    io.out << key.publicKeyBase64() << '\n';
    return kSucceeded;
}

int signTree(const QStringList &arguments, const Output &io) {
    QCommandLineParser parser;
    QString message;
    const QList<QCommandLineOption> options{
        {QStringLiteral("key"), {}, QStringLiteral("pem")},
        {QStringLiteral("version"), {}, QStringLiteral("v")},
        {QStringLiteral("build"), {}, QStringLiteral("n")},
        {QStringLiteral("channel"), {}, QStringLiteral("c"), releaseChannel}};
    if (!parseOptions(parser, arguments, options, &message)) return io.usage(message);
    if (!parser.isSet(QStringLiteral("key")) || !parser.isSet(QStringLiteral("version")) ||
        !parser.isSet(QStringLiteral("build")) || parser.positionalArguments().size() != 1)
        return io.usage();
    bool isNumber = false;
    const qint64 build = parser.value(QStringLiteral("build")).toLongLong(&isNumber);
    if (!isNumber || build < 1) return io.failed(kBadBuild);
    SigningKey key;
    if (!loadKey(parser, key, &message)) return io.failed(message);

    ReleaseIdentity release;
    release.version = parser.value(QStringLiteral("version"));
    release.build = build;
    release.channel = parser.value(QStringLiteral("channel"));
    const QString directory = parser.positionalArguments().at(0);
    if (!publishReleaseManifest(directory, release, key, &message)) return io.failed(message);
    io.out << directory << "/release-manifest.json\n";
    return kSucceeded;
}

// Packs a signed release directory. The package's own numbers are printed in the form the offer states
// them, so that a publisher can check an offer against the package it names.
int package(const QStringList &arguments, const Output &io) {
    if (arguments.size() != 2) return io.usage();
    const QString &directory = arguments.at(0);
    const QString &packagePath = arguments.at(1);
    // The writer's atomic save would replace whatever is there, and a published package must never change
    // under the offers that already name its size and digest. A dangling link counts as existing too.
    const QFileInfo target(packagePath);
    if (target.exists() || target.isSymLink()) return io.failed(kPackageExists + packagePath);
    PackageSummary summary;
    QString message;
    if (!writePackage(directory, packagePath, summary, &message)) return io.failed(message);
    io.out << "sizeBytes " << summary.sizeBytes << '\n'
           << "sha256 " << summary.sha256 << '\n'
           << "expandedBytes " << summary.expandedBytes << '\n';
    return kSucceeded;
}

// The total size of the files that the manifest lists: what a package of the release unpacks to.
bool listedBytes(const QString &directory, const QJsonObject &manifest, qint64 &total, QString *message) {
    total = 0;
    const QJsonObject files = manifest.value(QLatin1StringView("runtime")).toObject();
    for (auto it = files.begin(); it != files.end(); ++it) {
        const QFileInfo file(directory + u'/' + it.key());
        if (!file.isFile()) return fail(message, kFileMissing + it.key());
        total += file.size();
    }
    return true;
}

int offer(const QStringList &arguments, const Output &io) {
    QCommandLineParser parser;
    QString message;
    const QList<QCommandLineOption> options{
        {QStringLiteral("key"), {}, QStringLiteral("pem")},
        {QStringLiteral("tree"), {}, QStringLiteral("directory")},
        {QStringLiteral("package"), {}, QStringLiteral("file")},
        {QStringLiteral("url"), {}, QStringLiteral("url")},
        {QStringLiteral("days"), {}, QStringLiteral("n"), QString::number(kDefaultOfferDays)},
        {QStringLiteral("notes"), {}, QStringLiteral("text")},
        {QStringLiteral("base64"), {}},
        {QStringLiteral("out"), {}, QStringLiteral("file")}};
    if (!parseOptions(parser, arguments, options, &message)) return io.usage(message);
    for (const char *required : {"key", "tree", "package", "url"})
        if (!parser.isSet(QString::fromLatin1(required))) return io.usage();
    if (!parser.positionalArguments().isEmpty()) return io.usage();
    bool isNumber = false;
    const int days = parser.value(QStringLiteral("days")).toInt(&isNumber);
    if (!isNumber || days < 1 || days > kMaximumOfferDays) return io.failed(kBadDays);
    SigningKey key;
    if (!loadKey(parser, key, &message)) return io.failed(message);

    const QString tree = parser.value(QStringLiteral("tree"));
    const QString manifestPath = tree + QStringLiteral("/release-manifest.json");
    const QByteArray manifestBytes = readFileLimited(manifestPath, kRecordSizeCap);
    if (manifestBytes.isEmpty()) return io.failed(kNoManifest);
    const QJsonObject manifest = QJsonDocument::fromJson(manifestBytes).object();
    const QJsonValue version = manifest.value(QLatin1StringView("version"));
    const QJsonValue build = manifest.value(QLatin1StringView("build"));
    if (!version.isString() || !build.isDouble()) return io.failed(kManifestUnreadable);

    OfferRelease release;
    release.version = version.toString();
    release.build = static_cast<qint64>(build.toDouble());
    if (!listedBytes(tree, manifest, release.expandedBytes, &message)) return io.failed(message);
    const QString package = parser.value(QStringLiteral("package"));
    release.sizeBytes = QFileInfo(package).size();
    release.sha256 = fileSha256Hex(package);
    if (release.sha256.isEmpty()) return io.failed(kPackageUnreadable);
    release.manifestSha256 = fileSha256Hex(manifestPath);
    release.downloadUrl = parser.value(QStringLiteral("url"));
    // Issued to the second, so that the stamp written in the payload is the instant it stands for.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    release.issuedAt = now.addMSecs(-now.time().msec());
    release.expiresAt = release.issuedAt.addDays(days);
    release.releaseNotes = parser.value(QStringLiteral("notes"));

    QByteArray envelope;
    if (!signOffer(offerPayload(release), key, envelope, &message)) return io.failed(message);
    const QByteArray text =
        parser.isSet(QStringLiteral("base64")) ? offerRecordText(envelope).toLatin1() : envelope;
    if (!parser.isSet(QStringLiteral("out"))) {
        io.out << text << '\n';
        return kSucceeded;
    }
    const QString outPath = parser.value(QStringLiteral("out"));
    if (!saveFileAtomically(outPath, text)) return io.failed(kOutputNotWritten + outPath);
    return kSucceeded;
}

} // namespace

int runPublishTool(const QStringList &arguments, QTextStream &out, QTextStream &err) {
    const Output io{out, err};
    if (arguments.isEmpty()) return io.usage();
    const QString command = arguments.first();
    const QStringList rest = arguments.mid(1);
    if (command == QLatin1StringView("keygen")) return keygen(rest, io);
    if (command == QLatin1StringView("public-key")) return publicKey(rest, io);
    if (command == QLatin1StringView("sign-tree")) return signTree(rest, io);
    if (command == QLatin1StringView("package")) return package(rest, io);
    if (command == QLatin1StringView("offer")) return offer(rest, io);
    return io.usage();
}

} // namespace updater
