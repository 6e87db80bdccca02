// Recovery mode of the real helper program, started without arguments from a subdirectory of a real job
// directory: for each state an interrupted update can leave behind, the exit code, the message box on
// standard error, "result.json", the phase saved in "job.json", where each release tree ends up, and
// whether the application was started again.

#include "app/run_outcome.h"
#include "base/digest.h"
#include "base/file_io.h"
#include "base/message_box.h"
#include "base/platform.h"
#include "job/recovery.h"
#include "job/update_job.h"
#include "release/tree_verification.h"
#include "tests/support/helper_process.h"
#include "tests/support/host_files.h"
#include "tests/support/immutable_directory.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"
#include "tests/support/release_tree.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

namespace updater {
namespace {

using test::ProgramResult;

const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");

// What a place in the layout holds, told apart by the version its manifest names.
enum class Tree { Absent, Previous, New, Third, PreviousTampered, NewWithoutManifest, LinkToNew, Leftover };

const char *treeName(Tree tree) {
    switch (tree) {
    case Tree::Absent:
        return "absent";
    case Tree::Previous:
        return "previous release";
    case Tree::New:
        return "new release";
    case Tree::Third:
        return "third release";
    case Tree::PreviousTampered:
        return "previous release, one file changed";
    case Tree::NewWithoutManifest:
        return "new release without its manifest";
    case Tree::LinkToNew:
        return "link to the new release";
    case Tree::Leftover:
        return "leftover directory";
    }
    return "?";
}

// What an interrupted update left behind.
struct Layout {
    const char *phase; // nullptr for a record without "phase"
    Tree old;
    Tree root;
    Tree failed;
    bool hashRecorded; // whether "newManifestHash" names the new release
};

// What one run must end with.
struct Outcome {
    int exitCode;
    QString message; // the transaction's message; empty on success
    const char *savedPhase;
    Tree rootAfter;
    Tree oldAfter;
    Tree failedAfter;
    bool started; // the application in the install root was started again
    const char *rule = ""; // the rule trail in the helper's log; none on success
};

struct Row {
    const char *name;
    Layout before;
    Outcome after;
};

void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

class RecoveryProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(layout.isValid());
        ASSERT_TRUE(elsewhere.isValid());
        QFile standin(test::standinProgram());
        ASSERT_TRUE(standin.open(QIODevice::ReadOnly)) << test::standinProgram().toStdString();
        standinBytes = standin.readAll();
        helper = layout.installRecoveryHelper();
        ASSERT_FALSE(helper.isEmpty());
        newManifestHash = QString::fromLatin1(
            fileSha256Hex(build(Tree::New, elsewhere.path() + QStringLiteral("/new-release")) +
                          QStringLiteral("/release-manifest.json")));
    }

    QString oldVersion() const { return layout.jobDirectory() + QStringLiteral("/old-version"); }
    QString failedVersion() const { return layout.jobDirectory() + QStringLiteral("/failed-version"); }
    QString resultFile() const { return layout.jobDirectory() + QStringLiteral("/result.json"); }

    // Writes the tree at the path and returns the path. Each release carries the stand-in application as
    // its "orvane.exe", so that a restart of the application leaves a mark in the stand-in log.
    QString build(Tree tree, const QString &path) {
        const auto release = [this](const char *version, qint64 build) {
            return test::ReleaseTreeBuilder()
                .version(QString::fromLatin1(version), build)
                .file(QStringLiteral("orvane.exe"), standinBytes);
        };
        switch (tree) {
        case Tree::Absent:
            break;
        case Tree::Previous:
            release("1.2.0", 120).writeTo(path);
            break;
        case Tree::New:
            release("1.3.0", 130).writeTo(path);
            break;
        case Tree::Third:
            release("1.4.0", 140).writeTo(path);
            break;
        case Tree::PreviousTampered:
            release("1.2.0", 120).writeTo(path);
            test::writeTreeFile(path, QStringLiteral("lib/core.dll"), "changed after the move");
            break;
        case Tree::NewWithoutManifest:
            release("1.3.0", 130).writeTo(path);
            QFile::remove(path + QStringLiteral("/release-manifest.json"));
            break;
        case Tree::LinkToNew: {
            const QString target = elsewhere.path() + QStringLiteral("/linked-new");
            release("1.3.0", 130).writeTo(target);
            EXPECT_TRUE(test::makeSymbolicLink(target, path));
            break;
        }
        case Tree::Leftover:
            test::writeTreeFile(path, QStringLiteral("note.txt"), "from an earlier rollback");
            break;
        }
        if (tree != Tree::Absent && tree != Tree::LinkToNew && tree != Tree::Leftover)
            QFile::setPermissions(path + QStringLiteral("/orvane.exe"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                      QFile::ExeGroup);
        return path;
    }

    // What a place holds now, named as the rows name it.
    static Tree treeAt(const QString &path) {
        // The platform layer asks: on Windows, QFileInfo::isSymLink misses junctions and other reparse points.
        if (platform::isReparsePoint(path.toStdString())) return Tree::LinkToNew;
        if (!QFileInfo::exists(path)) return Tree::Absent;
        if (!QFileInfo::exists(path + QStringLiteral("/release-manifest.json")))
            return QFileInfo::exists(path + QStringLiteral("/orvane.exe")) ? Tree::NewWithoutManifest
                                                                           : Tree::Leftover;
        const QString version = test::readManifest(path).value(QStringLiteral("version")).toString();
        if (version == QStringLiteral("1.3.0")) return Tree::New;
        if (version == QStringLiteral("1.4.0")) return Tree::Third;
        VerifiedManifest ignored;
        return verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, path, ignored)
                   ? Tree::Previous
                   : Tree::PreviousTampered;
    }

    void writeRecord(const char *phase, bool hashRecorded) {
        QJsonObject record{
            {QStringLiteral("format"), QStringLiteral("orvane-update-job-v1")},
            {QStringLiteral("token"), kToken},
            {QStringLiteral("root"), layout.root()},
            {QStringLiteral("parentPid"), 0},
            {QStringLiteral("data"), QStringLiteral("/nonexistent/Quellbright")},
            {QStringLiteral("offer"), QStringLiteral("b2ZmZXI=")},
            {QStringLiteral("source"),
             QJsonObject{{QStringLiteral("channel"), QStringLiteral("stable-no-warmup")}}},
        };
        if (phase) record.insert(QStringLiteral("phase"), QString::fromLatin1(phase));
        if (hashRecorded) record.insert(QStringLiteral("newManifestHash"), newManifestHash);
        ASSERT_TRUE(layout.writeJobRecord(record));
    }

    void arrange(const Layout &row) {
        // The layout starts with an empty install root; each row puts there what it needs.
        ASSERT_TRUE(QDir(layout.root()).removeRecursively());
        build(row.root, layout.root());
        build(row.old, oldVersion());
        build(row.failed, failedVersion());
        writeRecord(row.phase, row.hashRecorded);
    }

    QJsonValue savedPhase() const {
        return QJsonDocument::fromJson(test::readTreeFile(layout.jobDirectory(), QStringLiteral("job.json")))
            .object()
            .value(QStringLiteral("phase"));
    }

    ProgramResult recover() {
        QFile::remove(standinLog());
        return test::runProgram(helper, {});
    }

    QString standinLog() const { return elsewhere.path() + QStringLiteral("/standin.log"); }

    // The stand-in writes its mark as its first act. A start is awaited; the absence of one is judged after
    // a short grace, since the helper has already waited for the start to happen before it ended.
    bool applicationStarted(bool expected) const {
        QElapsedTimer clock;
        clock.start();
        while (!QFileInfo::exists(standinLog()) && clock.elapsed() < (expected ? 20000 : 500))
            QThread::msleep(20);
        return QFileInfo::exists(standinLog());
    }

    QByteArray standinMark() const {
        return test::readTreeFile(elsewhere.path(), QStringLiteral("standin.log"));
    }

    static QByteArray resultBytes(bool success, const QString &message) {
        return "{\n    \"message\": \"" + message.toUtf8() +
               "\",\n    \"success\": " + (success ? "true" : "false") + "\n}\n";
    }

    QString box(int exitCode, const QString &message) const {
        if (exitCode == 0)
            return kMessageBoxTitle + QStringLiteral(" [information]\n") + kRecoveryChecked + u'\n';
        return test::warningBox(message + kRecordsFooter + layout.jobDirectory());
    }

    // Every observable outcome of one run.
    void expectOutcome(const ProgramResult &result, const Outcome &row) {
        ASSERT_TRUE(result.finished);
        EXPECT_FALSE(result.crashed);
        EXPECT_EQ(result.exitCode, row.exitCode);
        EXPECT_EQ(result.errorText(), box(row.exitCode, row.message));
        EXPECT_EQ(result.loggedRule(), QString::fromLatin1(row.rule)) << result.refusalLine().toStdString();
        EXPECT_EQ(test::readTreeFile(layout.jobDirectory(), QStringLiteral("result.json")),
                  resultBytes(row.exitCode == 0, row.message));
        EXPECT_EQ(savedPhase(),
                  row.savedPhase ? QJsonValue(QString::fromLatin1(row.savedPhase)) : QJsonValue());
        EXPECT_STREQ(treeName(treeAt(layout.root())), treeName(row.rootAfter)) << "install root";
        EXPECT_STREQ(treeName(treeAt(oldVersion())), treeName(row.oldAfter)) << "old-version";
        EXPECT_STREQ(treeName(treeAt(failedVersion())), treeName(row.failedAfter)) << "failed-version";
        EXPECT_EQ(applicationStarted(row.started), row.started);
        if (row.started) {
            EXPECT_TRUE(standinMark().endsWith('\n') && !standinMark().contains(' '))
                << "started without arguments: " << standinMark().toStdString();
        }
        // Both locks are released: only the root lock's directory entry is gone again.
        EXPECT_FALSE(QFileInfo::exists(layout.jobLockFile()));
        EXPECT_EQ(QDir(layout.parent()).entryList(QDir::Hidden | QDir::Files), QStringList());
    }

    test::JobLayout layout{kToken};
    QTemporaryDir elsewhere;
    test::ScopedEnvironmentVariable standinLogVariable{
        "ORVANE_STANDIN_LOG", (elsewhere.path() + QStringLiteral("/standin.log")).toUtf8()};
    QByteArray standinBytes;
    QString helper;
    QString newManifestHash;
};

using enum Tree;

// One row per cell of the decision, and the two final phases.
// Built on first use, not during static initialisation: the expected sentences are the product's
// constants, which other translation units define.
const std::vector<Row> &rows() {
    static const std::vector<Row> table{
        {"CompleteIsFinal",
         {"complete", Previous, New, Absent, true},
         {0, {}, "complete", New, Previous, Absent, true}},
        {"RolledBackIsFinal",
         {"rolled-back", Absent, Previous, New, true},
         {0, {}, "rolled-back", Previous, Absent, New, true}},
        {"NoOldVersionNothingToPutBack",
         {"prepared", Absent, Previous, Absent, false},
         {0, {}, "rolled-back", Previous, Absent, Absent, true}},
        {"NoOldVersionPhaseInOtherCase",
         {"Complete", Absent, Previous, Absent, false},
         {0, {}, "rolled-back", Previous, Absent, Absent, true}},
        // Success starts the application without a check of its own; with no install root nothing can start.
        {"NoOldVersionNoPhaseNoRoot",
         {nullptr, Absent, Absent, Absent, false},
         {0, {}, "rolled-back", Absent, Absent, Absent, false}},
        {"OldVersionDoesNotVerify",
         {"installing-new", PreviousTampered, Absent, Absent, true},
         {8, kFileCheckFailed + QStringLiteral("lib/core.dll"), "installing-new", Absent, PreviousTampered,
          Absent, false, "recovery.previous-unverified/tree.content-mismatch"}},
        // The restart rule: the record still says "prepared" and the install root verifies.
        {"OldVersionDoesNotVerifyRootUntouched",
         {"prepared", PreviousTampered, Previous, Absent, false},
         {8, kFileCheckFailed + QStringLiteral("lib/core.dll"), "prepared", Previous, PreviousTampered,
          Absent, true, "recovery.previous-unverified/tree.content-mismatch"}},
        {"RootAbsentOldVersionVerifies",
         {"installing-new", Previous, Absent, Absent, true},
         {0, {}, "rolled-back", Previous, Absent, Absent, true}},
        {"RootAbsentNoRecordedHash",
         {"moving-old", Previous, Absent, Absent, false},
         {0, {}, "rolled-back", Previous, Absent, Absent, true}},
        {"RootIsALink",
         {"starting-new", Previous, LinkToNew, Absent, true},
         {8, kTargetChanged, "starting-new", LinkToNew, Previous, Absent, false, "recovery.root-not-plain"}},
        {"RootPresentNoRecordedHash",
         {"moving-old", Previous, New, Absent, false},
         {8, kTargetChanged, "moving-old", New, Previous, Absent, false, "recovery.no-new-release-named"}},
        // Refused, then restarted: "prepared" with a verified install root is the previous release.
        {"RootPresentNoRecordedHashPrepared",
         {"prepared", Previous, Previous, Absent, false},
         {8, kTargetChanged, "prepared", Previous, Previous, Absent, true, "recovery.no-new-release-named"}},
        {"RootHoldsAThirdRelease",
         {"starting-new", Previous, Third, Absent, true},
         {8, kTargetChanged, "starting-new", Third, Previous, Absent, false,
          "recovery.root-not-new-release"}},
        {"RootManifestDeleted",
         {"starting-new", Previous, NewWithoutManifest, Absent, true},
         {8, kTargetChanged, "starting-new", NewWithoutManifest, Previous, Absent, false,
          "recovery.root-not-new-release"}},
        {"FailedVersionLeftOver",
         {"starting-new", Previous, New, Leftover, true},
         {8, kTargetChanged, "starting-new", New, Previous, Leftover, false,
          "recovery.failed-version-exists"}},
        {"RootHoldsTheNewRelease",
         {"starting-new", Previous, New, Absent, true},
         {0, {}, "rolled-back", Previous, Absent, New, true}},
        {"RootHoldsTheNewReleaseBeforeItsStart",
         {"installing-new", Previous, New, Absent, true},
         {0, {}, "rolled-back", Previous, Absent, New, true}},
    };
    return table;
}

class RecoveryDecision : public RecoveryProgramTest, public ::testing::WithParamInterface<Row> {};

TEST_P(RecoveryDecision, EndsAsTheDecisionSays) {
    arrange(GetParam().before);
    expectOutcome(recover(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Rows, RecoveryDecision, ::testing::ValuesIn(rows()),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

const Layout kNewReleaseInRoot{"starting-new", Previous, New, Absent, true};
const Outcome kRestored{0, {}, "rolled-back", Previous, Absent, New, true};

TEST_F(RecoveryProgramTest, AnInvalidRecordChangesNothing) {
    arrange(kNewReleaseInRoot);
    QByteArray record = test::readTreeFile(layout.jobDirectory(), QStringLiteral("job.json"));
    record.replace(kToken.toUtf8(), kToken.toUpper().toUtf8());
    ASSERT_TRUE(layout.writeJobRecord(record));
    const auto before = test::treeSnapshot(layout.parent());

    expectOutcome(recover(), {8, kJobRecordInvalid, "starting-new", New, Previous, Absent, false,
                              "recovery.record-refused/record.token-malformed"});
    auto after = test::treeSnapshot(layout.parent());
    after.remove(QStringLiteral("Orvane更新恢复/") + kToken + QStringLiteral("/result.json"));
    EXPECT_EQ(after, before);
}

TEST_F(RecoveryProgramTest, ASecondRunAfterSuccessChangesNothing) {
    arrange(kNewReleaseInRoot);
    expectOutcome(recover(), kRestored);
    const auto before = test::treeSnapshot(layout.parent());

    expectOutcome(recover(), {0, {}, "rolled-back", Previous, Absent, New, true});
    EXPECT_EQ(test::treeSnapshot(layout.parent()), before);
}

TEST_F(RecoveryProgramTest, ANewReleaseThatCannotBeMovedOutStaysAndALaterRunTakesItOut) {
    arrange(kNewReleaseInRoot);
    {
        // Stands for a file of the new release held open on Windows: the root cannot be renamed.
        const test::ImmutableDirectory inUse(layout.root());
        ASSERT_TRUE(inUse.isActive());
        const ProgramResult result = recover();
        expectOutcome(result, {8, kNewVersionInUse, "starting-new", New, Previous, Absent, false,
                               "recovery.new-version-in-use"});
        // The log names the tree and the rename's own reason.
        EXPECT_EQ(result.refusalLine(), refusalLogLine(QStringLiteral("recovery.new-version-in-use"),
                                                       layout.root(), test::kImmutableRenameError))
            << result.refusalLine().toStdString();
    }
    expectOutcome(recover(), kRestored);
}

TEST_F(RecoveryProgramTest, AFailedRenameBackLeavesNoRootAndALaterRunCompletesTheRestore) {
    arrange(kNewReleaseInRoot);
    {
        const test::ImmutableDirectory stuck(oldVersion());
        ASSERT_TRUE(stuck.isActive());
        // The new release is already out when the previous one cannot come back.
        expectOutcome(recover(), {8, kCannotRestore, "starting-new", Absent, Previous, New, false,
                                  "recovery.cannot-restore"});
    }
    expectOutcome(recover(), kRestored);
}

TEST_F(RecoveryProgramTest, AFailedRenameBackWithoutARootMovesNothing) {
    arrange({"installing-new", Previous, Absent, Absent, true});
    {
        const test::ImmutableDirectory stuck(oldVersion());
        ASSERT_TRUE(stuck.isActive());
        expectOutcome(recover(), {8, kCannotRestore, "installing-new", Absent, Previous, Absent, false,
                                  "recovery.cannot-restore"});
    }
    expectOutcome(recover(), {0, {}, "rolled-back", Previous, Absent, Absent, true});
}

TEST_F(RecoveryProgramTest, APhaseThatCannotBeSavedAfterTheRestoreIsSavedByTheNextRun) {
    arrange(kNewReleaseInRoot);
    const QString record = layout.jobFile();
    {
        const test::ImmutableDirectory locked(record); // the attribute works on a file as well
        ASSERT_TRUE(locked.isActive());
        expectOutcome(recover(), {8, kCannotSave + record, "starting-new", Previous, Absent, New, false,
                                  "recovery.record-not-saved"});
    }
    expectOutcome(recover(), kRestored);
}

TEST_F(RecoveryProgramTest, AResultRecordThatCannotBeWrittenChangesNothingElse) {
    arrange({"prepared", Absent, Previous, Absent, false});
    // An immutable result.json refuses the atomic replacement; the run goes on as if it had been written.
    test::writeTreeFile(layout.jobDirectory(), QStringLiteral("result.json"), "from an earlier run");
    const test::ImmutableDirectory locked(resultFile());
    ASSERT_TRUE(locked.isActive());
    const ProgramResult result = recover();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.errorText(), box(0, {}));
    EXPECT_EQ(test::readTreeFile(layout.jobDirectory(), QStringLiteral("result.json")),
              "from an earlier run");
    EXPECT_EQ(savedPhase(), QJsonValue(QStringLiteral("rolled-back")));
    EXPECT_TRUE(applicationStarted(true));
}

} // namespace
} // namespace updater
