/*
 * Signs manifest texts with a test key, or on purpose wrongly, and checks what loadReleaseManifest
 * accepts, which sentence it gives on refusal and what it leaves in its output. Most rule tests
 * start from a valid manifest object, change it, turn it into text and sign that text last, so the
 * signature holds and the rule under test decides. Other tests write the text by hand, because
 * some inputs, such as a repeated key, cannot be expressed as a JSON object. The tests share no
 * changing state and touch no listed file, since loading a manifest judges its text alone.
 */
#include "release/manifest.h"

#include "base/digest.h"
#include "tests/support/printers.h"
#include "tests/support/release_tree.h"
#include "tests/support/test_key.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

namespace updater {
namespace {

// One digest serves for every listed file, because loading checks the form of a digest and never
// the file behind it. The upper-case case below needs it to contain at least one letter, or
// toUpper would change nothing.
const QString kDigest = QString::fromLatin1(sha256Hex("content"));

// The outcome of one load, kept together so that a test can check the verdict, the sentence and
// the output at once. After a refusal the manifest is still the empty default value.
struct Loaded {
    bool ok = false;
    QString message;
    VerifiedManifest manifest;
};

// Fixes the anchor to the embedded one and the purpose to a new release, so a predecessor key
// never counts here. Tests that vary either of them call loadReleaseManifest directly.
bool load(const QByteArray &text, const QByteArray &signature, VerifiedManifest &out, QString *message) {
    return loadReleaseManifest(embeddedTrustAnchor(), ReleasePurpose::New, text, signature, out, message);
}

// Loads text signed with the test key, so that every rule after the signature is reached.
Loaded loadSigned(const QByteArray &text) {
    Loaded result;
    result.ok = load(text, test::signWithTestKey(text), result.manifest, &result.message);
    return result;
}

// The object is turned into text once and that same text is both signed and loaded, so a change
// made to the object beforehand cannot break the signature.
Loaded loadSigned(const ReleaseManifest &manifest) {
    return loadSigned(releaseManifestText(manifest));
}

ReleaseManifest validManifest() {
    return test::ReleaseTreeBuilder().manifest();
}

TEST(ReleaseManifest, ValidManifestLoads) {
    const test::ReleaseTreeBuilder builder;
    VerifiedManifest out;
    // A preset text shows that a successful load leaves the message alone, which an empty string
    // could not tell from one that was cleared.
    QString message = QStringLiteral("untouched");
    // The signature is held in a variable because the comparison below needs the very bytes that
    // were loaded; a second call would give others.
    const QByteArray signature = builder.signature(); // a fresh signature on every call
    ASSERT_TRUE(load(builder.manifestText(), signature, out, &message));
    EXPECT_EQ(message, QStringLiteral("untouched"));
    EXPECT_EQ(out.object(), builder.manifest());
    EXPECT_EQ(out.bytes(), builder.manifestText());
    EXPECT_EQ(out.signature(), signature);
    EXPECT_EQ(out.sha256Hex(), sha256Hex(builder.manifestText()));
    EXPECT_EQ(out.identity().version, QStringLiteral("1.2.0"));
    EXPECT_EQ(out.identity().build, 120);
    const QMap<QString, QByteArray> files = builder.files();
    // Equal sizes plus a lookup of each built file prove that the lists match both ways: nothing
    // is missing and nothing extra is listed.
    ASSERT_EQ(out.files().size(), std::size_t(files.size()));
    for (auto file = files.cbegin(); file != files.cend(); ++file)
        EXPECT_EQ(out.files().at(file.key()), sha256Hex(file.value())) << file.key().toStdString();
}

// The file list walks in the JSON reader's order (code points), not QString's (UTF-16 units). The two part
// where a character beyond U+FFFF meets one from U+E000 up, and the walk decides which failure is reported.
TEST(ReleaseManifest, FileListKeepsTheOrderOfTheJsonReader) {
    const QString fullwidth = QString::fromUtf8("\xef\xbd\x81.txt");  // U+FF41
    // In UTF-16 this name starts with the surrogate U+D83D, which sorts before U+E000 and U+FF41
    // as a plain unit. ListedPathOrder ranks it 0xF83D, above 0xD800 for U+E000 and 0xF741 for
    // U+FF41, so it comes last.
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80.txt");  // U+1F600
    const QString privateUse = QString::fromUtf8("\xee\x80\x80.txt"); // U+E000
    const QString han = QString::fromUtf8("\xe4\xb8\xad.txt");        // U+4E2D
    const QByteArray text = releaseManifestText(
        withListedFiles(validManifest(), {{QStringLiteral("orvane.exe"), kDigest.toLatin1()},
                                          {QStringLiteral("orvane-updater.exe"), kDigest.toLatin1()},
                                          {fullwidth, kDigest.toLatin1()},
                                          {emoji, kDigest.toLatin1()},
                                          {privateUse, kDigest.toLatin1()},
                                          {han, kDigest.toLatin1()}}));
    const Loaded loaded = loadSigned(text);
    ASSERT_TRUE(loaded.ok) << loaded.message.toStdString();
    QStringList walked;
    for (const auto &[path, digest] : loaded.manifest.files())
        walked.append(path);
    // The expected order is taken from parsing the same text again rather than written out, so the
    // test follows the JSON reader itself.
    QStringList reader;
    const QJsonObject list =
        QJsonDocument::fromJson(text).object().value(QStringLiteral("runtime")).toObject();
    for (auto entry = list.begin(); entry != list.end(); ++entry)
        reader.append(entry.key());
    EXPECT_EQ(walked, reader);
    // Pins the one place where the two orders part; without it, the comparison above would also
    // hold if both walks used UTF-16 order.
    EXPECT_EQ(walked.last(), emoji);
}

// The signature is proven under the anchor given, not under whatever key the program embeds; the key before
// it counts only for a release already installed.
TEST(ReleaseManifest, ProvenUnderTheAnchorGiven) {
    // The text is a valid manifest and only the signing key is foreign, so a refusal in the table
    // can come from the signature alone.
    const QByteArray text = test::ReleaseTreeBuilder().manifestText();
    const SigningKey other = SigningKey::generate();
    const QByteArray signature = other.sign(text);
    const TrustAnchor testKey = embeddedTrustAnchor();
    // The last two rows use the same anchor and differ only in purpose, which shows that the
    // purpose decides whether the predecessor key counts.
    const struct {
        const char *name;
        TrustAnchor anchor;
        ReleasePurpose purpose;
        bool loads;
    } cases[] = {
        {"the program's own key", testKey, ReleasePurpose::New, false},
        {"the signing key", {other.publicKeyBlob(), {}}, ReleasePurpose::New, true},
        {"the signing key as predecessor, installed",
         {testKey.trusted, other.publicKeyBlob()},
         ReleasePurpose::Installed,
         true},
        {"the signing key as predecessor, new",
         {testKey.trusted, other.publicKeyBlob()},
         ReleasePurpose::New,
         false},
    };
    for (const auto &row : cases) {
        VerifiedManifest out;
        QString message;
        EXPECT_EQ(loadReleaseManifest(row.anchor, row.purpose, text, signature, out, &message), row.loads)
            << row.name;
        // A successful load writes no message, so the expected sentence is empty exactly where the
        // row loads.
        EXPECT_EQ(message, row.loads ? QString() : kReleaseSignatureInvalid) << row.name;
    }
}

TEST(ReleaseManifest, SignatureFailures) {
    const test::ReleaseTreeBuilder builder;
    const QByteArray text = builder.manifestText();
    const QByteArray signature = builder.signature();
    // Line ends mean nothing to a JSON parser, so this text describes the same object. It must
    // still fail, because the signature covers the exact bytes.
    QByteArray crlf = text;
    crlf.replace("\n", "\r\n");
    // The padding brings the text to 4194305 bytes, one more than 4 * 1024 * 1024. Trailing spaces
    // are valid JSON and the row signs the padded text itself, so the size is all that is wrong
    // with it.
    const QByteArray oversized = text + QByteArray(4194305 - text.size(), ' ');

    const struct {
        const char *name;
        QByteArray text;
        QByteArray signature;
    } cases[] = {
        {"signed without the release prefix", text, test::testSigningKey().signWithoutPrefix(text)},
        {"line ends changed after signing", crlf, signature},
        {"signed by another key", text, SigningKey::generate().sign(text)},
        {"empty signature", text, QByteArray()},
        {"63-byte signature", text, signature.left(63)},
        {"65-byte signature", text, signature + '\0'},
        {"empty manifest", QByteArray(), test::signWithTestKey("")},
        {"manifest over 4 MiB", oversized, test::signWithTestKey(oversized)},
    };
    for (const auto &row : cases) {
        // The output stays as it was when the signature fails.
        VerifiedManifest out;
        // Each row first loads the good manifest into out. An empty output could not show whether
        // a failed load had left it untouched or cleared it.
        ASSERT_TRUE(load(text, signature, out, nullptr));
        QString message;
        EXPECT_FALSE(load(row.text, row.signature, out, &message)) << row.name;
        EXPECT_EQ(message, kReleaseSignatureInvalid) << row.name;
        EXPECT_EQ(out.bytes(), text) << row.name;
    }
}

// Starts with the two programs that each release must list, so a case names just the entries it is
// about. An extra entry with the same key replaces the earlier one.
QJsonObject filesWith(std::initializer_list<std::pair<QString, QJsonValue>> extra) {
    QJsonObject files{{QStringLiteral("orvane.exe"), kDigest},
                      {QStringLiteral("orvane-updater.exe"), kDigest}};
    for (const auto &[key, value] : extra)
        files.insert(key, value);
    return files;
}

// A change is a function on the manifest, so one table can hold replaced members, removed members
// and whole new file lists.
struct RuleCase {
    const char *name;
    std::function<void(ReleaseManifest &)> change;
    QString message; // empty: loads
};

// The list is captured by value because the returned function runs later, in the loop of the Rules
// test, when the temporary object passed in may be gone.
std::function<void(ReleaseManifest &)> setFiles(const QJsonObject &files) {
    return [files](ReleaseManifest &manifest) { manifest.insert(QStringLiteral("runtime"), files); };
}

std::function<void(ReleaseManifest &)> setMember(const QString &member, const QJsonValue &value) {
    return [member, value](ReleaseManifest &manifest) { manifest.insert(member, value); };
}

// The loop counts entries, not rounds, so the two programs are included: a count of 15000 adds
// data/file0.bin to data/file14997.bin, which is 14998 files.
QJsonObject manyFiles(int count) {
    QJsonObject files = filesWith({});
    for (int i = 0; files.size() < count; ++i)
        files.insert(QStringLiteral("data/file%1.bin").arg(i), kDigest);
    return files;
}

TEST(ReleaseManifest, Rules) {
    // The rows for a slash, a colon, a backquote and a g guard the range test in isDigestListing,
    // which subtracts and compares in 16 bits. A slash minus '0' wraps to 65535 and fails, while a
    // colon minus '0' gives 10, one above the last digit. The conflict rows in mixed case pass
    // only if directories are looked up by folded key.
    const RuleCase cases[] = {
        // Release identity.
        {"format in another case", setMember(QStringLiteral("format"), QStringLiteral("Orvane-release-v1")),
         kNotPlayerRelease},
        {"format as a number", setMember(QStringLiteral("format"), 1), kNotPlayerRelease},
        {"format missing", [](ReleaseManifest &m) { m.remove(QStringLiteral("format")); }, kNotPlayerRelease},
        {"edition missing", [](ReleaseManifest &m) { m.remove(QStringLiteral("edition")); },
         kNotPlayerRelease},
        {"edition in another case", setMember(QStringLiteral("edition"), QStringLiteral("Player")),
         kNotPlayerRelease},
        {"file list missing", [](ReleaseManifest &m) { m.remove(QStringLiteral("runtime")); },
         kNotPlayerRelease},
        {"file list as an array",
         setMember(QStringLiteral("runtime"), QJsonArray{QStringLiteral("orvane.exe")}), kNotPlayerRelease},
        {"one file", setFiles({{QStringLiteral("orvane.exe"), kDigest}}), kNotPlayerRelease},
        {"two files", setFiles(filesWith({})), QString()},
        {"15000 files", setFiles(manyFiles(15000)), QString()},
        {"15001 files", setFiles(manyFiles(15001)), kNotPlayerRelease},
        {"application only as Orvane.exe",
         setFiles({{QStringLiteral("Orvane.exe"), kDigest}, {QStringLiteral("orvane-updater.exe"), kDigest}}),
         kNotPlayerRelease},
        {"helper missing",
         setFiles({{QStringLiteral("orvane.exe"), kDigest}, {QStringLiteral("lib/x.dll"), kDigest}}),
         kNotPlayerRelease},
        // File entries.
        {"Orvane.exe beside orvane.exe", setFiles(filesWith({{QStringLiteral("Orvane.exe"), kDigest}})),
         kInvalidFileList},
        {"App.dll beside app.dll",
         setFiles(filesWith({{QStringLiteral("App.dll"), kDigest}, {QStringLiteral("app.dll"), kDigest}})),
         kInvalidFileList},
        {"digest with an upper-case digit",
         setFiles(filesWith({{QStringLiteral("a.dll"), kDigest.toUpper()}})), kInvalidFileList},
        // The characters just outside the two ranges, last place.
        {"digest ending in g", setFiles(filesWith({{QStringLiteral("a.dll"), kDigest.left(63) + u'g'}})),
         kInvalidFileList},
        {"digest ending in a backquote",
         setFiles(filesWith({{QStringLiteral("a.dll"), kDigest.left(63) + u'`'}})), kInvalidFileList},
        {"digest ending in a colon",
         setFiles(filesWith({{QStringLiteral("a.dll"), kDigest.left(63) + u':'}})), kInvalidFileList},
        {"digest ending in a slash",
         setFiles(filesWith({{QStringLiteral("a.dll"), kDigest.left(63) + u'/'}})), kInvalidFileList},
        {"digest of 63 digits", setFiles(filesWith({{QStringLiteral("a.dll"), kDigest.left(63)}})),
         kInvalidFileList},
        {"digest of 65 digits", setFiles(filesWith({{QStringLiteral("a.dll"), kDigest + u'0'}})),
         kInvalidFileList},
        {"digest as a number", setFiles(filesWith({{QStringLiteral("a.dll"), 12345}})), kInvalidFileList},
        {"digest followed by a line feed passes here",
         setFiles(filesWith({{QStringLiteral("a.dll"), kDigest + u'\n'}})), QString()},
        {"manifest listed", setFiles(filesWith({{QStringLiteral("release-manifest.json"), kDigest}})),
         kInvalidFileList},
        {"manifest listed in another case",
         setFiles(filesWith({{QStringLiteral("Release-Manifest.json"), kDigest}})), kInvalidFileList},
        {"signature listed", setFiles(filesWith({{QStringLiteral("release-manifest.sig"), kDigest}})),
         kInvalidFileList},
        {"manifest name in a subdirectory",
         setFiles(filesWith({{QStringLiteral("docs/release-manifest.json"), kDigest}})), QString()},
        {"dot dot", setFiles(filesWith({{QStringLiteral("a/../b"), kDigest}})), kInvalidFileList},
        {"backslash", setFiles(filesWith({{QStringLiteral("bin\\x.dll"), kDigest}})), kInvalidFileList},
        {"device name", setFiles(filesWith({{QStringLiteral("lib/con.dll"), kDigest}})), kInvalidFileList},
        // Files against directories.
        {"lib and lib/x.dll",
         setFiles(filesWith({{QStringLiteral("lib"), kDigest}, {QStringLiteral("lib/x.dll"), kDigest}})),
         kFileDirectoryConflict},
        {"LIB and lib/x.dll",
         setFiles(filesWith({{QStringLiteral("LIB"), kDigest}, {QStringLiteral("lib/x.dll"), kDigest}})),
         kFileDirectoryConflict},
        {"a/b and A/b/c",
         setFiles(filesWith({{QStringLiteral("a/b"), kDigest}, {QStringLiteral("A/b/c"), kDigest}})),
         kFileDirectoryConflict},
        {"file above a deep path",
         setFiles(filesWith({{QStringLiteral("a"), kDigest}, {QStringLiteral("a/b/c/d"), kDigest}})),
         kFileDirectoryConflict},
        {"lib.dll and lib/x.dll",
         setFiles(filesWith({{QStringLiteral("lib.dll"), kDigest}, {QStringLiteral("lib/x.dll"), kDigest}})),
         QString()},
        // Every entry is judged before conflicts are looked for, even one that sorts last.
        {"bad entry after a conflict",
         setFiles(filesWith({{QStringLiteral("a"), kDigest},
                             {QStringLiteral("a/b"), kDigest},
                             {QStringLiteral("zz/x?"), kDigest}})),
         kInvalidFileList},
    };
    for (const RuleCase &row : cases) {
        // Each row gets a fresh manifest, so no change carries over into the next one.
        ReleaseManifest manifest = validManifest();
        row.change(manifest);
        const Loaded loaded = loadSigned(manifest);
        // An empty expected sentence stands for success, so this line and the next check the
        // verdict and the message from the same field.
        EXPECT_EQ(loaded.ok, row.message.isEmpty()) << row.name;
        EXPECT_EQ(loaded.message, row.message) << row.name;
        // A refused document is never handed out, not even after its signature verified.
        if (loaded.ok)
            EXPECT_EQ(loaded.manifest.object(), manifest) << row.name;
        else
            EXPECT_TRUE(loaded.manifest.bytes().isEmpty()) << row.name;
    }
}

TEST(ReleaseManifest, SignedTextThatIsNoObject) {
    // Each text yields an empty object, either because parsing fails or because the top level is
    // an array. The missing format is then the first fault, which gives the sentence for a release
    // of the wrong kind and not one about the file list.
    for (const QByteArray &text :
         {QByteArrayLiteral("not json"), QByteArrayLiteral("[1, 2]"),
          QByteArrayLiteral("\"orvane-release-v1\""), QByteArrayLiteral("{} trailing")}) {
        const Loaded loaded = loadSigned(text);
        EXPECT_FALSE(loaded.ok) << text.constData();
        EXPECT_EQ(loaded.message, kNotPlayerRelease) << text.constData();
        EXPECT_TRUE(loaded.manifest.object().isEmpty()) << text.constData();
    }
}

TEST(ReleaseManifest, RepeatedKeyInTheTextKeepsTheLaterValue) {
    const QString first = QString::fromLatin1(sha256Hex("first"));
    const QString later = QString::fromLatin1(sha256Hex("later"));
    // The text is written by hand because a QJsonObject holds a key once. The arg call with two
    // values fills both markers in a single pass, and every %1 gets the first digest.
    const QByteArray text =
        QStringLiteral(R"({"format": "orvane-release-v1", "edition": "player", "runtime": {
        "orvane.exe": "%1", "orvane-updater.exe": "%1", "lib/a.dll": "%1", "lib/a.dll": "%2"}})")
            .arg(first, later)
            .toUtf8();
    const Loaded loaded = loadSigned(text);
    ASSERT_TRUE(loaded.ok) << loaded.message.toStdString();
    const ManifestFileList &files = loaded.manifest.files();
    // Four entries are written but three remain, since the repeated path counts once.
    EXPECT_EQ(files.size(), 3U);
    EXPECT_EQ(files.at(QStringLiteral("lib/a.dll")), later.toLatin1());
}

// Every prefix of a manifest, each signed so that the parser sees it, either loads or fails with one of
// the sentences; only prefixes that hold the whole object load.
TEST(ReleaseManifest, EveryTruncationLoadsOrFailsCleanly) {
    const QByteArray text = test::ReleaseTreeBuilder().manifestText();
    // The object ends at the last closing brace, and whatever follows it in the text is not
    // needed. From this length on a prefix parses as a whole; one byte shorter it lacks that brace
    // and is refused.
    const qsizetype objectEnd = text.lastIndexOf('}') + 1;
    // The signature sentence belongs in the list because of length 0: an empty manifest is refused
    // at the signature, even when signed with the right key, as SignatureFailures shows.
    const QStringList sentences{kReleaseSignatureInvalid, kNotPlayerRelease, kInvalidFileList,
                                kFileDirectoryConflict};
    // The upper bound is inclusive, so the complete text is tried as well. Every round signs its
    // own prefix, which keeps the parser and the rules as the deciding step for a cut text.
    for (qsizetype length = 0; length <= text.size(); ++length) {
        const Loaded loaded = loadSigned(text.left(length));
        EXPECT_EQ(loaded.ok, length >= objectEnd) << length;
        if (!loaded.ok) {
            EXPECT_TRUE(sentences.contains(loaded.message)) << length << ": " << loaded.message.toStdString();
        }
    }
}

} // namespace
} // namespace updater
