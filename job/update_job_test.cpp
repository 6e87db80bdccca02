#include "job/update_job.h"

#include "base/file_io.h"
#include "tests/support/host_files.h"
#include "tests/support/immutable_directory.h"
#include "tests/support/posix_only.h"
#include "tests/support/printers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace updater {
namespace {

const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kRecoveryName = QStringLiteral("Orvane更新恢复");

void writeBytes(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray readBytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A parent directory holding the install root "Orvane" and the job directory
// "Orvane更新恢复/<token>" with a valid record.
class UpdateJobTest : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        parent = temp.path() + QStringLiteral("/Parent");
        root = parent + QStringLiteral("/Orvane");
        ASSERT_TRUE(QDir().mkpath(root));
        useJobDirectory(parent + u'/' + kRecoveryName + u'/' + kToken);
    }

    void useJobDirectory(const QString &path) {
        jobDirectory = path;
        ASSERT_TRUE(QDir().mkpath(jobDirectory));
    }

    QJsonObject validRecord() const {
        return QJsonObject{
            {QStringLiteral("format"), QStringLiteral("orvane-update-job-v1")},
            {QStringLiteral("token"), kToken},
            {QStringLiteral("root"), root},
            {QStringLiteral("parentPid"), 4242},
            {QStringLiteral("phase"), QStringLiteral("prepared")},
        };
    }

    void writeRecord(const QJsonObject &record) {
        writeBytes(jobDirectory + QStringLiteral("/job.json"), QJsonDocument(record).toJson());
    }

    QString recordPath() const { return jobDirectory + QStringLiteral("/job.json"); }

    QTemporaryDir temp;
    QString parent;
    QString root;
    QString jobDirectory;
};

TEST_F(UpdateJobTest, AcceptsAValidRecordAndReturnsIt) {
    writeRecord(validRecord());
    UpdateJob job;
    QString message = QStringLiteral("untouched");
    ASSERT_TRUE(loadUpdateJob(jobDirectory, job, &message));
    EXPECT_EQ(message, QStringLiteral("untouched"));
    EXPECT_EQ(job.record(), validRecord());
}

// One row per rule of the record: what to change in an otherwise valid layout, and the rule that refuses
// it (None: it loads).
struct RecordCase {
    const char *name;
    std::function<void(UpdateJobTest &, QJsonObject &)> change;
    JobRecordRefusal refusal;
};

void PrintTo(const RecordCase &c, std::ostream *out) {
    *out << c.name;
}

class UpdateJobRecordRules : public UpdateJobTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(UpdateJobRecordRules, LoadsOrRefusesByItsRuleWithThePathMessage) {
    QJsonObject record = validRecord();
    GetParam().change(*this, record);
    if (IsSkipped()) return;
    writeRecord(record);
    UpdateJob job;
    QString message;
    JobRecordRefusal refusal = JobRecordRefusal::None;
    const bool accepted = GetParam().refusal == JobRecordRefusal::None;
    EXPECT_EQ(loadUpdateJob(jobDirectory, job, &refusal, &message), accepted);
    EXPECT_EQ(refusal, GetParam().refusal);
    EXPECT_EQ(message, accepted ? QString() : kJobRecordInvalid);
    // The parsed record is handed back whether or not it passed.
    EXPECT_EQ(job.record(), record);
}

void setRoot(UpdateJobTest &, QJsonObject &record, const QString &root) {
    record[QStringLiteral("root")] = root;
}

// The token and the job directory's name, changed together so that only the token's form is at stake.
void setToken(UpdateJobTest &t, QJsonObject &record, const QString &token) {
    record[QStringLiteral("token")] = token;
    t.useJobDirectory(t.parent + u'/' + kRecoveryName + u'/' + token);
}

using R = JobRecordRefusal;

const RecordCase kRecordCases[] = {
    {"Valid", [](UpdateJobTest &, QJsonObject &) {}, R::None},
    {"TokenOf31Digits", [](UpdateJobTest &t, QJsonObject &r) { setToken(t, r, kToken.left(31)); },
     R::TokenMalformed},
    {"TokenOf33Digits", [](UpdateJobTest &t, QJsonObject &r) { setToken(t, r, kToken + u'0'); },
     R::TokenMalformed},
    {"TokenInUpperCase", [](UpdateJobTest &t, QJsonObject &r) { setToken(t, r, kToken.toUpper()); },
     R::TokenMalformed},
    {"TokenWithFinalLineFeed",
     [](UpdateJobTest &t, QJsonObject &r) {
         ORVANE_POSIX_ONLY("a Windows directory name cannot end in a line feed");
         setToken(t, r, kToken + u'\n');
     },
     R::TokenMalformed},
    {"TokenNotText", [](UpdateJobTest &, QJsonObject &r) { r[QStringLiteral("token")] = 1234; },
     R::TokenMalformed},
    {"DirectoryNamedInUpperCase",
     [](UpdateJobTest &t, QJsonObject &) {
         t.useJobDirectory(t.parent + u'/' + kRecoveryName + u'/' + kToken.toUpper());
     },
     R::TokenNotDirectoryName},
    {"DirectoryNamedOtherToken",
     [](UpdateJobTest &t, QJsonObject &) {
         t.useJobDirectory(t.parent + u'/' + kRecoveryName + u'/' + QString(kToken).replace(u'0', u'1'));
     },
     R::TokenNotDirectoryName},
    {"FormatAsNumber", [](UpdateJobTest &, QJsonObject &r) { r[QStringLiteral("format")] = 1; },
     R::FormatUnknown},
    {"FormatMissing", [](UpdateJobTest &, QJsonObject &r) { r.remove(QStringLiteral("format")); },
     R::FormatUnknown},
    {"FormatOfAnotherVersion",
     [](UpdateJobTest &, QJsonObject &r) {
         r[QStringLiteral("format")] = QStringLiteral("orvane-update-job-v2");
     },
     R::FormatUnknown},
    {"RootMissing", [](UpdateJobTest &, QJsonObject &r) { r.remove(QStringLiteral("root")); },
     R::RootRelative},
    {"RootRelative", [](UpdateJobTest &t, QJsonObject &r) { setRoot(t, r, QStringLiteral("Parent/Orvane")); },
     R::RootRelative},
    {"RootIsTheVolumeRoot", [](UpdateJobTest &t, QJsonObject &r) { setRoot(t, r, QStringLiteral("/")); },
     R::RootHasNoName},
    {"RootWithDotComponent",
     [](UpdateJobTest &t, QJsonObject &r) { setRoot(t, r, t.parent + QStringLiteral("/./Orvane")); },
     R::RootNotClean},
    {"RootWithDotDotComponent",
     [](UpdateJobTest &t, QJsonObject &r) { setRoot(t, r, t.parent + QStringLiteral("/x/../Orvane")); },
     R::RootNotClean},
    {"RootWithDoubledSlash",
     [](UpdateJobTest &t, QJsonObject &r) { setRoot(t, r, t.parent + QStringLiteral("//Orvane")); },
     R::RootNotClean},
    {"RootWithTrailingSlash",
     [](UpdateJobTest &t, QJsonObject &r) { setRoot(t, r, t.parent + QStringLiteral("/Orvane/")); },
     R::RootHasNoName},
    // Windows and the C library end a path at U+0000, so such a root would name another directory than the
    // one every check here looked at.
    {"RootHoldingNul",
     [](UpdateJobTest &t, QJsonObject &r) {
         setRoot(t, r, t.parent + QStringLiteral("/Orv") + QChar(0) + QStringLiteral("ane"));
     },
     R::RootHoldsNul},
    {"RootEndingInNul",
     [](UpdateJobTest &t, QJsonObject &r) { setRoot(t, r, t.parent + QStringLiteral("/Orvane") + QChar(0)); },
     R::RootHoldsNul},
    {"RootIsTheRecoveryDirectory",
     [](UpdateJobTest &t, QJsonObject &r) { setRoot(t, r, t.parent + u'/' + kRecoveryName); },
     R::RootIsRecoveryDirectory},
    {"RootInAnotherParent",
     [](UpdateJobTest &t, QJsonObject &r) {
         QDir().mkpath(t.temp.path() + QStringLiteral("/Other"));
         setRoot(t, r, t.temp.path() + QStringLiteral("/Other/Orvane"));
     },
     R::RootNotBesideJob},
    {"RecoveryDirectoryNamedInOtherCase",
     [](UpdateJobTest &t, QJsonObject &) {
         t.useJobDirectory(t.parent + QStringLiteral("/ORVANE更新恢复/") + kToken);
     },
     R::NotInRecoveryDirectory},
    {"RecoveryDirectoryNamedOtherwise",
     [](UpdateJobTest &t, QJsonObject &) {
         t.useJobDirectory(t.parent + QStringLiteral("/Recovery/") + kToken);
     },
     R::NotInRecoveryDirectory},
    {"JobDirectoryNotInRecoveryDirectory",
     [](UpdateJobTest &t, QJsonObject &) {
         t.useJobDirectory(t.parent + u'/' + kRecoveryName + QStringLiteral("/x/") + kToken);
     },
     R::NotInRecoveryDirectory},
    // On a case-sensitive file system two spellings of the parent are two directories: a root in the
    // other one is not beside the job, and the helper would move a tree that is not its own. On Windows
    // they are one directory and the record is accepted.
    {"RootParentSpelledInOtherCase",
     [](UpdateJobTest &t, QJsonObject &r) {
         QDir().mkpath(t.temp.path() + QStringLiteral("/PARENT"));
         setRoot(t, r, t.temp.path() + QStringLiteral("/PARENT/Orvane"));
     },
#ifdef Q_OS_WIN
     R::None},
#else
     R::RootNotBesideJob},
#endif
    // A parent reached through a link is another spelling of the parent, so the root is not beside the
    // job; the job directory's own check refuses the link when the job is reached through it.
    {"RootParentIsALink",
     [](UpdateJobTest &t, QJsonObject &r) {
         ASSERT_TRUE(test::makeSymbolicLink(t.parent, t.temp.path() + QStringLiteral("/via-link")));
         setRoot(t, r, t.temp.path() + QStringLiteral("/via-link/Orvane"));
     },
     R::RootNotBesideJob},
    // The root itself is not looked at here: it may be missing (moved aside by an interrupted install).
    {"RootMissingOnDisk", [](UpdateJobTest &t, QJsonObject &) { QDir(t.root).removeRecursively(); }, R::None},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateJobRecordRules, ::testing::ValuesIn(kRecordCases),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

TEST_F(UpdateJobTest, RefusesARecordThatIsNoJsonObject) {
    for (const QByteArray &bytes :
         {QByteArray(), QByteArray("{"), QByteArray("[]"), QByteArray("\"text\"")}) {
        writeBytes(recordPath(), bytes);
        UpdateJob job(QJsonObject{{QStringLiteral("stale"), true}});
        QString message;
        EXPECT_FALSE(loadUpdateJob(jobDirectory, job, &message)) << bytes.toStdString();
        EXPECT_EQ(message, kJobRecordInvalid);
        EXPECT_TRUE(job.isEmpty());
    }
    QFile::remove(recordPath());
    UpdateJob job;
    EXPECT_FALSE(loadUpdateJob(jobDirectory, job));
}

TEST_F(UpdateJobTest, ReadsARecordOfExactlyTheCapAndNoMore) {
    QByteArray bytes = QJsonDocument(validRecord()).toJson();
    bytes.append(4194304 - bytes.size(), ' ');
    writeBytes(recordPath(), bytes);
    UpdateJob job;
    EXPECT_TRUE(loadUpdateJob(jobDirectory, job));

    writeBytes(recordPath(), bytes + ' ');
    QString message;
    EXPECT_FALSE(loadUpdateJob(jobDirectory, job, &message));
    EXPECT_EQ(message, kJobRecordInvalid);
    EXPECT_TRUE(job.isEmpty());
}

TEST_F(UpdateJobTest, RefusesAJobDirectoryBelowALinkBeforeReadingIt) {
    writeRecord(validRecord());
    const QString linked = temp.path() + QStringLiteral("/Linked");
    ASSERT_TRUE(test::makeSymbolicLink(parent, linked));
    UpdateJob job(QJsonObject{{QStringLiteral("before"), true}});
    QString message;
    EXPECT_FALSE(loadUpdateJob(linked + u'/' + kRecoveryName + u'/' + kToken, job, &message));
    EXPECT_EQ(message, kJobDirectoryLinked);
    EXPECT_EQ(job.record(), (QJsonObject{{QStringLiteral("before"), true}}));

    // Another token, not another spelling of this one: on Windows that would name the same directory.
    const QString missingToken = QString(kToken).replace(QLatin1Char('0'), QLatin1Char('f'));
    EXPECT_FALSE(loadUpdateJob(parent + u'/' + kRecoveryName + u'/' + missingToken, job, &message));
    EXPECT_EQ(message, kJobDirectoryLinked) << "a missing job directory";
}

TEST_F(UpdateJobTest, RewritesTheWholeRecordKeepingUnknownMembers) {
    // Keys out of order, compact layout, members the helper never reads, and text outside ASCII.
    const QByteArray stored = "{\"zeta\":{\"b\":[1,2,{\"y\":null,\"x\":false}],\"a\":\"é\"},\"token\":\"" +
                              kToken.toUtf8() + "\",\"root\":\"" + root.toUtf8() +
                              "\",\"source\":{\"feedUrl\":\"https://updates.example/feed\","
                              "\"allowedHosts\":[\"updates.example\"],\"channel\":\"stable-no-warmup\"},"
                              "\"phase\":\"prepared\",\"parentPid\":4242,\"format\":\"orvane-update-job-v1\","
                              "\"data\":\"C:/Users/玩家/AppData/Local/Quellbright\",\"alpha\":-1.5}";
    writeBytes(recordPath(), stored);
    UpdateJob job;
    ASSERT_TRUE(loadUpdateJob(jobDirectory, job));
    QString message = QStringLiteral("untouched");
    ASSERT_TRUE(writeJobPhase(jobDirectory, job, JobPhase::MovingOld, &message));
    EXPECT_EQ(message, QStringLiteral("untouched"));

    const QByteArray expected = "{\n"
                                "    \"alpha\": -1.5,\n"
                                "    \"data\": \"C:/Users/玩家/AppData/Local/Quellbright\",\n"
                                "    \"format\": \"orvane-update-job-v1\",\n"
                                "    \"parentPid\": 4242,\n"
                                "    \"phase\": \"moving-old\",\n"
                                "    \"root\": \"" +
                                root.toUtf8() +
                                "\",\n"
                                "    \"source\": {\n"
                                "        \"allowedHosts\": [\n"
                                "            \"updates.example\"\n"
                                "        ],\n"
                                "        \"channel\": \"stable-no-warmup\",\n"
                                "        \"feedUrl\": \"https://updates.example/feed\"\n"
                                "    },\n"
                                "    \"token\": \"" +
                                kToken.toUtf8() +
                                "\",\n"
                                "    \"zeta\": {\n"
                                "        \"a\": \"é\",\n"
                                "        \"b\": [\n"
                                "            1,\n"
                                "            2,\n"
                                "            {\n"
                                "                \"x\": false,\n"
                                "                \"y\": null\n"
                                "            }\n"
                                "        ]\n"
                                "    }\n"
                                "}\n";
    EXPECT_EQ(readBytes(recordPath()), expected);

    // The rewritten record loads again and says the new phase.
    UpdateJob reloaded;
    ASSERT_TRUE(loadUpdateJob(jobDirectory, reloaded));
    EXPECT_EQ(reloaded, job);
    EXPECT_EQ(reloaded.phase(), QStringLiteral("moving-old"));
}

TEST_F(UpdateJobTest, APhaseWriteRemovesWhatAKilledSaveOfTheRecordLeft) {
    writeRecord(validRecord());
    writeBytes(jobDirectory + QStringLiteral("/job.json.k1LL3d"), "{\"phase\": \"mov");
    UpdateJob job;
    ASSERT_TRUE(loadUpdateJob(jobDirectory, job));
    ASSERT_TRUE(writeJobPhase(jobDirectory, job, JobPhase::MovingOld));
    EXPECT_EQ(QDir(jobDirectory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("job.json")});
}

TEST_F(UpdateJobTest, AFailedPhaseWriteLeavesTheRecordOnDiskUnchanged) {
    writeRecord(validRecord());
    const QByteArray before = readBytes(recordPath());
    UpdateJob job;
    ASSERT_TRUE(loadUpdateJob(jobDirectory, job));
    {
        test::ImmutableDirectory locked(jobDirectory);
        ASSERT_TRUE(locked.isActive());
        QString message;
        EXPECT_FALSE(writeJobPhase(jobDirectory, job, JobPhase::RolledBack, &message));
        EXPECT_EQ(message, kCannotSave + recordPath());
    }
    EXPECT_EQ(readBytes(recordPath()), before);
    EXPECT_EQ(QDir(jobDirectory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("job.json")});
    // The caller's object has the new phase all the same.
    EXPECT_EQ(job.phase(), QStringLiteral("rolled-back"));
}

// A member of another JSON type reads as empty, never as its text form: a number 1 is no phase "1", an
// object no root. The rules above and every later reader rely on that.
TEST(UpdateJobRecord, AMemberOfAnotherTypeReadsAsEmpty) {
    const UpdateJob job(QJsonObject{{QStringLiteral("format"), 1},
                                    {QStringLiteral("token"), QJsonArray{QStringLiteral("a")}},
                                    {QStringLiteral("root"), QJsonObject{{QStringLiteral("x"), 1}}},
                                    {QStringLiteral("phase"), true},
                                    {QStringLiteral("data"), 2.5},
                                    {QStringLiteral("source"), QStringLiteral("{\"schema\": 1}")},
                                    {QStringLiteral("offer"), 7},
                                    {QStringLiteral("newManifestHash"), QJsonValue::Null}});
    EXPECT_TRUE(job.format().isEmpty());
    EXPECT_TRUE(job.token().isEmpty());
    EXPECT_TRUE(job.root().isEmpty());
    EXPECT_TRUE(job.phase().isEmpty());
    EXPECT_TRUE(job.dataFolder().isEmpty());
    EXPECT_TRUE(job.source().isEmpty());
    EXPECT_TRUE(job.offerBase64().isEmpty());
    EXPECT_TRUE(job.newManifestHash().isEmpty());
    EXPECT_TRUE(job.parentPid().isUndefined());
}

} // namespace
} // namespace updater
