/*
 * Publishes one release into a feed directory: signs the release tree, packs it, makes deltas from
 * the feed's newest earlier releases, signs an offer and writes the results into the feed. The
 * steps run as verbs of the publishing tool, called in-process with captured output, and the
 * digests and sizes in their JSON name the artefacts and fill the history. Everything is first
 * built in a temporary directory, so the feed stays untouched until the offer exists. Problems
 * gather in one list, and a list that is not empty ends the run at the next check. The history
 * file links runs: it says which packages can serve as delta bases, which build number is the
 * highest and which artefacts pruning must keep.
 */
#include "publish/feed_release.h"

#include "base/file_io.h"
#include "package/package_staging.h"
#include "publish/offer_writer.h"
#include "publish/package_reader.h"
#include "publish/publish_tool.h"
#include "publish/signing.h"
#include "trust/offer.h"
#include "trust/update_source.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUrl>

namespace updater {

namespace {

const QString kBadDeltaCount = QStringLiteral("must be a whole number from 0 to %1");
const QString kBadPruneCount = QStringLiteral("must be a whole number from 1 to %1");
const QString kBaseUrlForm = QStringLiteral("must be an https address ending in \"/\"");
const QString kBaseUrlRefused =
    QStringLiteral("clients refuse addresses below it: it must be https, port 443 or none, no user name or "
                   "fragment, and its host one of the source's allowed hosts (%1)");
const QString kSourceUnusable = QStringLiteral("cannot be read or clients refuse it (%1)");
const QString kFeedNotDirectory = QStringLiteral("exists and is not a directory");
const QString kNested =
    QStringLiteral("the release directory and the feed directory must not lie in each other");
const QString kHistoryMalformed =
    QStringLiteral("is not a feed history this tool wrote; move it away to start a new feed");
const QString kBuildNotNewer =
    QStringLiteral("build %1 is not higher than build %2 of release %3, the feed's newest");
const QString kBaseUnusable =
    QStringLiteral("the package of release %1 in the history cannot be staged to make a delta from it: %2");
const QString kNoScratch = QStringLiteral("no temporary directory for the release's artefacts");
const QString kStepFailed = QStringLiteral("%1 refused without a reason (exit %2)");
const QString kCopyFailed = QStringLiteral("cannot be written into the feed directory: %1");
const QString kRestoreFailed =
    QStringLiteral("the old history could not be put back after a failed write: %1; restore it by hand");

const QString kProgressChecking = QStringLiteral("release: checking the options and the feed directory\n");
const QString kProgressSigning = QStringLiteral("release: signing %1\n");
const QString kProgressPacking = QStringLiteral("release: packing\n");
const QString kProgressBase = QStringLiteral("release: rebuilding release %1 from its package\n");
// Filled in this order: the old version, the delta's size, the package's size, and kKept or
// kDropped.
const QString kProgressDelta = QStringLiteral("release: delta from %1: %2 bytes (package %3): %4\n");
const QString kProgressOffer =
    QStringLiteral("release: signing the offer, staging every artefact on trial\n");
const QString kProgressWriting = QStringLiteral("release: writing %1 files into %2\n");
const QString kProgressRemoved = QStringLiteral("release: pruned %1\n");
const QString kProgressNotRemoved = QStringLiteral("release: could not prune %1\n");
const QString kKept = QStringLiteral("kept");
const QString kDropped = QStringLiteral("dropped, not at most half the package");

// The upper bound for --deltas. Zero is allowed there and gives a release with no deltas, whereas
// --prune starts at 1 because the new release itself has to stay.
constexpr int kMaxDeltaBases = 16;
constexpr int kMaxPrune = 1000;
// A delta is offered only when it saves at least half the package's download.
constexpr qint64 kDeltaShareDenominator = 2;
constexpr qint64 kCopyChunk = 1 << 20;

// A content-addressed artefact's name in the feed directory.
const QRegularExpression kArtefactName(QStringLiteral("^[0-9a-f]{64}\\.(package|delta)$"));

// What one verb left behind. An exitCode of -1 means that the verb has not run yet.
struct VerbRun {
    int exitCode = -1;
    QString out;
    QString err;
    QJsonObject json;
};

// Runs one of the tool's verbs as the publisher would; --json verbs have their object parsed.
VerbRun runVerb(const QStringList &arguments) {
    // The inner block destroys both streams before run.out is read, so the strings are complete
    // when the parsing starts.
    VerbRun run;
    {
        QTextStream out(&run.out);
        QTextStream err(&run.err);
        run.exitCode = runPublishTool(arguments, out, err);
    }
    // Output that is not a JSON object gives an empty object here, as with sign-tree, which is run
    // without --json. Lookups in it then give empty strings, arrays and zeros, so callers check
    // exitCode before they use a value.
    run.json = QJsonDocument::fromJson(run.out.toUtf8()).object();
    return run;
}

// The problems a refused verb gave: its JSON's "problems", else its lines on standard error.
void collectProblems(const VerbRun &run, const QString &verb, QList<ReleaseProblem> &problems) {
    // The list may already hold problems from earlier steps or other delta bases, so each fallback
    // below compares with this size instead of asking whether the list is empty.
    const qsizetype before = problems.size();
    for (const QJsonValue &value : run.json.value(QLatin1StringView("problems")).toArray()) {
        const QJsonObject problem = value.toObject();
        problems.append({problem.value(QLatin1StringView("file")).toString(),
                         problem.value(QLatin1StringView("rule")).toString()});
    }
    if (problems.size() == before)
        for (const QString &line : run.err.split(u'\n', Qt::SkipEmptyParts)) {
            // Only a colon followed by a space separates the file from the rule: "data/a.bin: too
            // large" becomes "data/a.bin" and "too large", while the colon of a drive letter, as
            // in "C:/a", does not split. A line without the separator becomes a rule with no file.
            const qsizetype colon = line.indexOf(QStringLiteral(": "));
            problems.append(colon < 0 ? ReleaseProblem{{}, line}
                                      : ReleaseProblem{line.left(colon), line.mid(colon + 2)});
        }
    // At least one problem is added for every refused verb. The delta loop depends on this: it
    // carries on after a refusal, and only the list stops the run afterwards.
    if (problems.size() == before) problems.append({{}, kStepFailed.arg(verb).arg(run.exitCode)});
}

// Both bounds are included. Empty text, trailing letters and numbers too large for int fail in
// toInt. The value is overwritten even on failure, so it may be used only after true.
bool parseCount(const QString &text, int low, int high, int &value) {
    bool isNumber = false;
    value = text.toInt(&isNumber);
    return isNumber && value >= low && value <= high;
}

// canonicalFilePath follows symbolic links but returns an empty string for a path that does not
// exist, such as a feed not created yet. In liesIn an empty outer path would match everything that
// starts with a slash, hence the cleaned absolute path instead.
QString resolved(const QString &path) {
    const QFileInfo info(path);
    return info.exists() ? info.canonicalFilePath() : QDir::cleanPath(info.absoluteFilePath());
}

// Equal paths count as lying in each other. The slash added to the outer path keeps siblings
// apart: "/srv/feed-old" starts with "/srv/feed" but not with "/srv/feed/".
bool liesIn(const QString &path, const QString &directory) {
    const QString inner = resolved(path);
    const QString outer = resolved(directory);
    return inner == outer || inner.startsWith(outer + u'/');
}

// One release as the history records it; its files are names in the feed directory.
struct HistoryRelease {
    QString version;
    qint64 build = 0;
    QString manifestSha256;
    QString package;
    QStringList deltas;
    // The only member historyBytes writes back. Fields that are not parsed, such as "issuedAt",
    // survive a rewrite through it, and a change to another member is lost unless it is made here
    // too.
    QJsonObject json; // as read or to be written
};

// Keeps the file's order, oldest first: publishRelease takes the last entry as the newest, and the
// delta bases and pruning count from the end. On false, the list may hold the entries read before
// the bad one.
bool readHistory(const QByteArray &bytes, QList<HistoryRelease> &releases) {
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject()) return false;
    for (const QJsonValue &value : document.object().value(QLatin1StringView("releases")).toArray()) {
        const QJsonObject object = value.toObject();
        HistoryRelease release;
        release.version = object.value(QLatin1StringView("version")).toString();
        release.build = object.value(QLatin1StringView("build")).toInteger();
        release.manifestSha256 = object.value(QLatin1StringView("manifestSha256")).toString();
        release.package = object.value(QLatin1StringView("package")).toString();
        for (const QJsonValue &delta : object.value(QLatin1StringView("deltas")).toArray())
            release.deltas.append(delta.toObject().value(QLatin1StringView("file")).toString());
        release.json = object;
        // Names are later joined to the feed directory's path to open files, so only a bare digest
        // with a known suffix is accepted. A name such as "../x.package" makes the whole history
        // malformed.
        if (release.version.isEmpty() || release.build < 1 ||
            !kArtefactName.match(release.package).hasMatch())
            return false;
        for (const QString &delta : release.deltas)
            if (!kArtefactName.match(delta).hasMatch()) return false;
        releases.append(release);
    }
    // toArray turns a missing or mistyped "releases" into an empty array, which the loop passes
    // over without complaint. This check tells that case from a history that really is empty.
    return document.object().value(QLatin1StringView("releases")).isArray();
}

// The "manifestSha256" of the offer in the feed's envelope as it stands (not verified: it only tells which
// release of the history is the one offered); empty when there is none.
QString offeredManifestSha256(const QString &feed) {
    return unverifiedOfferPayload(
               readFileLimited(QDir(feed).filePath(kFeedEnvelopeFileName), kMaxEnvelopeSize))
        .value(QLatin1StringView("manifestSha256"))
        .toString();
}

QByteArray historyBytes(const QList<HistoryRelease> &releases) {
    QJsonArray list;
    for (const HistoryRelease &release : releases)
        list.append(release.json);
    return QJsonDocument(QJsonObject{{QStringLiteral("releases"), list}}).toJson(QJsonDocument::Indented);
}

// Copies a file into the feed directory under its final name, through a save file beside it that is
// flushed and renamed only when whole.
bool copyInto(const QString &from, const QString &to, QString *message) {
    QFile source(from);
    QSaveFile target(to);
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly)) {
        *message = source.isOpen() ? target.errorString() : source.errorString();
        return false;
    }
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(kCopyChunk);
        // An empty chunk before the end of the source means that the read failed. Without this
        // test the loop would go on for ever, since atEnd would not become true.
        if (chunk.isEmpty() || target.write(chunk) != chunk.size()) {
            *message = target.errorString();
            target.cancelWriting();
            return false;
        }
    }
    if (!target.commit()) {
        *message = target.errorString();
        return false;
    }
    return true;
}

// The scratch file must exist until writeFeed has copied it, so the temporary directory has to
// outlive that call.
struct Artefact {
    QString scratchPath;
    QString name; // in the feed directory
};

// Puts the artefacts, the history and the envelope into the feed, in that order. On failure removes what
// this call added and restores the history that was there, so the feed is as it was.
bool writeFeed(const QString &feed, const QList<Artefact> &artefacts, const QByteArray &oldHistory,
               bool hadHistory, const QByteArray &newHistory, const QByteArray &envelope,
               QList<ReleaseProblem> &problems) {
    // The envelope goes last because it is what offers the release: a reader of the feed does not
    // meet an offer whose artefacts are still to be copied. A stop just before it leaves a history
    // entry that the next publishRelease recognises and drops.
    const QDir directory(feed);
    QStringList added;
    QString message;
    // Noted before mkpath, so that a failed run removes only a directory made here. The rmdir at
    // the end does nothing if the directory still has files in it.
    const bool created = !pathExists(feed);
    bool ok = QDir().mkpath(feed);
    if (!ok) problems.append({feed, kCopyFailed.arg(saveFailureMessage(feed))});
    for (const Artefact &artefact : artefacts) {
        if (!ok) break;
        const QString target = directory.filePath(artefact.name);
        // A file that was already there is not put in the added list, so undoing a failed write
        // cannot delete an artefact that an earlier release still uses.
        if (pathExists(target)) continue; // the same bytes: the name is their digest
        if (!copyInto(artefact.scratchPath, target, &message)) {
            problems.append({target, kCopyFailed.arg(message)});
            ok = false;
        } else {
            added.append(target);
        }
    }
    const QString historyPath = directory.filePath(kFeedHistoryFileName);
    if (ok && !saveFileAtomically(historyPath, newHistory, &message)) {
        problems.append({historyPath, kCopyFailed.arg(message)});
        ok = false;
    }
    // True just when the new history has been saved. It is taken before the envelope's failure can
    // clear ok, since only a replaced history needs putting back.
    const bool historyReplaced = ok;
    const QString envelopePath = directory.filePath(kFeedEnvelopeFileName);
    if (ok && !saveFileAtomically(envelopePath, envelope, &message)) {
        problems.append({envelopePath, kCopyFailed.arg(message)});
        ok = false;
    }
    if (ok) return true;
    if (historyReplaced) {
        // With no earlier history, going back means deleting the new file; writing the empty
        // oldHistory would leave a file that readHistory refuses on the next run.
        const bool restored =
            hadHistory ? saveFileAtomically(historyPath, oldHistory, &message) : QFile::remove(historyPath);
        if (!restored) problems.append({historyPath, kRestoreFailed.arg(message)});
    }
    for (const QString &path : added)
        QFile::remove(path);
    if (created) QDir().rmdir(feed);
    return false;
}

} // namespace

// Expects result.problems to be empty on entry, because any entry counts as a failure at the
// checks below. Each false return leaves at least one problem there, and result.summary is filled
// only on success.
bool publishRelease(const FeedReleaseOptions &options, QTextStream &progress, FeedReleaseResult &result) {
    QList<ReleaseProblem> &problems = result.problems;
    progress << kProgressChecking << Qt::flush;

    int deltaCount = 0;
    int pruneCount = 0;
    int days = 0;
    if (!parseCount(options.deltas, 0, kMaxDeltaBases, deltaCount))
        problems.append({QStringLiteral("--deltas"), kBadDeltaCount.arg(kMaxDeltaBases)});
    // An empty --prune leaves pruneCount at 0, which further down means that nothing is pruned.
    if (!options.prune.isEmpty() && !parseCount(options.prune, 1, kMaxPrune, pruneCount))
        problems.append({QStringLiteral("--prune"), kBadPruneCount.arg(kMaxPrune)});
    // Only the range is checked here; the offer verb later gets the option's text, not the parsed
    // number.
    if (!parseCount(options.days, 1, int(kMaxOfferLifetimeDays), days))
        problems.append({QStringLiteral("--days"), kBadDays.arg(kMaxOfferLifetimeDays)});
    (void)readRollout(options.rollout, kOfferRolloutSpecs, false, problems);

    // The addresses are checked before anything is signed, so that a wrong source or base costs nothing.
    UpdateSource source;
    QString message;
    // The option holds either the source's JSON itself, known by its opening brace, or the path of
    // a file with it.
    const QByteArray sourceText = options.source.trimmed().startsWith(u'{')
                                      ? options.source.toUtf8()
                                      : readFileLimited(options.source, kRecordSizeCap);
    const QUrl base(options.baseUrl, QUrl::StrictMode);
    if (!loadUpdateSource(sourceText, source, &message)) {
        problems.append({QStringLiteral("--source"), kSourceUnusable.arg(message)});
    } else if (!base.isValid() || !options.baseUrl.endsWith(u'/')) {
        // Artefact addresses are made by appending a name to this text, whereas resolved() below
        // replaces whatever follows the last slash. The two agree only when the base ends in a
        // slash, so that is tested before the probe name is resolved.
        problems.append({QStringLiteral("--base-url"), kBaseUrlForm});
    } else if (!isAllowedUrl(base.resolved(QUrl(QStringLiteral("a.package"))), source.allowedHosts)) {
        problems.append({QStringLiteral("--base-url"),
                         kBaseUrlRefused.arg(source.allowedHosts.join(QStringLiteral(", ")))});
    }

    const QString feed = options.feedDirectory;
    const QFileInfo feedInfo(feed);
    if (feedInfo.exists() && !feedInfo.isDir()) problems.append({feed, kFeedNotDirectory});
    if (liesIn(feed, options.releaseDirectory) || liesIn(options.releaseDirectory, feed))
        problems.append({feed, kNested});

    const QString historyPath = QDir(feed).filePath(kFeedHistoryFileName);
    const bool hadHistory = pathExists(historyPath);
    const QByteArray oldHistory = hadHistory ? readFileLimited(historyPath, kRecordSizeCap) : QByteArray();
    QList<HistoryRelease> history;
    if (hadHistory && !readHistory(oldHistory, history)) problems.append({historyPath, kHistoryMalformed});
    // A run killed between writing the history and the envelope left a newest release that no client was
    // ever offered: it is dropped here, so that the same release can be published again.
    if (!history.isEmpty() && history.last().manifestSha256 != offeredManifestSha256(feed))
        history.removeLast();
    // An equal build is refused as well: with 41 as the newest, 41 fails and 42 passes. Text that
    // is not a number is not reported here and goes on to sign-tree unchanged.
    if (!history.isEmpty()) {
        bool isNumber = false;
        const qint64 build = options.build.toLongLong(&isNumber);
        if (isNumber && build <= history.last().build)
            problems.append(
                {QStringLiteral("--build"),
                 kBuildNotNewer.arg(build).arg(history.last().build).arg(history.last().version)});
    }
    SigningKey key;
    TrustAnchor anchor;
    if (SigningKey::load(options.keyPath, key, &message)) {
        // The old packages are staged below against an anchor made from the public half of the key
        // that signs this release.
        anchor = {key.publicKeyBlob(), {}};
    } else {
        problems.append({QStringLiteral("--key"), message});
    }
    // The checks above only add to the list, so one run reports all they find. No verb has run
    // before this point.
    if (!problems.isEmpty()) return false;

    progress << kProgressSigning.arg(options.releaseDirectory) << Qt::flush;
    // This has to come first, since the package and the deltas are made from the signed tree. The
    // verb runs without --json, so its problems are read from standard error.
    const VerbRun signing = runVerb(
        QStringList{QStringLiteral("sign-tree"), QStringLiteral("--key"), options.keyPath,
                    QStringLiteral("--version"), options.version, QStringLiteral("--build"), options.build,
                    QStringLiteral("--replace")} +
        optionArguments(kNextPublicKeyOption, options.nextPublicKey) + QStringList{options.releaseDirectory});
    if (signing.exitCode != kPublishDone) {
        collectProblems(signing, QStringLiteral("sign-tree"), problems);
        return false;
    }

    // Deleted with its contents on every return from here on; only what writeFeed copies outlives
    // the run.
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        problems.append({{}, kNoScratch});
        return false;
    }
    progress << kProgressPacking << Qt::flush;
    const QString packagePath = scratch.filePath(QStringLiteral("release.package"));
    const VerbRun packing =
        runVerb({QStringLiteral("package"), QStringLiteral("--json"), options.releaseDirectory, packagePath});
    if (packing.exitCode != kPublishDone) {
        collectProblems(packing, QStringLiteral("package"), problems);
        return false;
    }
    const qint64 packageSize = packing.json.value(QLatin1StringView("sizeBytes")).toInteger();
    // The name must fit kArtefactName, or the next run would refuse the history that records it.
    const QString packageName =
        packing.json.value(QLatin1StringView("sha256")).toString() + QStringLiteral(".package");
    QList<Artefact> artefacts{{packagePath, packageName}};

    // The bases: the newest releases of the feed, their trees rebuilt from their packages as a client's
    // staging unpacks them, so a delta is made from exactly what players of that release have.
    QJsonArray keptDeltas;
    QJsonArray droppedDeltas;
    QStringList offerDeltaArguments;
    QJsonArray historyDeltas;
    // Takes the last deltaCount entries, oldest first: 5 releases and a count of 3 give the
    // indexes 2, 3 and 4. With 2 releases the subtraction gives -1 and max makes it 0; a count of
    // 0 starts at the end, so the loop does not run.
    for (qsizetype i = std::max<qsizetype>(0, history.size() - deltaCount); i < history.size(); ++i) {
        const HistoryRelease &old = history.at(i);
        progress << kProgressBase.arg(old.version) << Qt::flush;
        const QString baseTree = scratch.filePath(QStringLiteral("base-%1").arg(i));
        PackageContents contents;
        const QString oldPackage = QDir(feed).filePath(old.package);
        bool staged = readPackageContents(oldPackage, contents, &message);
        if (staged) staged = stagePackage(anchor, oldPackage, baseTree, offerOfPackage(contents), &message);
        if (!staged) {
            // The loop goes on to the next base so that one run names every unusable one. The
            // check after the loop then ends the run, rather than publishing with fewer deltas
            // than asked for.
            problems.append({oldPackage, kBaseUnusable.arg(old.version, message)});
            continue;
        }
        const QString deltaPath = scratch.filePath(QStringLiteral("from-%1.delta").arg(i));
        const VerbRun delta =
            runVerb({QStringLiteral("delta"), QStringLiteral("--json"), QStringLiteral("--from"), baseTree,
                     QStringLiteral("--to"), options.releaseDirectory, deltaPath});
        if (delta.exitCode != kPublishDone) {
            collectProblems(delta, QStringLiteral("delta"), problems);
            continue;
        }
        const qint64 size = delta.json.value(QLatin1StringView("sizeBytes")).toInteger();
        // For a package of 100 bytes a delta of 50 is kept, since 100 <= 100, and one of 51 is
        // dropped, since 102 > 100.
        const bool keep = size * kDeltaShareDenominator <= packageSize;
        progress << kProgressDelta.arg(old.version).arg(size).arg(packageSize).arg(keep ? kKept : kDropped)
                 << Qt::flush;
        const QJsonObject about{
            {QStringLiteral("fromVersion"), old.version},
            {QStringLiteral("fromBuild"), old.build},
            {QStringLiteral("fromManifestSha256"), delta.json.value(QLatin1StringView("fromManifestSha256"))},
            {QStringLiteral("sizeBytes"), size}};
        // A dropped delta appears only in the summary: it is not copied, offered or recorded in
        // the history.
        if (!keep) {
            droppedDeltas.append(about);
            continue;
        }
        const QString name =
            delta.json.value(QLatin1StringView("sha256")).toString() + QStringLiteral(".delta");
        // A kept delta has to enter four places together: the files to copy, the summary, the
        // history that shields it from pruning, and the offer's arguments.
        artefacts.append({deltaPath, name});
        QJsonObject kept = about;
        kept.insert(QStringLiteral("file"), name);
        kept.insert(QStringLiteral("url"), options.baseUrl + name);
        keptDeltas.append(kept);
        historyDeltas.append(QJsonObject{
            {QStringLiteral("file"), name},
            {QStringLiteral("fromManifestSha256"), about.value(QLatin1StringView("fromManifestSha256"))}});
        // The offer verb reads the delta and the rebuilt base tree from the scratch directory, so
        // both must still be there when it runs.
        offerDeltaArguments << QStringLiteral("--delta") << deltaPath << QStringLiteral("--delta-url")
                            << options.baseUrl + name << QStringLiteral("--delta-from") << baseTree;
    }
    if (!problems.isEmpty()) return false;

    progress << kProgressOffer << Qt::flush;
    const QString envelopePath = scratch.filePath(kFeedEnvelopeFileName);
    const VerbRun offering = runVerb(
        QStringList{QStringLiteral("offer"), QStringLiteral("--json"), QStringLiteral("--key"),
                    options.keyPath, QStringLiteral("--package"), packagePath, QStringLiteral("--url"),
                    options.baseUrl + packageName, QStringLiteral("--source"), options.source,
                    QStringLiteral("--days"), options.days, QStringLiteral("--out"), envelopePath} +
        rolloutArguments(options.rollout, kOfferRolloutSpecs) + offerDeltaArguments);
    if (offering.exitCode != kPublishDone) {
        collectProblems(offering, QStringLiteral("offer"), problems);
        return false;
    }
    const QByteArray envelope = readFileLimited(envelopePath, kMaxEnvelopeSize);

    // Version, build and manifest digest come from the offer verb's output, so the history records
    // what was actually offered. The next run compares this digest with the envelope's, and a
    // mismatch would make it drop the release as never offered.
    HistoryRelease added;
    added.version = offering.json.value(QLatin1StringView("version")).toString();
    added.build = offering.json.value(QLatin1StringView("build")).toInteger();
    added.package = packageName;
    added.json = {
        {QStringLiteral("version"), added.version},
        {QStringLiteral("build"), added.build},
        {QStringLiteral("manifestSha256"), offering.json.value(QLatin1StringView("manifestSha256"))},
        {QStringLiteral("package"), packageName},
        {QStringLiteral("deltas"), historyDeltas},
        {QStringLiteral("issuedAt"), offering.json.value(QLatin1StringView("issuedAt"))}};
    for (const QJsonValue &delta : historyDeltas)
        added.deltas.append(delta.toObject().value(QLatin1StringView("file")).toString());
    QList<HistoryRelease> newHistory = history;
    newHistory.append(added);
    // The count includes the new release: --prune 3 with 5 entries skips the first 2 and keeps the
    // last 3. As the count is at least 1 here, the new release is always among them.
    if (pruneCount > 0 && newHistory.size() > pruneCount)
        newHistory = newHistory.mid(newHistory.size() - pruneCount);

    // The 2 stands for the history and the envelope. Artefacts already in the feed are counted
    // too, although writeFeed skips them.
    progress << kProgressWriting.arg(artefacts.size() + 2).arg(feed) << Qt::flush;
    if (!writeFeed(feed, artefacts, oldHistory, hadHistory, historyBytes(newHistory), envelope, problems))
        return false;

    // Only now that the feed names the new release alone may what no kept offer names go. A file left by
    // an interrupted prune is removed by the next one.
    QJsonArray removed;
    if (pruneCount > 0) {
        QStringList referenced;
        // A kept release protects its own package and the deltas leading to it, even when the
        // release such a delta starts from has been pruned.
        for (const HistoryRelease &release : newHistory)
            referenced << release.package << release.deltas;
        const QDir directory(feed);
        for (const QString &name : directory.entryList(QDir::Files, QDir::Name)) {
            // The name pattern also keeps the history, the envelope and unrelated files out of
            // reach, since only digest-named artefacts can be deleted.
            if (!kArtefactName.match(name).hasMatch() || referenced.contains(name)) continue;
            const bool gone = QFile::remove(directory.filePath(name));
            // The release is already published by now, so a file that cannot be deleted is
            // reported as progress and does not fail the run.
            progress << (gone ? kProgressRemoved : kProgressNotRemoved).arg(name) << Qt::flush;
            if (gone) removed.append(name);
        }
    }

    // Sums up the run for the caller; "removed" lists only the files that were really deleted.
    result.summary = {
        {QStringLiteral("version"), added.version},
        {QStringLiteral("build"), added.build},
        {QStringLiteral("feed"), QDir(feed).filePath(kFeedEnvelopeFileName)},
        {QStringLiteral("package"), QJsonObject{{QStringLiteral("file"), packageName},
                                                {QStringLiteral("url"), options.baseUrl + packageName},
                                                {QStringLiteral("sizeBytes"), packageSize}}},
        {QStringLiteral("deltas"), keptDeltas},
        {QStringLiteral("droppedDeltas"), droppedDeltas},
        {QStringLiteral("releasesInHistory"), newHistory.size()},
        {QStringLiteral("removed"), removed}};
    return true;
}

} // namespace updater
