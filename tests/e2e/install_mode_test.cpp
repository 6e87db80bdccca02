// The real helper in install mode, one test per outcome of the install transaction: what it says (exit
// code, the warning on standard error, "result.json"), what it leaves on disk (the trees, the saved phase),
// and what runs afterwards (the confirmed new release, or what the restart rule started).
//
// Every job starts valid (tests/support/install_job.h); each case changes one thing, re-signing where the
// change needs a valid signature, so that the run reaches the rule the case is about.

#include "app/launcher.h"
#include "app/result_record.h"
#include "app/run_outcome.h"
#include "base/file_io.h"
#include "job/install_transaction.h"
#include "job/recovery.h"
#include "job/tree_copy.h"
#include "job/update_job.h"
#include "publish/offer_writer.h"
#include "release/tree_verification.h"
#include "tests/support/helper_process.h"
#include "tests/support/host_files.h"
#include "tests/support/immutable_directory.h"
#include "tests/support/install_job.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"
#include "tests/support/release_tree.h"
#include "tests/support/test_key.h"
#include "trust/offer.h"
#include "trust/update_source.h"

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace updater {
namespace {

using test::InstallJob;
using test::ProgramResult;

// What the restart rule and the launcher may have left running after the helper ended.
enum class Started {
    Nothing,          // nothing runs from the install root
    OldRelease,       // "orvane.exe" from the install root, without arguments (the restart rule)
    ConfirmedRelease, // "orvane.exe" from the install root with the token (the launcher)
};

class InstallModeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(job.isValid());
        // The stand-in keeps running for a minute after any start, so that what the helper started can be
        // seen after the helper has ended; TearDown stops it.
        lifetime.emplace("ORVANE_STANDIN_LIFETIME_MS", "60000");
        // The default suits the tests that expect a confirmed start. A test that needs a start
        // without confirmation replaces this value before it calls install().
        mode.emplace("ORVANE_STANDIN_MODE", "confirm");
        ASSERT_TRUE(logDirectory.isValid());
        // Set only after the directory is known to be valid, since the path of the log is built
        // from it.
        log.emplace("ORVANE_STANDIN_LOG", startLog().toUtf8());
    }

    // Where every stand-in started by a test reports its id and arguments.
    QString startLog() const { return logDirectory.path() + QStringLiteral("/starts.log"); }

    void TearDown() override {
        for (const QString &tree : {job.root(), job.ready(), job.oldVersion(), job.failedVersion()})
            for (const test::RunningProcess &process : test::processesRunningFrom(tree, startLog()))
                test::stopProcess(process.id);
    }

    // Runs the helper in install mode with LOCALAPPDATA set as given (unset for an empty optional).
    ProgramResult install(const std::optional<QString> &localAppData, const QString &workingDirectory = {}) {
        // qgetenv gives an empty array both for an unset variable and for an empty one, so whether
        // it was set is asked separately. Without that, the restore below would turn an unset
        // variable into an empty one.
        const QByteArray previous = qgetenv("LOCALAPPDATA");
        const bool hadPrevious = qEnvironmentVariableIsSet("LOCALAPPDATA");
        if (localAppData)
            qputenv("LOCALAPPDATA", localAppData->toUtf8());
        else
            qunsetenv("LOCALAPPDATA");
        // The variable is changed in the test process itself around this call. Nothing may return
        // between the change and the restore, or later tests in this process would run with the
        // value of this case.
        ProgramResult result = test::runProgram(
            test::helperProgram(), {QStringLiteral("--install"), job.jobFile()}, workingDirectory);
        if (hadPrevious)
            qputenv("LOCALAPPDATA", previous);
        else
            qunsetenv("LOCALAPPDATA");
        return result;
    }
    // The normal run: LOCALAPPDATA names the job's own folder, the one the data folder in a valid
    // record lies in.
    ProgramResult install() { return install(job.localAppData()); }

    // The placeholder keeps a file that is absent or unreadable apart from an empty one, and shows
    // up plainly in the output of a failed comparison.
    QByteArray resultRecord() const {
        QFile file(job.jobDirectory() + QStringLiteral("/result.json"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Exit code 8, the failure box with the job directory, the same message in "result.json", and the rule
    // that chose it in the log.
    void expectFailureReported(const ProgramResult &result, const QString &message, const QString &rule) {
        // These are EXPECT checks so that one failed run shows everything that differs: code, box,
        // record and rule together.
        EXPECT_TRUE(result.finished);
        EXPECT_FALSE(result.crashed);
        EXPECT_EQ(result.exitCode, 8);
        // The box and the record differ on purpose: the box adds the footer and the job directory
        // after the message, while "result.json" holds the message alone. A test therefore passes
        // only the message, with any file name it ends in.
        EXPECT_EQ(result.errorText(), test::warningBox(message + kRecordsFooter + job.jobDirectory()));
        EXPECT_EQ(resultRecord(), resultRecordBytes(false, message));
        // The rule tells apart refusals that share a message. kVersionOrChannelRefused, for
        // example, is expected for build, version, manifest and channel rules alike. On a mismatch
        // the full refusal line is printed.
        EXPECT_EQ(result.loggedRule(), rule) << result.refusalLine().toStdString();
    }

    // Call this after the helper has ended. It looks at the install root only, so a process
    // running from the failed or the old version has to be checked separately.
    void expectStarted(Started expected) {
        const QList<test::RunningProcess> running = test::processesRunningFrom(job.root(), startLog());
        switch (expected) {
        case Started::Nothing:
            EXPECT_TRUE(running.isEmpty()) << running.size() << " processes run from the install root";
            break;
        case Started::OldRelease:
            // The size is asserted before first() is used, as first() needs a list that is not
            // empty. A failed ASSERT here leaves only this function, and the calling test goes on.
            ASSERT_EQ(running.size(), 1);
            // The arguments tell who started the process: the restart rule passes none, the
            // launcher passes the update token.
            EXPECT_EQ(running.first().arguments, QStringList());
            // The arguments alone would not show which release was started, so the version in the
            // install root is checked too: 1.0.0 is the installed release, 1.1.0 the staged one.
            EXPECT_EQ(test::releaseVersionOf(job.root()), QStringLiteral("1.0.0"));
            break;
        case Started::ConfirmedRelease:
            ASSERT_EQ(running.size(), 1);
            EXPECT_EQ(running.first().arguments,
                      (QStringList{QStringLiteral("--update-token"), job.token()}));
            break;
        }
    }

    // Members are destroyed in reverse order, so the environment variable that names the start log
    // goes before the directory the log lies in, and the job goes last.
    InstallJob job;
    // These are optional because their values are set in SetUp, not on construction, and because a
    // test may replace one of them.
    std::optional<test::ScopedEnvironmentVariable> lifetime;
    std::optional<test::ScopedEnvironmentVariable> mode;
    QTemporaryDir logDirectory;
    std::optional<test::ScopedEnvironmentVariable> log;
};

// ---- Refused in stage A: nothing on disk changes ------------------------------------------------------

struct RefusalCase {
    const char *name;
    // Called before job.write(), so it may alter the record and the offer in memory as well as the
    // trees on disk.
    std::function<bool(InstallJob &)> change; // false when the change itself could not be made
    // Called inside the test, so the message is built then and not while the table itself is being
    // initialised.
    std::function<QString(const InstallJob &)> message;
    // A trail goes from the outer step to the inner reason, with a slash between them:
    // "install.record-refused/record.format-unknown" is the install step that refused, then the
    // rule of the record that failed. A rule of the install step itself stands alone.
    const char *rule; // the rule trail in the helper's log
    // LOCALAPPDATA for the run: the job's own unless the case says otherwise (nullopt: unset).
    std::function<std::optional<QString>(const InstallJob &)> localAppData = {};
    // What the restart rule starts: the old release whenever the record still says "prepared" and the
    // install root verifies.
    Started restart = Started::OldRelease;
    bool runInParent = false; // run the helper with the parent of the install root as current directory
};

// One row for each refusal. A row that leaves out the last fields runs with the job's own
// LOCALAPPDATA, expects the old release to be restarted, and keeps the default working directory.
// Names become parts of test names, so they must be unique and hold only letters, digits and
// underscores. Designated initialisers must follow the order of the fields in RefusalCase.
const RefusalCase kRefusals[] = {
    {.name = "RecordOfAnotherFormat",
     .change =
         [](InstallJob &job) {
             // insert() replaces the value of a key that is already there, so the record stays
             // valid except for this one field.
             job.record.insert(QStringLiteral("format"), QStringLiteral("orvane-update-job-v2"));
             return true;
         },
     .message = [](const InstallJob &) { return kJobRecordInvalid; },
     .rule = "install.record-refused/record.format-unknown"},
    {.name = "PhaseMovingOld",
     .change =
         [](InstallJob &job) {
             // A saved phase other than "prepared" means that an earlier run had begun the switch.
             // Install mode refuses it, and the restart rule starts nothing although the installed
             // tree is unchanged.
             job.record.insert(QStringLiteral("phase"), QStringLiteral("moving-old"));
             return true;
         },
     .message = [](const InstallJob &) { return kJobAlreadyStarted; },
     .rule = "install.already-started",
     .restart = Started::Nothing},
    {.name = "SourceOfAnotherSchema",
     .change =
         [](InstallJob &job) {
             // toObject() returns a copy, so the changed source has to be inserted into the record
             // again; editing the copy alone would leave the job valid.
             QJsonObject source = job.record.value(QStringLiteral("source")).toObject();
             source.insert(QStringLiteral("schema"), 2);
             job.record.insert(QStringLiteral("source"), source);
             return true;
         },
     .message = [](const InstallJob &) { return kSourceInvalid; },
     .rule = "install.source-refused/source.schema-unknown"},
    {.name = "OfferPayloadChangedAfterSigning",
     .change =
         [](InstallJob &job) {
             // The original payload is signed first. Its signature is then joined to a payload
             // whose build was changed to 111, so the envelope is well formed and only the check
             // of the signature can fail.
             QByteArray envelope;
             if (!signOffer(offerPayload(job.offer), test::testSigningKey(), envelope)) return false;
             QJsonObject payload = offerPayload(job.offer);
             payload.insert(QStringLiteral("build"), 111);
             const QJsonObject signedEnvelope = QJsonDocument::fromJson(envelope).object();
             const QByteArray tampered =
                 offerEnvelope(offerPayloadBytes(payload),
                               QByteArray::fromBase64(
                                   signedEnvelope.value(QStringLiteral("signature")).toString().toLatin1()));
             job.record.insert(QStringLiteral("offer"), offerRecordText(tampered));
             // Rows that only change job.offer rely on job.write() to bring the offer into the
             // record. This flag makes the text inserted here stand instead; a freshly signed
             // offer would be valid and the case would miss its rule.
             job.keepOfferText = true;
             return true;
         },
     .message = [](const InstallJob &) { return kOfferSignatureInvalid; },
     .rule = "install.offer-refused/offer.signature-invalid"},
    {.name = "OfferFromAHostTheSourceDoesNotAllow",
     .change =
         [](InstallJob &job) {
             // Only the offer changes, and it is signed after the change, so the run gets past the
             // signature and is refused for the host.
             job.offer.downloadUrl = QStringLiteral("https://mirror.example.net/orvane/1.1.0.package");
             return true;
         },
     .message = [](const InstallJob &) { return kOfferDownloadInvalid; },
     .rule = "install.offer-refused/offer.download-url-not-allowed"},
    {.name = "InstalledFileChanged",
     .change =
         [](InstallJob &job) {
             // One byte is appended to a file the manifest covers. The installed tree no longer
             // verifies, which is also why this row expects no restart: the restart rule starts
             // only a release that passes the check.
             QFile file(job.root() + QStringLiteral("/data/levels.dat"));
             return file.open(QIODevice::Append) && file.write("!") == 1;
         },
     .message = [](const InstallJob &) { return kFileCheckFailed + QStringLiteral("data/levels.dat"); },
     .rule = "install.installed-tree-refused/tree.content-mismatch",
     .restart = Started::Nothing},
    {.name = "StagedFileMissing",
     .change =
         [](InstallJob &job) { return QFile::remove(job.ready() + QStringLiteral("/data/new-level.dat")); },
     .message = [](const InstallJob &) { return kFileCheckFailed + QStringLiteral("data/new-level.dat"); },
     .rule = "install.new-tree-refused/tree.not-plain-file"},
    {.name = "OfferedBuildEqualsInstalledBuild",
     .change =
         [](InstallJob &job) {
             // Build 100 equals the installed build, while version 1.1.0 is above 1.0.0. Only the
             // build rule can fail, which shows that the build must be strictly higher.
             const bool signedAgain =
                 job.signStaged({QStringLiteral("1.1.0"), 100, QStringLiteral("stable-no-warmup")});
             // Signing the staged tree again changes its manifest, so the offer has to name the
             // new one. The row StagedTreeIsAnotherSignedRelease leaves this call out and ends at
             // "install.manifest-not-offered".
             job.offerStagedRelease();
             return signedAgain;
         },
     .message = [](const InstallJob &) { return kVersionOrChannelRefused; },
     .rule = "install.build-not-newer"},
    {.name = "HigherBuildOfTheInstalledVersion",
     .change =
         [](InstallJob &job) {
             // The reverse of the row above: build 110 is above 100 and passes, but version 1.0.0
             // equals the installed one, so the version rule refuses.
             const bool signedAgain =
                 job.signStaged({QStringLiteral("1.0.0"), 110, QStringLiteral("stable-no-warmup")});
             job.offerStagedRelease();
             return signedAgain;
         },
     .message = [](const InstallJob &) { return kVersionOrChannelRefused; },
     .rule = "install.version-not-newer"},
    {.name = "StagedTreeIsAnotherSignedRelease",
     .change =
         [](InstallJob &job) {
             // It verifies on its own, but its manifest is not the one the offer names.
             return job.signStaged({QStringLiteral("1.2.0"), 120, QStringLiteral("stable-no-warmup")});
         },
     .message = [](const InstallJob &) { return kVersionOrChannelRefused; },
     .rule = "install.manifest-not-offered"},
    {.name = "StagedManifestStatesAnotherVersion",
     .change =
         [](InstallJob &job) {
             // The offer now says 1.1.1 while the staged manifest still says 1.1.0. The offer
             // names the right manifest, so the run passes that rule and stops at the comparison
             // of versions.
             job.offer.version = QStringLiteral("1.1.1");
             return true;
         },
     .message = [](const InstallJob &) { return kVersionOrChannelRefused; },
     .rule = "install.staged-version-differs"},
    {.name = "StagedManifestStatesAnotherBuild",
     .change =
         [](InstallJob &job) {
             // The same for the build: 111 in the offer against 110 in the staged manifest. Both
             // are above the installed 100, so the rule for a newer build does not stop the run
             // first.
             job.offer.build = 111;
             return true;
         },
     .message = [](const InstallJob &) { return kVersionOrChannelRefused; },
     .rule = "install.staged-build-differs"},
    {.name = "StagedReleaseOnAnotherChannel",
     .change =
         [](InstallJob &job) {
             const bool signedAgain = job.signStaged({QStringLiteral("1.1.0"), 110, QStringLiteral("beta")});
             job.offerStagedRelease();
             return signedAgain;
         },
     .message = [](const InstallJob &) { return kVersionOrChannelRefused; },
     .rule = "install.staged-channel-differs"},
    {.name = "InstalledReleaseOnAnotherChannel",
     .change =
         [](InstallJob &job) {
             // Only the first letter differs from the channel used elsewhere, so this row pins
             // down that channel names are compared with regard to letter case.
             return job.signInstalled({QStringLiteral("1.0.0"), 100, QStringLiteral("Stable-no-warmup")});
         },
     .message = [](const InstallJob &) { return kVersionOrChannelRefused; },
     .rule = "install.installed-channel-differs"},
    {.name = "InstalledReleaseWithoutChannel",
     .change =
         [](InstallJob &job) {
             // A missing channel counts as a different one and is not taken as a match. The run
             // gets as far as this rule, and the old release is restarted, because the edited tree
             // still verifies.
             test::editManifest(
                 job.root(), [](ReleaseManifest &manifest) { manifest.remove(QStringLiteral("channel")); });
             return true;
         },
     .message = [](const InstallJob &) { return kVersionOrChannelRefused; },
     .rule = "install.installed-channel-differs"},
    // The order of the version and channel rules: the first that fails names the refusal.
    {.name = "OfferedBuildBelowInstalledBuildWithAHigherVersion",
     .change =
         [](InstallJob &job) {
             // Version 1.1.0 is higher than 1.0.0, but build 90 is below 100. A higher version
             // does not make up for a lower build.
             const bool signedAgain =
                 job.signStaged({QStringLiteral("1.1.0"), 90, QStringLiteral("stable-no-warmup")});
             job.offerStagedRelease();
             return signedAgain;
         },
     .message = [](const InstallJob &) { return kVersionOrChannelRefused; },
     .rule = "install.build-not-newer"},
    {.name = "BothReleasesOnAnotherChannel",
     .change =
         [](InstallJob &job) {
             // The two releases agree with each other here, and the job is still refused: a common
             // channel is not enough. The expected rule names the staged release, so its channel
             // is checked before that of the installed one.
             const bool signedAgain =
                 job.signStaged({QStringLiteral("1.1.0"), 110, QStringLiteral("beta")}) &&
                 job.signInstalled({QStringLiteral("1.0.0"), 100, QStringLiteral("beta")});
             job.offerStagedRelease();
             return signedAgain;
         },
     .message = [](const InstallJob &) { return kVersionOrChannelRefused; },
     .rule = "install.staged-channel-differs"},
    {.name = "LocalAppDataUnset",
     .change = [](InstallJob &) { return true; },
     .message = [](const InstallJob &) { return kDataFolderInvalid; },
     .rule = "install.data-folder-not-expected",
     .localAppData = [](const InstallJob &) { return std::optional<QString>(); }},
    {.name = "LocalAppDataRelative",
     .change =
         [](InstallJob &job) {
             // With the parent of the install root as current directory, this relative path and
             // the relative LOCALAPPDATA below lead to the real data folder. They agree with each
             // other and the folder exists, so the refusal can only come from the paths being
             // relative.
             job.record.insert(QStringLiteral("data"), QStringLiteral("LocalAppData/Quellbright"));
             return true;
         },
     .message = [](const InstallJob &) { return kDataFolderInvalid; },
     .rule = "install.data-folder-not-expected",
     .localAppData = // Relative to the helper's current directory both name the existing data folder; still
                     // refused.
     [](const InstallJob &) { return std::optional<QString>(QStringLiteral("LocalAppData")); },
     .restart = Started::OldRelease,
     .runInParent = true},
    {.name = "DataFolderElsewhere",
     .change =
         [](InstallJob &job) {
             // The folder is created as well, so the refusal is about where it lies and not about
             // a missing folder. mkpath() also returns true when the path already exists.
             const QString elsewhere = job.parent() + QStringLiteral("/Roaming/Quellbright");
             job.record.insert(QStringLiteral("data"), elsewhere);
             return QDir().mkpath(elsewhere);
         },
     .message = [](const InstallJob &) { return kDataFolderInvalid; },
     .rule = "install.data-folder-not-expected"},
    {.name = "DataFolderMissing",
     .change = [](InstallJob &job) { return QDir(job.dataFolder()).removeRecursively(); },
     .message = [](const InstallJob &) { return kDataFolderInvalid; },
     .rule = "install.data-folder-not-plain"},
    {.name = "DataFolderIsALink",
     .change =
         [](InstallJob &job) {
             // The folder is moved aside and a link with its old name leads to it. All files can
             // still be reached under the expected path, so only the link itself can be the reason
             // for the refusal.
             const QString real = job.localAppData() + QStringLiteral("/RealData");
             return QDir().rename(job.dataFolder(), real) && test::makeSymbolicLink(real, job.dataFolder());
         },
     .message = [](const InstallJob &) { return kDataFolderInvalid; },
     .rule = "install.data-folder-not-plain"},
    {.name = "OldVersionLeftOver",
     .change = [](InstallJob &job) { return QDir().mkpath(job.oldVersion()); },
     .message = [](const InstallJob &) { return kDataFolderInvalid; },
     .rule = "install.old-version-exists"},
};

// GoogleTest finds this overload by the type of its argument, so it must stay in the namespace of
// RefusalCase. Without it, a failed test would print the row as raw bytes.
void PrintTo(const RefusalCase &row, std::ostream *out) {
    *out << row.name;
}

// The second base supplies GetParam(), which returns the row of the running test; everything else
// comes from the common fixture.
class StageARefusal : public InstallModeTest, public ::testing::WithParamInterface<RefusalCase> {};

// Runs once for each row of kRefusals. It proves a refusal in three ways: the report names the
// expected rule, the trees and the saved record are the same as before, and only the expected
// process is running.
TEST_P(StageARefusal, ChangesNothingAndRestartsOnlyAVerifiedOldRelease) {
    const RefusalCase &refusal = GetParam();
    // The change must come before write(), which puts the altered job on disk.
    ASSERT_TRUE(refusal.change(job));
    ASSERT_TRUE(job.write());
    // The snapshots are taken after the change, since some rows alter the installed tree, the
    // staged tree or the data folder themselves. What is compared is the effect of the helper
    // alone.
    const auto rootBefore = test::treeSnapshot(job.root());
    const auto readyBefore = test::treeSnapshot(job.ready());
    const auto dataBefore = test::treeSnapshot(job.localAppData());
    // Compared with its earlier state instead of expected to be absent, because the row
    // OldVersionLeftOver creates this directory itself.
    const bool oldVersionBefore = QFileInfo::exists(job.oldVersion());
    const UpdateJob recordBefore = job.savedRecord();

    // Two kinds of "empty" meet here. A row without a function gets the job's own LOCALAPPDATA; a
    // row whose function returns an empty optional runs with the variable unset.
    const ProgramResult result =
        install(refusal.localAppData ? refusal.localAppData(job) : std::optional<QString>(job.localAppData()),
                refusal.runInParent ? job.parent() : QString());

    expectFailureReported(result, refusal.message(job), QString::fromLatin1(refusal.rule));
    EXPECT_EQ(job.savedRecord(), recordBefore);
    EXPECT_EQ(test::treeSnapshot(job.root()), rootBefore);
    EXPECT_EQ(test::treeSnapshot(job.ready()), readyBefore);
    EXPECT_EQ(test::treeSnapshot(job.localAppData()), dataBefore);
    EXPECT_EQ(QFileInfo::exists(job.oldVersion()), oldVersionBefore);
    // No row creates a data backup or a failed version, so finding either would mean that the run
    // went past the checks of stage A.
    EXPECT_FALSE(QFileInfo::exists(job.dataBackup()));
    EXPECT_FALSE(QFileInfo::exists(job.failedVersion()));
    expectStarted(refusal.restart);
}

// The last argument names each test after its row instead of its index, so a single case can be
// picked with a filter and inserting a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(EveryRule, StageARefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase> &row) { return row.param.name; });

// ---- Accepted variants: each runs through to a confirmed new release -----------------------------------

struct AcceptedCase {
    const char *name;
    std::function<bool(InstallJob &)> change;
    // Returns a plain string, unlike the field in RefusalCase: an accepted run needs LOCALAPPDATA
    // to be set.
    std::function<QString(const InstallJob &)> localAppData;
};

// These rows vary the spelling or leave out an optional part, and all must end in the same
// installed release. They mark how far the checks of stage A may be tightened without refusing
// valid jobs.
const AcceptedCase kAccepted[] = {
    {"DataFolderWrittenWithBackslashes",
     [](InstallJob &job) {
         // replace() changes the string it is called on, so it works on a copy of the path. The
         // folder on disk keeps its name; only the text in the record differs.
         job.record.insert(QStringLiteral("data"), QString(job.dataFolder()).replace(u'/', u'\\'));
         return true;
     },
     [](const InstallJob &job) { return job.localAppData(); }},
    {"DataFolderDiffersOnlyInLetterCase", [](InstallJob &) { return true; },
     [](const InstallJob &job) { return job.localAppData().toLower(); }},
    {"DataFolderNamedWithRedundantComponents",
     [](InstallJob &job) {
         // Cleaned as text, "/./x/../Quellbright/" is "/Quellbright": the dot drops out, "x" and
         // ".." cancel each other, and the final slash goes. This row creates no "x", so the path
         // has to be compared in its cleaned form.
         job.record.insert(QStringLiteral("data"),
                           job.localAppData() + QStringLiteral("/./x/../Quellbright/"));
         return true;
     },
     [](const InstallJob &job) { return job.localAppData(); }},
    {"OfferTextWithLineBreaks",
     [](InstallJob &job) {
         QByteArray envelope;
         if (!signOffer(offerPayload(job.offer), test::testSigningKey(), envelope)) return false;
         QString text = offerRecordText(envelope);
         // Breaks the text into lines of 76 characters. The step is 77 because each inserted line
         // break moves the rest along by one. With 200 characters, breaks go in at 76 and 153; the
         // next position, 230, lies beyond the new length of 202 and ends the loop.
         for (qsizetype at = 76; at < text.size(); at += 77)
             text.insert(at, QLatin1Char('\n'));
         job.record.insert(QStringLiteral("offer"), text);
         // Keeps the text with its line breaks, which would be lost if the offer were written
         // afresh.
         job.keepOfferText = true;
         return true;
     },
     [](const InstallJob &job) { return job.localAppData(); }},
    {"InstalledManifestWithoutBuild",
     [](InstallJob &job) {
         // Its build reads 0, below any offered build.
         test::editManifest(job.root(),
                            [](ReleaseManifest &manifest) { manifest.remove(QStringLiteral("build")); });
         return true;
     },
     [](const InstallJob &job) { return job.localAppData(); }},
};

void PrintTo(const AcceptedCase &row, std::ostream *out) {
    *out << row.name;
}

class AcceptedVariant : public InstallModeTest, public ::testing::WithParamInterface<AcceptedCase> {};

// One check for all rows: however the job was spelled, the run must end with the new release
// confirmed, the data backed up and the phase "complete".
TEST_P(AcceptedVariant, Installs) {
    const AcceptedCase &accepted = GetParam();
    ASSERT_TRUE(accepted.change(job));
    ASSERT_TRUE(job.write());

    const ProgramResult result = install(accepted.localAppData(job));

    EXPECT_EQ(result.exitCode, 0) << result.errorText().toStdString();
    EXPECT_EQ(result.errorText(), QString());
    EXPECT_EQ(job.savedPhase(), QStringLiteral("complete"));
    EXPECT_EQ(test::releaseVersionOf(job.root()), QStringLiteral("1.1.0"));
    // One saved file stands for the whole backup here; the success test below compares the
    // complete tree.
    EXPECT_TRUE(QFileInfo::exists(job.dataBackup() + QStringLiteral("/saves/slot1.sav")));
    expectStarted(Started::ConfirmedRelease);
}

INSTANTIATE_TEST_SUITE_P(Variants, AcceptedVariant, ::testing::ValuesIn(kAccepted),
                         [](const ::testing::TestParamInfo<AcceptedCase> &row) { return row.param.name; });

// ---- Success -------------------------------------------------------------------------------------------

TEST_F(InstallModeTest, SuccessLeavesTheNewReleaseRunningAndTheOldOneInOldVersion) {
    ASSERT_TRUE(job.write());
    // Both trees are recorded before the run because neither stays in its place: the installed one
    // ends up in the old version, the staged one in the install root.
    const auto installedBefore = test::treeSnapshot(job.root());
    const auto stagedBefore = test::treeSnapshot(job.ready());
    const QByteArray expectedHash = job.offer.manifestSha256;

    const ProgramResult result = install();

    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.errorText(), QString()) << "no message box after a successful install";
    EXPECT_EQ(resultRecord(), resultRecordBytes(true, QString()));
    const UpdateJob record = job.savedRecord();
    EXPECT_EQ(record.phase(), QStringLiteral("complete"));
    // The hash in the record must be that of the offered manifest. It is not there from the start:
    // the test of a refused backup finds it empty.
    EXPECT_EQ(record.newManifestHash(), expectedHash);
    // Saving the record during the run must not lose or alter the source the job came with.
    EXPECT_EQ(record.source(), UpdateJob(job.record).source());

    // The install root is the staged tree plus the carried-over file; the old tree moved whole.
    auto expectedRoot = stagedBefore;
    // "settings.ini" is in the installed tree but not in the staged one. It is copied and not
    // moved, so it is expected here and also in the old version, whose snapshot is compared whole
    // below.
    expectedRoot.insert(QStringLiteral("settings.ini"), "volume=7\n");
    EXPECT_EQ(test::treeSnapshot(job.root()), expectedRoot);
    EXPECT_EQ(test::treeSnapshot(job.oldVersion()), installedBefore);
    EXPECT_FALSE(QFileInfo::exists(job.ready()));
    EXPECT_FALSE(QFileInfo::exists(job.failedVersion()));

    // The data backup holds everything but "updates"; the data folder itself is untouched.
    auto expectedBackup = test::treeSnapshot(job.dataFolder());
    // A snapshot has an entry for a directory as well as for each file in it, so the folder and
    // its file are both taken out.
    expectedBackup.remove(QStringLiteral("updates"));
    expectedBackup.remove(QStringLiteral("updates/cache.bin"));
    EXPECT_EQ(test::treeSnapshot(job.dataBackup()), expectedBackup);

    // The helper has ended; the release it started and that confirmed is still running.
    expectStarted(Started::ConfirmedRelease);
}

// ---- Failed in stage B: the install root is untouched, the phase is still "prepared" -------------------

TEST_F(InstallModeTest, ALinkInTheDataFolderStopsTheBackup) {
    // The link leads out of the data folder, to the parent of the install root. A backup that
    // followed it would copy trees that are not user data, so the run must stop at the link
    // instead.
    ASSERT_TRUE(test::makeSymbolicLink(job.parent(), job.dataFolder() + QStringLiteral("/saves/outside")));
    ASSERT_TRUE(job.write());
    const auto rootBefore = test::treeSnapshot(job.root());

    const ProgramResult result = install();

    // The message ends with the path relative to the data folder, so the user can find the entry.
    expectFailureReported(result, kBackupUnsupportedEntry + QStringLiteral("saves/outside"),
                          QStringLiteral("install.backup-refused"));
    EXPECT_EQ(job.savedPhase(), QStringLiteral("prepared"));
    // The hash is not yet saved when the backup is refused. Compare the test of a root that cannot
    // be renamed, where the phase is "prepared" as well but the hash is filled in.
    EXPECT_TRUE(job.savedRecord().newManifestHash().isEmpty());
    EXPECT_EQ(test::treeSnapshot(job.root()), rootBefore);
    EXPECT_TRUE(QFileInfo::exists(job.ready() + QStringLiteral("/settings.ini"))) << "carried over first";
    // The backup may have been started, so only the link is expected to be absent, not the whole
    // backup directory.
    EXPECT_FALSE(QFileInfo::exists(job.dataBackup() + QStringLiteral("/saves/outside")));
    EXPECT_FALSE(QFileInfo::exists(job.oldVersion()));
    expectStarted(Started::OldRelease);
}

TEST_F(InstallModeTest, ALocalFileTheNewTreeAlreadyHasStopsTheCarryOver) {
    QFile staged(job.ready() + QStringLiteral("/settings.ini"));
    // The file is created in the staged tree under the name of a local file of the installed one.
    // The run still gets as far as the carry-over, so an additional file does not make the staged
    // tree fail its check.
    ASSERT_TRUE(staged.open(QIODevice::WriteOnly));
    ASSERT_EQ(staged.write("shipped=1\n"), 10);
    staged.close();
    ASSERT_TRUE(job.write());
    const auto rootBefore = test::treeSnapshot(job.root());

    const ProgramResult result = install();

    expectFailureReported(result, kCannotBackUpFile + QStringLiteral("settings.ini"),
                          QStringLiteral("install.carry-over-refused"));
    // The log names the entry the copy stopped at and the system's refusal of an existing target.
#ifdef Q_OS_WIN
    constexpr int kTargetExists = 80; // ERROR_FILE_EXISTS
#else
    // Creating a file that must not exist yet fails with this error number on POSIX systems.
    constexpr int kTargetExists = EEXIST;
#endif
    // The whole line is compared: the rule, the path and the system's error number. The path is
    // that of the source in the install root, not that of the existing target in the staged tree.
    EXPECT_EQ(result.refusalLine(),
              refusalLogLine(QStringLiteral("install.carry-over-refused"),
                             job.root() + QStringLiteral("/settings.ini"), kTargetExists))
        << result.refusalLine().toStdString();
    EXPECT_EQ(job.savedPhase(), QStringLiteral("prepared"));
    EXPECT_EQ(test::treeSnapshot(job.root()), rootBefore);
    QFile kept(job.ready() + QStringLiteral("/settings.ini"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "shipped=1\n") << "never overwritten";
    // The carry-over comes before the backup, so a run that stops there has not created a backup.
    EXPECT_FALSE(QFileInfo::exists(job.dataBackup()));
    expectStarted(Started::OldRelease);
}

// ---- The switch ----------------------------------------------------------------------------------------

TEST_F(InstallModeTest, ARecordThatCannotBeSavedStopsTheSwitchBeforeAnythingMoves) {
    ASSERT_TRUE(job.write());
    const auto rootBefore = test::treeSnapshot(job.root());
    // The raw bytes are kept, so that the comparison below also notices a record that was
    // rewritten with the same meaning.
    const QByteArray recordBefore = test::treeSnapshot(job.jobDirectory()).value(QStringLiteral("job.json"));
    {
        // Only the record is locked, not the directory around it, so "result.json" can still be
        // written and expectFailureReported finds it. The block ends the lock before the trees are
        // compared.
        const test::ImmutableDirectory locked(job.jobFile()); // the record itself cannot be replaced
        ASSERT_TRUE(locked.isActive());

        const ProgramResult result = install();

        expectFailureReported(result, kCannotSave + job.jobFile(),
                              QStringLiteral("install.moving-old-not-saved"));
        expectStarted(Started::OldRelease);
    }
    // The old record with the phase "prepared" is still in place, which is what allowed the
    // restart rule to start the old release.
    EXPECT_EQ(test::treeSnapshot(job.jobDirectory()).value(QStringLiteral("job.json")), recordBefore);
    EXPECT_EQ(test::treeSnapshot(job.root()), rootBefore);
    // Carry-over and backup were complete by then: "moving-old" is saved after both and before the
    // first rename. If the save came after the rename, a run that ended in between would leave
    // moved trees under a record that says "prepared".
    EXPECT_TRUE(QFileInfo::exists(job.ready() + QStringLiteral("/settings.ini")));
    EXPECT_TRUE(QFileInfo::exists(job.dataBackup() + QStringLiteral("/profile.json")));
    EXPECT_FALSE(QFileInfo::exists(job.oldVersion()));
}

TEST_F(InstallModeTest, AnInstallRootThatCannotBeRenamedSavesPreparedAgain) {
    ASSERT_TRUE(job.write());
    const auto rootBefore = test::treeSnapshot(job.root());
    {
        // The lock lets the tree be read, so verification and carry-over succeed, and the run
        // fails only at the rename.
        const test::ImmutableDirectory locked(job.root());
        ASSERT_TRUE(locked.isActive());

        const ProgramResult result = install();

        expectFailureReported(result, kRootBusy, QStringLiteral("install.root-busy"));
        // The rename's own reason: an immutable directory cannot be moved.
        EXPECT_EQ(result.refusalLine(), refusalLogLine(QStringLiteral("install.root-busy"), job.root(),
                                                       test::kImmutableRenameError))
            << result.refusalLine().toStdString();
        // The restart rule ran while the root was still locked against changes: starting it is reading.
        expectStarted(Started::OldRelease);
    }
    // The phase is back at "prepared", but the hash is set, so the record was saved on the way to
    // the switch and then saved again after the rename had failed.
    const UpdateJob record = job.savedRecord();
    EXPECT_EQ(record.phase(), QStringLiteral("prepared"));
    EXPECT_EQ(record.newManifestHash(), job.offer.manifestSha256);
    EXPECT_EQ(test::treeSnapshot(job.root()), rootBefore);
    EXPECT_TRUE(QFileInfo::exists(job.ready() + QStringLiteral("/settings.ini")));
    EXPECT_TRUE(QFileInfo::exists(job.dataBackup() + QStringLiteral("/profile.json")));
    EXPECT_FALSE(QFileInfo::exists(job.oldVersion()));
}

TEST_F(InstallModeTest, AStagedTreeThatCannotBeRenamedIsRolledBack) {
    // Nothing to carry over, so the locked staged tree is only read until the rename.
    ASSERT_TRUE(QFile::remove(job.root() + QStringLiteral("/settings.ini")));
    ASSERT_TRUE(job.write());
    const auto rootBefore = test::treeSnapshot(job.root());
    const auto readyBefore = test::treeSnapshot(job.ready());
    {
        // By the time this tree is to be moved in, the old one has already left the install root.
        // Unlike a busy root, this failure therefore needs a real rollback.
        const test::ImmutableDirectory locked(job.ready());
        ASSERT_TRUE(locked.isActive());

        const ProgramResult result = install();

        // The part after the slash is the outcome of the recovery that follows the failed rename.
        // "recovery.none" means that recovery had nothing to refuse.
        expectFailureReported(result, kInstallNewFailed,
                              QStringLiteral("install.new-tree-not-moved-in/recovery.none"));
        expectStarted(Started::OldRelease);
    }
    // "rolled-back" is the second phase in which the restart rule starts the old release; the
    // other is "prepared".
    EXPECT_EQ(job.savedPhase(), QStringLiteral("rolled-back"));
    EXPECT_EQ(test::treeSnapshot(job.root()), rootBefore);
    EXPECT_EQ(test::treeSnapshot(job.ready()), readyBefore);
    EXPECT_FALSE(QFileInfo::exists(job.oldVersion()));
    EXPECT_FALSE(QFileInfo::exists(job.failedVersion()));
}

// ---- Start and confirmation ----------------------------------------------------------------------------

TEST_F(InstallModeTest, ANewReleaseThatNeverConfirmsIsTakenOutAndTheOldOneRestored) {
    // Replaces the value from SetUp before the helper runs, so the new release is started but does
    // not confirm.
    mode.reset();
    mode.emplace("ORVANE_STANDIN_MODE", "exit");
    ASSERT_TRUE(job.write());
    const auto installedBefore = test::treeSnapshot(job.root());
    auto expectedFailed = test::treeSnapshot(job.ready());
    // The carry-over was done before the switch, so the tree that is taken out again holds the
    // local file as well.
    expectedFailed.insert(QStringLiteral("settings.ini"), "volume=7\n");

    const ProgramResult result = install();

    // The message has two parts: that the old release was restored, and why the start counted as
    // failed.
    expectFailureReported(result, kStartFailedRestored + kStartNotConfirmed,
                          QStringLiteral("install.start-failed/recovery.none"));
    // Checks that the restored sentence opens the box, directly after the marker line, so the user
    // reads the outcome before the reason.
    EXPECT_TRUE(result.errorText().contains(QStringLiteral("[warning]\n") + kStartFailedRestored));
    EXPECT_EQ(job.savedPhase(), QStringLiteral("rolled-back"));
    EXPECT_EQ(test::treeSnapshot(job.root()), installedBefore);
    EXPECT_EQ(test::treeSnapshot(job.failedVersion()), expectedFailed);
    EXPECT_FALSE(QFileInfo::exists(job.oldVersion()));
    EXPECT_FALSE(QFileInfo::exists(job.ready()));
    // expectStarted looks at the install root only, so a new release left running from its new
    // place would otherwise go unnoticed.
    EXPECT_TRUE(test::processesRunningFrom(job.failedVersion(), startLog()).isEmpty());
    expectStarted(Started::OldRelease);
}

TEST_F(InstallModeTest, AFailedStartWhoseRollbackIsRefusedLeavesTheOldReleaseInOldVersion) {
    mode.reset();
    mode.emplace("ORVANE_STANDIN_MODE", "exit");
    // A left-over from an earlier rollback: recovery will not move the new release onto it.
    ASSERT_TRUE(QDir().mkpath(job.failedVersion() + QStringLiteral("/earlier")));
    ASSERT_TRUE(job.write());
    const auto installedBefore = test::treeSnapshot(job.root());

    // The start fails as in the test above, but the rollback needs the name of the failed version,
    // which is taken. Recovery has to stop before it moves anything.
    const ProgramResult result = install();

    // Three parts: the old release was kept aside, the start was not confirmed, and the reason
    // recovery gave for its refusal. The trail shows the same order, the failed start first and
    // then the rule of recovery.
    expectFailureReported(result, kStartFailedKept + kStartNotConfirmed + kTargetChanged,
                          QStringLiteral("install.start-failed/recovery.failed-version-exists"));
    // The phase is left as it was when the start failed. It must not say "rolled-back", since the
    // trees have not been moved back.
    EXPECT_EQ(job.savedPhase(), QStringLiteral("starting-new"));
    EXPECT_EQ(test::releaseVersionOf(job.root()), QStringLiteral("1.1.0"));
    // The old release must be complete, with its local file, as it is the only copy of what was
    // installed before.
    EXPECT_EQ(test::treeSnapshot(job.oldVersion()), installedBefore);
    // Neither "rolled-back" nor "prepared": the restart rule starts nothing.
    expectStarted(Started::Nothing);
}

} // namespace
} // namespace updater
