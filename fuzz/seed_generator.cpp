// orvane-fuzz-seeds <corpus directory>: writes the seed corpus of every fuzz target, one subdirectory per
// target, made the publisher's way: release trees signed with the test key by the manifest builder,
// packages written by the package writer, offers signed by the offer writer. Run at build time, so that
// no binary seed is kept in the repository and every seed follows the formats as the code now writes
// them. Files already in a subdirectory are replaced.

#include "base/digest.h"
#include "base/release_channel.h"
#include "fuzz/delta_base.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/package_script.h"
#include "publish/delta_writer.h"
#include "publish/manifest_builder.h"
#include "publish/offer_writer.h"
#include "publish/package_writer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <openssl/bn.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace updater::fuzz {
namespace {

// Set once by main before the first seed is written and read by writeSeed for every path. A
// relative argument is resolved against the working directory of the run.
QString corpusRoot;

// Writes one seed to corpusRoot/target/name, creating the target's directory on first use. The
// target and name pair identifies the seed: a second call with the same pair replaces the first,
// so callers put a running index or a distinct word in each name.
void writeSeed(const QString &target, const QString &name, const QByteArray &bytes) {
    const QString directory = corpusRoot + u'/' + target;
    QFile file(directory + u'/' + name);
    if (!QDir().mkpath(directory) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size())
        violated("a seed cannot be written", file.fileName());
}

// Writes one file of a release tree. section(0, -2) keeps all but the last path component, so
// "w/typical/lib/core.dll" first creates "w/typical/lib". The result of mkpath is not tested here
// because a missing directory makes the open below fail.
void writeFile(const QString &path, const QByteArray &content) {
    QDir().mkpath(path.section(u'/', 0, -2));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        violated("a release file cannot be written", path);
}

// One signed release held in memory, filled by makeRelease. The seed functions take their bytes
// from here and do not go back to the directory.
struct Release {
    QString directory;
    ReleaseManifest manifest;
    QByteArray manifestText;
    QByteArray package;
    PackageSummary summary;
};

// A release directory with these files, signed with the test key, and its package.
Release makeRelease(const QString &directory, const QMap<QString, QByteArray> &files) {
    Release release;
    release.directory = directory;
    // The whole tree has to be on disk before publishReleaseManifest runs, because the manifest is
    // built from the directory. The loop uses iterators since a range-for over a QMap gives only
    // the values, not the paths.
    for (auto file = files.begin(); file != files.end(); ++file)
        writeFile(directory + u'/' + file.key(), file.value());
    QString message;
    // offerRelease repeats this version and build by hand. Change them together, or the offers
    // will name another release than the manifest they carry the hash of.
    const ReleaseIdentity identity{QStringLiteral("1.4.2"), 1402, QString(releaseChannel)};
    if (!publishReleaseManifest(directory, identity, testKey(), &message))
        violated("a seed release cannot be signed", message);
    QFile manifestFile(directory + QStringLiteral("/release-manifest.json"));
    if (!manifestFile.open(QIODevice::ReadOnly)) violated("the seed manifest cannot be read");
    // The exact bytes are kept beside the parsed object, because signatures and hashes cover the
    // bytes. Serializing the object again could give different text, and then the offers'
    // manifestSha256 would no longer match.
    release.manifestText = manifestFile.readAll();
    release.manifest = QJsonDocument::fromJson(release.manifestText).object();
    // The package goes next to the release directory ("typical.package" beside "typical"), not
    // into it, so that it does not become a file of the tree being packed.
    const QString packagePath = directory + QStringLiteral(".package");
    if (!writePackage(directory, packagePath, release.summary, &message))
        violated("a seed package cannot be written", message);
    QFile packageFile(packagePath);
    if (!packageFile.open(QIODevice::ReadOnly)) violated("the seed package cannot be read");
    release.package = packageFile.readAll();
    return release;
}

// Encodes a path for the raw UTF-16 mode of the path target: a first byte of 1 selects the mode (1
// % 3 == 1), then each unit follows low byte first, the order in which textFrom joins them. U+6570
// becomes 70 65. A character outside the basic plane is written as its two surrogates.
QByteArray utf16Seed(const QString &path) {
    QByteArray bytes(1, '\x01');
    for (const QChar c : path) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

void pathSeeds(const QList<Release> &releases) {
    // Runs on across the releases instead of starting again for each, so that the second release's
    // seeds do not overwrite those of the first.
    int index = 0;
    for (const Release &release : releases) {
        for (const auto &[key, digest] : listedFiles(release.manifest)) {
            // The leading zero byte selects the UTF-8 mode of the path target. It is part of the
            // seed but not of the path.
            writeSeed(QStringLiteral("path_rules"), QStringLiteral("utf8-%1").arg(index),
                      QByteArray(1, '\0') + key.toUtf8());
            writeSeed(QStringLiteral("path_rules"), QStringLiteral("utf16-%1").arg(index), utf16Seed(key));
            ++index;
        }
    }
    // Token strings: "con" "." "x.dll", "a" "/" "com" "¹", "lib" "/" "a" + lone surrogate.
    writeSeed(QStringLiteral("path_rules"), QStringLiteral("tokens-device"),
              QByteArray("\x02\x1b\x01\x28", 4));
    // The length is passed because token 0, the "/", is a zero byte. Without it the array would
    // end there and hold only the mode byte and "a".
    writeSeed(QStringLiteral("path_rules"), QStringLiteral("tokens-port"),
              QByteArray("\x02\x26\x00\x20\x17", 5));
    writeSeed(QStringLiteral("path_rules"), QStringLiteral("tokens-surrogate"),
              QByteArray("\x02\x29\x00\x26\x13", 5));
}

// The valid update source that the other source seeds vary and that the job records embed. The
// hosts of feedUrl here and of downloadUrl in offerRelease both appear in allowedHosts; keep them
// in step when changing either.
QJsonObject sourceObject() {
    return QJsonObject{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("channel"), releaseChannel},
        {QStringLiteral("feedUrl"), QStringLiteral("https://updates.example.com/orvane/feed.json")},
        {QStringLiteral("allowedHosts"),
         QJsonArray{QStringLiteral("updates.example.com"), QStringLiteral("downloads.example.com")}},
    };
}

void sourceSeeds() {
    const QString target = QStringLiteral("update_source");
    writeSeed(target, QStringLiteral("valid"), QJsonDocument(sourceObject()).toJson(QJsonDocument::Compact));
    // Each variant starts from a fresh sourceObject(), so its changes do not carry over to the
    // next. This one spells the feed's host in capitals and names port 443, which is already the
    // default for https, so it means the same host and port as the valid seed.
    QJsonObject port = sourceObject();
    port.insert(QStringLiteral("feedUrl"), QStringLiteral("https://UPDATES.example.com:443/feed?x=1"));
    writeSeed(target, QStringLiteral("port-and-case"), QJsonDocument(port).toJson(QJsonDocument::Indented));
    QJsonObject unconfigured = sourceObject();
    unconfigured.remove(QStringLiteral("feedUrl"));
    writeSeed(target, QStringLiteral("unconfigured"), QJsonDocument(unconfigured).toJson());
    QJsonObject many = sourceObject();
    QJsonArray hosts;
    // Gives h0.example.com to h16.example.com. The list replaces the two usual hosts, so the
    // feed's own host is no longer in it.
    for (int i = 0; i < 17; ++i)
        hosts.append(QStringLiteral("h%1.example.com").arg(i));
    many.insert(QStringLiteral("allowedHosts"), hosts);
    writeSeed(target, QStringLiteral("seventeen-hosts"), QJsonDocument(many).toJson(QJsonDocument::Compact));
}

// Describes a release from makeRelease as an offer. Sizes and package hash come from the summary
// that writePackage filled, and the manifest hash from the stored bytes, so the offer agrees with
// the real package and manifest.
OfferRelease offerRelease(const Release &release) {
    OfferRelease offer;
    offer.version = QStringLiteral("1.4.2");
    offer.build = 1402;
    offer.sizeBytes = release.summary.sizeBytes;
    offer.expandedBytes = release.summary.expandedBytes;
    offer.downloadUrl = QStringLiteral("https://downloads.example.com/orvane/orvane-1.4.2.package");
    offer.sha256 = release.summary.sha256;
    offer.manifestSha256 = sha256Hex(release.manifestText);
    // Both stamps are relative to fuzzNow(), which therefore lies inside the offer's period: one
    // hour after issue and thirty days before expiry.
    offer.issuedAt = fuzzNow().addSecs(-3600);
    offer.expiresAt = fuzzNow().addDays(30);
    return offer;
}

void offerSeeds(const QList<Release> &releases) {
    int index = 0;
    for (const Release &release : releases) {
        OfferRelease offer = offerRelease(release);
        // Index 1 is the second release in main's list. Its notes bring text outside ASCII and a
        // line feed into both the payload and the envelope seed.
        if (index == 1) offer.releaseNotes = QStringLiteral("修复了若干问题。\nFixes.");
        // The payload seed and the envelope seed with the same index are made from this one
        // object, so they describe the same offer unsigned and signed.
        const QJsonObject payload = offerPayload(offer);
        writeSeed(QStringLiteral("offer_payload"), QStringLiteral("payload-%1").arg(index),
                  offerPayloadBytes(payload));
        QByteArray envelope;
        QString message;
        if (!signOffer(payload, testKey(), envelope, &message))
            violated("a seed offer cannot be signed", message);
        writeSeed(QStringLiteral("offer_envelope"), QStringLiteral("envelope-%1").arg(index), envelope);
        ++index;
    }
    // A payload at the edges the rules name: largest sizes and build, a four-component version, a stamp
    // with an offset, an explicit port 443.
    OfferRelease edges = offerRelease(releases.first());
    edges.version = QStringLiteral("999999.0.0.1");
    // This is 2^53 - 1, the last value up to which a double holds every integer exactly. The sizes
    // below are 1 GiB (2^30) and 3 GiB (3 * 2^30); the second does not fit a signed 32-bit
    // integer.
    edges.build = 9007199254740991;
    edges.sizeBytes = 1073741824;
    edges.expandedBytes = 3221225472;
    edges.downloadUrl = QStringLiteral("https://downloads.example.com:443/p?q=1");
    QJsonObject payload = offerPayload(edges);
    // Replaced in the finished JSON so that the offset is kept as written. 19:00 at +08:00 is the
    // instant 11:00 UTC.
    payload.insert(QStringLiteral("issuedAt"), QStringLiteral("2026-06-01T19:00:00+08:00"));
    writeSeed(QStringLiteral("offer_payload"), QStringLiteral("edges"), offerPayloadBytes(payload));
}

// Only the manifest bytes are written, without a signature, because the release_manifest target
// signs its whole input itself. A signature appended here would become part of the manifest text.
void manifestSeeds(const QList<Release> &releases) {
    int index = 0;
    for (const Release &release : releases)
        writeSeed(QStringLiteral("release_manifest"), QStringLiteral("manifest-%1").arg(index++),
                  release.manifestText);
}

// A signature whose s is replaced by n - s: as valid as the original, and accepted by CNG.
QByteArray highS(const QByteArray &signature) {
    // BN_hex2bn allocates the number only when the pointer is null, so the initial nullptr is
    // needed. Both n and s belong to this function and are freed at its end.
    BIGNUM *n = nullptr;
    BN_hex2bn(&n, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    BIGNUM *s = BN_bin2bn(reinterpret_cast<const unsigned char *>(signature.constData()) + 32, 32, nullptr);
    // With s in 1..n-1, n - s is in the same range. As n is odd, the two values lie in different
    // halves of it, so the pair of seeds made from one signature covers both halves.
    BN_sub(s, n, s);
    QByteArray out = signature.first(32) + QByteArray(32, '\0');
    // Pads on the left to exactly 32 bytes. A value with leading zero bytes would otherwise come
    // out shorter and break the fixed r||s layout of 64 bytes.
    BN_bn2binpad(s, reinterpret_cast<unsigned char *>(out.data()) + 32, 32);
    BN_free(s);
    BN_free(n);
    return out;
}

void signatureSeeds(const QList<Release> &releases) {
    const QString target = QStringLiteral("signature");
    int index = 0;
    for (const Release &release : releases) {
        const QByteArray signature = testKey().sign(release.manifestText);
        // The signature target takes the last 64 bytes as the signature and all before them as the
        // payload, so the signature has to come last.
        writeSeed(target, QStringLiteral("manifest-%1").arg(index), release.manifestText + signature);
        writeSeed(target, QStringLiteral("manifest-high-s-%1").arg(index),
                  release.manifestText + highS(signature));
        ++index;
    }
    // The smallest payload that is not empty: 65 bytes in all, split into 1 and 64. The next seed
    // has 11 bytes, fewer than 64, so the target treats it all as payload with an empty signature.
    writeSeed(target, QStringLiteral("one-byte"), QByteArray("x") + testKey().sign("x"));
    writeSeed(target, QStringLiteral("short"), QByteArray("short input"));
}

void jobSeeds(const Release &release) {
    QByteArray envelope;
    QString message;
    if (!signOffer(offerPayload(offerRelease(release)), testKey(), envelope, &message))
        violated("a seed offer cannot be signed", message);
    // A job record in its prepared phase. The @PARENT@ marks are written into the seed as they
    // stand; nothing here replaces them with a directory.
    const QJsonObject record{
        {QStringLiteral("format"), QStringLiteral("orvane-update-job-v1")},
        {QStringLiteral("token"), QStringLiteral("0123456789abcdef0123456789abcdef")},
        {QStringLiteral("root"), QStringLiteral("@PARENT@/root")},
        {QStringLiteral("parentPid"), 4242},
        {QStringLiteral("phase"), QStringLiteral("prepared")},
        {QStringLiteral("data"), QStringLiteral("@PARENT@/LocalAppData/Quellbright")},
        {QStringLiteral("source"), sourceObject()},
        {QStringLiteral("offer"), offerRecordText(envelope)},
    };
    writeSeed(QStringLiteral("update_job"), QStringLiteral("prepared"), QJsonDocument(record).toJson());
    // A copy with the same token, source and offer. The hash added below is taken over the same
    // manifest bytes as the offer's manifestSha256, so the two values agree.
    QJsonObject moved = record;
    moved.insert(QStringLiteral("phase"), QStringLiteral("moving-old"));
    moved.insert(QStringLiteral("newManifestHash"), QString::fromLatin1(sha256Hex(release.manifestText)));
    moved.insert(QStringLiteral("root"), QStringLiteral("@PARENT@/Root Folder"));
    writeSeed(QStringLiteral("update_job"), QStringLiteral("moving-old"),
              QJsonDocument(moved).toJson(QJsonDocument::Compact));
}

void packageSeeds(const QList<Release> &releases) {
    int index = 0;
    for (const Release &release : releases)
        writeSeed(QStringLiteral("package_raw"), QStringLiteral("package-%1").arg(index++), release.package);

    // These seeds are scripts serialized by writeScript, not finished packages like the
    // package_raw seeds above. Writing them through it keeps them in step with the script format.
    const QString target = QStringLiteral("package_entries");
    PackageScript plain;
    writeSeed(target, QStringLiteral("executables"), writeScript(plain));
    PackageScript nested;
    nested.entries = {{0, "lib/core.dll", "core library ", 40},
                      {0, "data/assets/pack.bin", QByteArray(16, '\x5a'), 200},
                      {0, QString::fromUtf8("数据/文件.bin").toUtf8(), "x", 0},
                      {0, "empty.txt", "", 0}};
    writeSeed(target, QStringLiteral("nested"), writeScript(nested));
    PackageScript lies;
    lies.flags = ScriptFlag::Uncompressed;
    // The content of b.bin begins with zero bytes, so its length of 6 is given; as a plain C
    // string it would be empty.
    lies.entries = {{EntryMode::ExpandedLies, "a.bin", "abc", 3},
                    {EntryMode::RawStored, "b.bin", QByteArray("\0\0\0\x02xy", 6), 0},
                    {EntryMode::Twice, "c.bin", "c", 0},
                    {EntryMode::UpperCasePath, "d.bin", "d", 0}};
    writeSeed(target, QStringLiteral("lies"), writeScript(lies));
}

// Deltas from the installed release of the delta_raw target to two later ones: one that edits, moves, adds
// and keeps files (patch, take and full entries; then diff, take and full entries, with both codings of the
// difference), and one that only keeps them (takes only).
void deltaSeeds(const QString &work) {
    const QString base = work + QStringLiteral("/delta-base");
    // The base has to exist before the loop, since each writeDelta call reads it as the old side.
    writeDeltaBase(base);
    QMap<QString, QByteArray> next = deltaBaseFiles();
    next[QStringLiteral("orvane.exe")] = "MZ application 1.4.2";
    // Five bytes replace five, so the file keeps its size and only its content changes.
    next[QStringLiteral("data/levels.dat")].replace(600, 5, "LEVEL");
    // take removes the old entry and returns its bytes, so the same content exists only under the
    // new path, which makes this a move and not a copy.
    next[QStringLiteral("data/new-place.bin")] = next.take(QStringLiteral("data/old-place.bin"));
    next[QStringLiteral("data/added.bin")] = QByteArray("a file new in 1.4.2\n").repeated(3);
    int index = 0;
    // The edited release three times (as the publisher chooses, then with every changed file a diff, its
    // difference zstd's, then modelled) and the unchanged one.
    const std::pair<QMap<QString, QByteArray>, DeltaWriterOptions> releases[] = {
        {next, {}},
        {next, {DeltaEntryKind::Diff, DifferenceCoding::Zstd}},
        {next, {DeltaEntryKind::Diff, DifferenceCoding::Modelled}},
        {deltaBaseFiles(), {}}};
    for (const auto &[files, options] : releases) {
        // Each release gets its own directory. In a shared one, data/added.bin and
        // data/new-place.bin would remain from the edited releases and end up in the unchanged
        // one.
        const QString directory = work + QStringLiteral("/delta-next-%1").arg(index);
        for (auto file = files.begin(); file != files.end(); ++file)
            writeFile(directory + u'/' + file.key(), file.value());
        QString message;
        if (!publishReleaseManifest(directory, {QStringLiteral("1.4.2"), 1402, QString(releaseChannel)},
                                    testKey(), &message))
            violated("a seed release cannot be signed", message);
        const QString deltaPath = directory + QStringLiteral(".delta");
        DeltaSummary summary;
        if (!writeDelta(base, directory, deltaPath, summary, {}, &message, options))
            violated("a seed delta cannot be written", message);
        QFile delta(deltaPath);
        if (!delta.open(QIODevice::ReadOnly)) violated("the seed delta cannot be read");
        // The index is raised only here, after its use in the directory name, so delta-0 to
        // delta-2 are the edited release and delta-3 the unchanged one.
        writeSeed(QStringLiteral("delta_raw"), QStringLiteral("delta-%1").arg(index++), delta.readAll());
    }
}

} // namespace
} // namespace updater::fuzz

int main(int argc, char **argv) {
    using namespace updater::fuzz;
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvane-fuzz-seeds <corpus directory>\n");
        return 2;
    }
    corpusRoot = QString::fromLocal8Bit(argv[1]);
    // Holds the release trees, packages and deltas, and is removed with its content when main
    // returns. What is to last must go through writeSeed into the corpus.
    QTemporaryDir work;
    if (!work.isValid()) violated("no temporary directory");

    // The order matters: offerSeeds takes the first release for its edge payload and gives notes
    // to the second, and jobSeeds receives the last.
    QList<Release> releases;
    releases.append(makeRelease(work.filePath(QStringLiteral("smallest")),
                                {{QStringLiteral("orvane.exe"), "MZ application 1.4.2"},
                                 {QStringLiteral("orvane-updater.exe"), "MZ helper 1.4.2"}}));
    // Adds nested folders, a dot folder, a name with non-ASCII letters and a space, an empty file,
    // and a release-manifest.json below docs, which is not the manifest at the root. The "\x7f"
    // literal is split from "ELF data" because the E would otherwise be read as another hex digit.
    releases.append(makeRelease(work.filePath(QStringLiteral("typical")),
                                {{QStringLiteral("orvane.exe"), "MZ application 1.4.2"},
                                 {QStringLiteral("orvane-updater.exe"), "MZ helper 1.4.2"},
                                 {QStringLiteral("lib/core.dll"), QByteArray("core ").repeated(300)},
                                 {QStringLiteral("data/assets/pack.bin"), QByteArray(4096, '\0')},
                                 {QStringLiteral(".config/settings.ini"), "[general]\n"},
                                 {QString::fromUtf8("数据/文件 one.bin"), "\x7f"
                                                                          "ELF data"},
                                 {QStringLiteral("docs/release-manifest.json"), "{}"},
                                 {QStringLiteral("empty.txt"), ""}}));

    pathSeeds(releases);
    sourceSeeds();
    offerSeeds(releases);
    manifestSeeds(releases);
    signatureSeeds(releases);
    jobSeeds(releases.last());
    packageSeeds(releases);
    // Works in the same temporary directory; its delta-base and delta-next names do not meet the
    // "smallest" and "typical" trees there.
    deltaSeeds(work.path());
    return 0;
}
