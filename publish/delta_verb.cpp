// delta: the delta package from one signed release to the next.
#include "publish/verbs.h"

#include "publish/delta_writer.h"
#include "publish/progress.h"
#include "publish/verb_checks.h"
#include "publish/verb_options.h"
#include "release/release_identity.h"
#include "trust/version.h"

#include <QJsonArray>

namespace updater {

namespace {

const QString kDeltaSameDirectory = QStringLiteral("is the same directory as --from");
// %1 and %2 are the release in --to, %3 and %4 the one in --from.
const QString kDeltaNotNewer =
    QStringLiteral("release %1 (build %2) is not newer than --from's release %3 (build %4); clients take "
                   "only a higher version with a higher build");
// Filled with the kind, the path, the three candidate sizes and the reason, in that order.
const QString kChoiceLine = QStringLiteral("%1 %2: full %3, patch %4, diff %5 (%6)\n");
const QString kDeltaSummary =
    QStringLiteral("fromManifestSha256 %1\nsizeBytes %2\nsha256 %3\nexpandedBytes %4\n"
                   "entries: %5 taken, %6 patched, %7 diffed, %8 full; %9 files kept\n");

// The parsed command line; deltaVerb() binds each field to its option or positional argument by
// member pointer.
struct DeltaOptions {
    QString from;
    QString to;
    QString deltaPath;
};

// Runs the checks that need no diffing first, then writeDelta, then reports the same result as
// JSON and as text. Every refusal goes through the report, whose return value is passed back as
// this function's own.
int delta(const DeltaOptions &options, VerbReport &report) {
    const QString &from = options.from;
    const QString &to = options.to;
    const QString &deltaPath = options.deltaPath;
    // Nothing is returned here to test; what this records in the report is caught by the problems
    // check after both directories are read.
    checkNewArtefact(deltaPath, {from, to}, report);

    ReleaseManifest oldManifest;
    ReleaseManifest manifest;
    qint64 oldTotal = 0;
    qint64 total = 0;
    // Resolved paths are compared, so two spellings of one directory count as the same, and this
    // is settled before any release is read.
    if (resolvedPath(from) == resolvedPath(to)) {
        report.problem(QStringLiteral("--to"), kDeltaSameDirectory);
        return report.refuse();
    }
    // Both results are stored before either is tested, so one run can report the problems of both
    // directories; joining the calls with && would skip the second.
    const bool fromChecked = checkSignedDirectory(from, from + u'/', report, oldManifest, oldTotal);
    const bool toChecked = checkSignedDirectory(to, to + u'/', report, manifest, total);
    if (!fromChecked || !toChecked || !report.problems.isEmpty()) return report.refuse();
    // Clients take a delta only towards a release with a higher version and a higher build.
    const ReleaseIdentity older = readReleaseIdentity(oldManifest);
    const ReleaseIdentity newer = readReleaseIdentity(manifest);
    // Both must rise: 1.4.2 build 10 after 1.4.1 build 10 is refused for its build, and 1.4.1
    // build 11 after 1.4.1 build 10 for its version.
    if (compareVersions(newer.version, older.version) <= 0 || newer.build <= older.build) {
        report.problem(QStringLiteral("--to"),
                       kDeltaNotNewer.arg(newer.version).arg(newer.build).arg(older.version).arg(older.build));
        return report.refuse();
    }

    DeltaSummary summary;
    QString message;
    bool written = false;
    {
        // The inner block ends the progress line's life before anything is reported. The totals
        // are those of the new release because writeDelta advances for every file it lists, kept
        // ones included.
        ProgressLine progress(report.progressStream(), QStringLiteral("diffing"),
                              qint64(listedFiles(manifest).size()), total);
        written = writeDelta(from, to, deltaPath, summary, progress.callback(), &message);
    }
    if (!written) {
        report.problem(deltaPath, message);
        return report.refuse();
    }
    // expandedBytes covers the whole new release, kept files too, not just the files that have an
    // entry in the delta.
    QJsonObject result = artefactJson(manifest, summary.sizeBytes, summary.sha256, summary.expandedBytes);
    result.insert(QStringLiteral("delta"), deltaPath);
    result.insert(QStringLiteral("fromManifestSha256"), QString::fromLatin1(summary.fromManifestSha256));
    // The five counts from here on add up to the number of files the new manifest lists, since
    // writeDelta puts each file in exactly one of them.
    result.insert(QStringLiteral("kept"), summary.kept);
    result.insert(QStringLiteral("takes"), summary.takes);
    result.insert(QStringLiteral("patches"), summary.patches);
    result.insert(QStringLiteral("fullEntries"), summary.fullEntries);
    result.insert(QStringLiteral("diffs"), summary.diffs);
    // Why each file that is not taken has its kind: what every candidate would have cost.
    QJsonArray choices;
    QString choiceLines;
    for (const DeltaChoice &choice : summary.choices) {
        const QString kind = deltaKindName(choice.kind);
        // A candidate that was not made keeps its size of -1 in the JSON, while the text below
        // shows a dash; a reader of the JSON must not add these up blindly.
        choices.append(QJsonObject{{QStringLiteral("path"), choice.path},
                                   {QStringLiteral("kind"), kind},
                                   {QStringLiteral("fullBytes"), choice.fullSize},
                                   {QStringLiteral("patchBytes"), choice.patchSize},
                                   {QStringLiteral("diffBytes"), choice.diffSize},
                                   {QStringLiteral("why"), choice.why}});
        // Only negative sizes become a dash, so a real 0 would still print as 0.
        const auto size = [](qint64 bytes) { return bytes < 0 ? QStringLiteral("-") : QString::number(bytes); };
        // Padding to five characters lines up "full" and "diff" with "patch". All six values go
        // into one arg() call, which substitutes in a single pass, so a path containing "%3" is
        // printed as it is; chained calls would replace it.
        choiceLines += kChoiceLine.arg(kind.leftJustified(5), choice.path, size(choice.fullSize),
                                       size(choice.patchSize), size(choice.diffSize), choice.why);
    }
    result.insert(QStringLiteral("choices"), choices);
    // choiceLines is appended after the last arg() for the same reason: inside the template, a
    // percent sign in a path could be taken for a place marker.
    return report.done(result, kDeltaSummary.arg(QString::fromLatin1(summary.fromManifestSha256))
                                       .arg(summary.sizeBytes)
                                       .arg(QString::fromLatin1(summary.sha256))
                                       .arg(summary.expandedBytes)
                                       .arg(summary.takes)
                                       .arg(summary.patches)
                                       .arg(summary.diffs)
                                       .arg(summary.fullEntries)
                                       .arg(summary.kept) +
                                   choiceLines);
}

} // namespace

Verb deltaVerb() {
    using O = DeltaOptions;
    return makeVerb<O>(
        {"delta", "<delta file>",
         "Writes the delta package that turns the signed release in --from into the signed release in --to "
         "(never replacing a file, never inside either directory) and prints what its offer states: "
         "fromManifestSha256, sizeBytes, sha256, expandedBytes.",
         "orvane-publish delta --from release-1.4.1/ --to release-1.4.2/ orvane-1.4.1-to-1.4.2.delta"},
        {option({"from", "directory", "the signed release players have installed"}, &O::from),
         option({"to", "directory", "the signed new release"}, &O::to), toolOption<O>(kJsonOption)},
        {&O::deltaPath}, {"from", "to"}, delta);
}

} // namespace updater
