// inspect: what a package or a delta holds, through the reader staging uses.
#include "publish/verbs.h"

#include "package/package_format.h"
#include "publish/delta_writer.h"
#include "publish/helper_key.h"
#include "publish/publish_tool.h"
#include "publish/verb_checks.h"
#include "publish/verb_options.h"
#include "trust/signature.h"

#include <QFile>
#include <QJsonArray>

namespace updater {

namespace {

// inspect puts exactly one of these three lines into its text: this one when no key was given,
// otherwise the one matching the result of the signature check.
const QString kSignatureNotChecked =
    QStringLiteral("signature: not checked (give --key or --public-key to check it)");
const QString kSignatureGood = QStringLiteral("signature: verifies under the given key");
const QString kSignatureBad = QStringLiteral("signature: does NOT verify under the given key");
// Goes to the text listing only, after the delta's totals. It brings its own line feeds, so
// nothing has to be added behind it.
const QString kDeltaChoicesNotStored = QStringLiteral(
    "why each file got its kind is not stored in a delta, only the kind and its data: the delta verb "
    "prints every candidate's size and the reason when it writes one (--json: \"choices\")\n");

const QString kInspectDeltaNeedsFrom =
    QStringLiteral("a delta's manifest is a patch against the release it applies to: give that release's "
                   "signed directory with --from");

// What the command line gave. from is optional so that inspect can tell "not given" apart from a
// value, and refuse a delta without it before reading the delta.
struct InspectOptions {
    VerificationKeyOptions keys;
    std::optional<QString> from; // a delta's: the release it applies to
    QString path;
};

// What inspect shows of a package or a delta: the file, its manifest pair and its entries.
struct Listing {
    // The fields from here to expandedBytes are copied by listingOf; those after it are filled by
    // listPackage or listDelta.
    qint64 sizeBytes = 0;
    QByteArray sha256;
    QByteArray manifestBytes;
    QByteArray signature;
    QByteArray manifestSha256;
    ReleaseManifest manifest;
    qint64 expandedBytes = 0;
    QString head;    // the file's own lines before the release's identity
    QString entries; // the table of entries and its total
    QString helper;  // which key the release's helper trusts, where the file tells
    // Members that inspect merges into the common result at the end, so they must be complete when
    // the list function returns.
    QJsonObject json;
};

// The fields a package and a delta have alike (PackageContents, DeltaContents).
template <typename Contents> Listing listingOf(const Contents &contents) {
    // Works by member name alone, so both contents types must keep these seven names. The listing
    // returned has empty head, entries, helper and json; callers assign it first and fill those
    // afterwards, since a later assignment would wipe them.
    Listing listing;
    listing.sizeBytes = contents.sizeBytes;
    listing.sha256 = contents.sha256;
    listing.manifestBytes = contents.manifestBytes;
    listing.signature = contents.signature;
    listing.manifestSha256 = contents.manifestSha256;
    listing.manifest = contents.manifest;
    listing.expandedBytes = contents.expandedBytes;
    return listing;
}

// Both numbers are padded on the left to 12 characters. With an empty kind a row starts with 26
// characters of columns; a delta's five-character kind makes that 31. The headings go through this
// function too, which keeps them over their numbers.
QString entryColumns(const QString &kind, const QString &unpacked, const QString &stored) {
    return QStringLiteral("%1%2 %3 ").arg(kind).arg(unpacked, 12).arg(stored, 12);
}

// What an entry keeps of its file's size, as a percentage column ("100.0%" for an empty file).
QString ratioColumn(qint64 stored, qint64 expanded) {
    // 250 bytes stored for a file of 1000 give 0.25, shown as " 25.0%". Data larger than the file
    // goes above 100%: 14 bytes for a file of 1 give "1400.0%", which is wider than the 6
    // characters and pushes the path one place to the right, because the width is a minimum. The
    // test for 0 avoids a division by zero.
    const double ratio = expanded > 0 ? double(stored) / double(expanded) : 1.0;
    return QStringLiteral("%1 ").arg(QString::number(ratio * 100.0, 'f', 1) + u'%', 6);
}

// The unpacked content of one entry of a package whose layout readPackageContents accepted (its entries
// in file order); empty when it cannot be read or unpacked.
QByteArray packageEntryContent(const QString &path, const PackageContents &contents, const QString &key) {
    // The first entry starts behind the magic, four more bytes, the manifest and the signature.
    // Offsets are computed here from sizes, so any change to the package layout must be made here
    // as well.
    qint64 offset = kPackageMagic.size() + 4 + contents.manifestBytes.size() + kPackageSignatureLength;
    for (const PackageEntryHeader &entry : contents.entries) {
        // The path counts in UTF-8 bytes, not in QString's UTF-16 units. "orvane.exe" has 10
        // bytes, which makes a header of 2 + 10 + 16 = 28 bytes; a path with other than ASCII
        // letters takes more bytes than its length() says.
        const qint64 header = 2 + entry.path.toUtf8().size() + 8 + 8;
        // An entry that is not wanted is passed over by arithmetic alone; the file is opened once
        // the wanted entry is found.
        if (entry.path != key) {
            offset += header + entry.storedSize;
            continue;
        }
        QFile file(path);
        // offset is the start of the entry's header here, so its data begins header bytes further
        // on.
        if (!file.open(QIODevice::ReadOnly) || !file.seek(offset + header)) return {};
        // The stored data is qCompress's form: the unpacked size, then one zlib stream.
        return qUncompress(file.read(entry.storedSize));
    }
    // No entry has this path. The caller gets the same empty result as for a failed read.
    return {};
}

// The line and the JSON members that say which key the release's helper trusts, and which it takes as its
// predecessor (null when none).
void reportHelperKey(const QList<QByteArray> &keys, const QList<QByteArray> &predecessors, QString &text,
                     QJsonObject &json) {
    // Several predecessor keys count as none: with two of them there is no telling which one is
    // meant.
    const QByteArray predecessor = predecessors.size() == 1 ? predecessors.first() : QByteArray();
    // The member is written in either case, as null when there is no single predecessor, so a
    // reader of the JSON finds it in every package listing.
    json.insert(QStringLiteral("helperPredecessorKey"),
                predecessor.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(predecessor)));
    if (keys.size() == 1) {
        text += helperKeyLines(keys.first(), predecessor);
        json.insert(QStringLiteral("helperPublicKey"), QString::fromLatin1(keys.first()));
        return;
    }
    // No key at all, or more than one. The text tells these two cases apart and names all keys
    // found; the JSON has null for both.
    QStringList names;
    for (const QByteArray &key : keys) names.append(QString::fromLatin1(key));
    text += QStringLiteral("orvane-updater.exe: ") +
            (keys.isEmpty() ? kHelperNoKey : kHelperManyKeys.arg(keys.size()).arg(names.join(QStringLiteral(", ")))) +
            u'\n';
    json.insert(QStringLiteral("helperPublicKey"), QJsonValue::Null);
}

// The layout must be accepted before anything else, because packageEntryContent finds the helper
// by adding up the sizes read here. On failure listing is left as it was.
bool listPackage(const QString &path, Listing &listing, QString *message) {
    PackageContents contents;
    if (!readPackageContents(path, contents, message)) return false;
    listing = listingOf(contents);
    // Unpacks the whole helper into memory. When the package has no such entry this is empty, and
    // the search for marked keys runs over no bytes.
    const QByteArray helper = packageEntryContent(path, contents, kUpdaterFileName);
    reportHelperKey(markedPublicKeys(helper), markedPublicKeys(helper, MarkedKey::Predecessor), listing.helper,
                    listing.json);
    listing.head = QStringLiteral("package: %1 bytes, sha256 %2\n")
                       .arg(contents.sizeBytes)
                       .arg(QString::fromLatin1(contents.sha256));
    // Sums the entries' data without their headers, the manifest or the signature, so the total is
    // smaller than the size of the package file.
    qint64 stored = 0;
    QJsonArray entries;
    listing.entries = entryColumns({}, QStringLiteral("unpacked"), QStringLiteral("stored")) +
                      QStringLiteral("%1 path\n").arg(QStringLiteral("ratio"), 6);
    for (const PackageEntryHeader &entry : contents.entries) {
        stored += entry.storedSize;
        listing.entries +=
            entryColumns({}, QString::number(entry.expandedSize), QString::number(entry.storedSize)) +
            ratioColumn(entry.storedSize, entry.expandedSize) + entry.path + u'\n';
        // The ratio is left out of the JSON, since both sizes it comes from are there.
        entries.append(QJsonObject{{QStringLiteral("path"), entry.path},
                                   {QStringLiteral("expandedSize"), entry.expandedSize},
                                   {QStringLiteral("storedSize"), entry.storedSize}});
    }
    listing.entries += QStringLiteral("%1 entries, %2 bytes unpacked, %3 bytes stored\n")
                           .arg(contents.entries.size())
                           .arg(contents.expandedBytes)
                           .arg(stored);
    // Inserted one by one, not assigned as a whole: reportHelperKey has already put its members
    // into this object.
    listing.json.insert(QStringLiteral("storedBytes"), stored);
    listing.json.insert(QStringLiteral("entries"), entries);
    return true;
}

// installedDirectory is the release the delta applies to, without which its manifest cannot be
// read. helper stays empty here, so inspect's text has no line about the helper's key for a delta.
bool listDelta(const QString &path, const QString &installedDirectory, Listing &listing, QString *message) {
    DeltaContents contents;
    if (!readDeltaContents(path, installedDirectory, contents, message)) return false;
    listing = listingOf(contents);
    listing.head =
        QStringLiteral("delta: %1 bytes, sha256 %2\napplies to the release whose manifest has "
                       "sha256 %3\n")
            .arg(contents.sizeBytes)
            .arg(QString::fromLatin1(contents.sha256), QString::fromLatin1(contents.fromManifestSha256));
    // Indexed by the distance of a kind from Take: 0 taken, 1 patched, 2 full, 3 diffed. The kinds
    // must stay consecutive from Take, and a fifth one needs a larger array here and a new place
    // in the totals.
    qint64 counts[4] = {0, 0, 0, 0};
    QJsonArray entries;
    listing.entries =
        entryColumns(QStringLiteral("kind "), QStringLiteral("unpacked"), QStringLiteral("data")) +
        QStringLiteral("%1 path\n").arg(QStringLiteral("ratio"), 6);
    for (const DeltaEntry &entry : contents.entries) {
        const int kind = int(entry.kind) - int(DeltaEntryKind::Take);
        ++counts[kind];
        const QString kindName = deltaKindName(entry.kind);
        QJsonObject json{{QStringLiteral("path"), entry.path},
                         {QStringLiteral("kind"), kindName},
                         {QStringLiteral("expandedSize"), entry.expandedSize},
                         {QStringLiteral("dataSize"), entry.dataSize}};
        // Stays empty for a full entry, which uses no installed file.
        QString from;
        // A take names its installed file by digest, while a patch or diff names it by path; the
        // JSON follows with takeSha256 or base.
        if (entry.kind == DeltaEntryKind::Take) {
            from = QStringLiteral(" (the installed file with sha256 %1)")
                       .arg(QString::fromLatin1(entry.takeSha256));
            json.insert(QStringLiteral("takeSha256"), QString::fromLatin1(entry.takeSha256));
        } else if (entry.kind == DeltaEntryKind::Patch || entry.kind == DeltaEntryKind::Diff) {
            from = QStringLiteral(" (from the installed %1)").arg(entry.source);
            json.insert(QStringLiteral("base"), entry.source);
        }
        // Padded to five characters, the width of "kind " in the heading.
        listing.entries += entryColumns(kindName.leftJustified(5), QString::number(entry.expandedSize),
                                        QString::number(entry.dataSize)) +
                           ratioColumn(entry.dataSize, entry.expandedSize) + entry.path + from + u'\n';
        entries.append(json);
    }
    // The totals print diffed before full, so counts[3] is passed ahead of counts[2]. With counts
    // of 5, 2, 1 and 3 the line reads "11 entries (5 taken, 2 patched, 3 diffed, 1 full)". Each
    // arg() fills the lowest place number left, so the order of the calls must follow the numbers.
    listing.entries +=
        QStringLiteral("%1 entries (%2 taken, %3 patched, %4 diffed, %5 full), %6 bytes unpacked, %7 "
                       "bytes of data; %8 files kept as installed\n")
            .arg(contents.entries.size())
            .arg(counts[0])
            .arg(counts[1])
            .arg(counts[3])
            .arg(counts[2])
            .arg(contents.expandedBytes)
            .arg(contents.dataBytes)
            .arg(contents.kept) +
        kDeltaChoicesNotStored;
    // Assigning the whole object loses nothing, as listDelta has put no member into it before.
    listing.json = {{QStringLiteral("fromManifestSha256"), QString::fromLatin1(contents.fromManifestSha256)},
                    {QStringLiteral("dataBytes"), contents.dataBytes},
                    {QStringLiteral("takes"), counts[0]},
                    {QStringLiteral("patches"), counts[1]},
                    {QStringLiteral("fullEntries"), counts[2]},
                    {QStringLiteral("diffs"), counts[3]},
                    {QStringLiteral("kept"), contents.kept},
                    {QStringLiteral("entries"), entries}};
    return true;
}

// Settles the key, then the kind of file, then lists it. Failures up to there end the verb without
// a listing. From then on problems are collected, so that the listing can be shown together with
// them.
int inspect(const InspectOptions &options, VerbReport &report) {
    const QString &path = options.path;
    const bool keyGiven = options.keys.given();
    TrustAnchor anchor;
    // anchor is filled only when a key was given, and is used below under the same condition. A
    // key that cannot be used ends the verb before the file is opened.
    if (keyGiven && !chooseTrustAnchor(options.keys, report, anchor)) return report.refuse();
    Listing listing;
    QString message;
    // The file itself decides what it is, so the user does not have to say.
    const bool delta = looksLikeDelta(path);
    if (delta && !options.from) {
        report.problem(path, kInspectDeltaNeedsFrom);
        return report.refuse();
    }
    // Reading *options.from is valid because a delta without it was refused above.
    if (!(delta ? listDelta(path, *options.from, listing, &message) : listPackage(path, listing, &message))) {
        report.problem(path, message);
        return report.refuse();
    }
    QString text = listing.head + identityText(listing.manifest);
    text += QStringLiteral("manifest: %1 bytes, sha256 %2\n")
                .arg(listing.manifestBytes.size())
                .arg(QString::fromLatin1(listing.manifestSha256));
    QString signatureLine = kSignatureNotChecked;
    if (keyGiven) {
        // The signature covers the exact manifest bytes the reader returned. Writing the parsed
        // manifest out again could change its spacing and fail a good signature.
        const bool good = verifySignatureWithKey(anchor.trusted, listing.manifestBytes, listing.signature);
        // No return here: the listing still helps to find out which release was signed with
        // another key.
        if (!good) report.problem(path, kOtherKey);
        signatureLine = good ? kSignatureGood : kSignatureBad;
    }
    text += signatureLine + u'\n' + listing.helper + listing.entries;
    checkManifest(listing.manifest, report, path);
    // A refusal still prints the listing, so the publisher sees what the problems are about. Under
    // --json an empty text is written instead, since the listing is not JSON.
    if (!report.problems.isEmpty()) {
        report.out << (report.json ? QString() : text);
        return report.refuse();
    }
    QJsonObject result = artefactJson(listing.manifest, listing.sizeBytes, listing.sha256, listing.expandedBytes);
    result.insert(QStringLiteral("manifestSha256"), QString::fromLatin1(listing.manifestSha256));
    // A signature that failed has already led to a refusal, so true in a finished result means
    // that it verified.
    result.insert(QStringLiteral("signatureChecked"), keyGiven);
    // insert replaces a member of the same name, so the file's own members win over the common
    // ones.
    for (auto it = listing.json.begin(); it != listing.json.end(); ++it)
        result.insert(it.key(), it.value());
    return report.done(result, text);
}

} // namespace

Verb inspectVerb() {
    using O = InspectOptions;
    return makeVerb<O>(
        {"inspect", "<package or delta file>",
         "Lists a package (the release's identity, the manifest, every entry with its sizes and compression) "
         "or a delta (the same, the release it applies to, and how each file is made: taken, patched or "
         "full; --from names the release it applies to). Exit 0 when the layout and the manifest rules hold "
         "(and the signature, when a key is given).",
         "orvane-publish inspect orvane-1.4.2.package"},
        fields<O>({within(&O::keys, verificationKeyFields()),
                   {option({"from", "directory",
                            "for a delta: the signed release it applies to (the delta's manifest is a patch "
                            "against that release's)"},
                           &O::from),
                    toolOption<O>(kJsonOption)}}),
        {&O::path}, {}, inspect);
}

} // namespace updater
