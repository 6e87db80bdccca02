// Every sentence a user is shown (the helper's and the application's side in Chinese, the publisher's tool
// in English) that the other tests compare against, pinned to its exact text. The other tests name the
// product's constants, so a changed word shows here once, named, instead of as failures all over the
// tree; a change that is meant is made in the product and in this table, and nowhere else.
//
// The rows hold the constants' addresses, not copies: the constants live in other translation units and
// are read only when a test runs, never during static initialisation.

#include "app/entry.h"
#include "app/launcher.h"
#include "app/process_guards.h"
#include "app/run_outcome.h"
#include "base/file_io.h"
#include "base/message_box.h"
#include "client/disk_space.h"
#include "client/https_fetch.h"
#include "client/job_preparation.h"
#include "client/next_start.h"
#include "client/package_download.h"
#include "client/update_check.h"
#include "client/update_cleanup.h"
#include "client/update_delivery.h"
#include "job/install_transaction.h"
#include "job/recovery.h"
#include "job/tree_copy.h"
#include "job/update_job.h"
#include "package/staging_refusal.h"
#include "publish/publish_tool.h"
#include "publish/release_check.h"
#include "publish/signed_release.h"
#include "publish/signing.h"
#include "release/manifest.h"
#include "release/tree_verification.h"
#include "tests/support/printers.h"
#include "trust/offer.h"
#include "trust/update_source.h"

#include <QString>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace updater {
namespace {

// Compares the product's QString constants with texts typed out a second time, one test for each
// table row. Eight arrays of rows, grouped by area of the product, feed one parameterized test
// through the instantiations at the end. While the program starts, gtest copies the rows, which
// hold only pointers; the test body later follows the pointer to the product's string, builds a
// QString from the expected text and compares the two. A row's name travels with it and becomes
// both the last part of the test's name and its printed form.
struct Sentence {
    // Stringized from the macro argument, so it follows a renamed constant without a separate
    // edit. It points to a string literal, which lives as long as the program, so copied rows can
    // share it.
    const char *name;         // the constant's name, which names the failing row
    // Must point to a QString with static storage: the row owns nothing, and the test dereferences
    // this without a null check.
    const QString *constant;  // the product's sentence
    // Ends at its first zero code unit, because no length is stored beside it; a text with an
    // embedded zero would be compared only up to there.
    const char16_t *expected; // its exact text
};

// One row: the constant, named by itself, and the text it must hold.
#define SENTENCE(constant, text)                                                                             \
    { #constant, &constant, text }

// A row that ends in a colon, such as kCannotSave, pins only the constant itself. Whatever a
// caller appends after the colon is not compared here.
const Sentence kBaseSentences[] = {
    // base/file_io.h
    SENTENCE(kCannotSave, u"无法保存文件："),
    // base/message_box.h
    SENTENCE(kMessageBoxTitle, u"Orvane 软件更新"),
};

// The punctuation counts as much as the words: these texts use the full-width comma and full stop,
// and an ASCII comma in their place fails the row.
const Sentence kTrustSentences[] = {
    // trust/offer.h
    SENTENCE(kOfferTooLarge, u"更新清单过大。"),
    SENTENCE(kOfferSignatureInvalid, u"更新清单签名无效，已保留当前版本。"),
    SENTENCE(kOfferIncompatible, u"更新清单的版本、分支或大小不兼容。"),
    SENTENCE(kOfferExpired, u"更新清单已过期或系统时间不正确。"),
    SENTENCE(kOfferDownloadInvalid, u"更新下载地址或校验信息无效。"),
    SENTENCE(kOfferTermsInvalid, u"更新清单的分批发布或最低版本信息无效。"),
    // trust/update_source.h
    SENTENCE(kSourceInvalid, u"更新源配置无效。"),
    SENTENCE(kSourceHostListInvalid, u"下载域名配置无效。"),
    SENTENCE(kSourceNotConfigured, u"更新服务尚未配置，请等待作者发布接入更新服务的安装包。"),
    SENTENCE(kSourceNotAllowedHttps, u"更新源必须为已允许的 HTTPS 地址。"),
};

// kFileCheckFailed is also the tail of kStagedFileCheckFailed in the package table, so a search
// for the shorter text finds the longer one too. Only a whole comparison, as made here, tells the
// two apart.
const Sentence kReleaseSentences[] = {
    // release/manifest.h
    SENTENCE(kReleaseSignatureInvalid, u"发布签名无效。"),
    SENTENCE(kNotPlayerRelease, u"更新包不是兼容的玩家发布版。"),
    SENTENCE(kInvalidFileList, u"发布文件清单包含无效或重复路径。"),
    SENTENCE(kFileDirectoryConflict, u"发布文件与目录路径冲突。"),
    // release/tree_verification.h
    SENTENCE(kRootNotPlain, u"安装目录含链接或不可读取。"),
    SENTENCE(kFileCheckFailed, u"文件校验失败："),
};

// Three rows, kTargetChanged, kCannotRestore and kStartFailedKept, send the user to a folder by
// its literal name, old-version. If that folder is renamed, these texts have to change with it.
// kStartFailedRestored and kStartFailedKept report the same failure with different outcomes: the
// old release is back in place, or it is only kept in that folder.
const Sentence kJobSentences[] = {
    // job/update_job.h
    SENTENCE(kJobDirectoryLinked, u"恢复目录含不支持的链接。"),
    SENTENCE(kJobRecordInvalid, u"更新恢复路径校验失败。"),
    // job/tree_copy.h
    SENTENCE(kBackupDirectoryUnusable, u"备份目录不可用。"),
    SENTENCE(kBackupUnsupportedEntry, u"备份遇到不支持的链接或路径："),
    SENTENCE(kCannotCreateBackupDirectory, u"无法建立备份目录。"),
    SENTENCE(kCannotBackUpFile, u"无法备份文件："),
    // job/recovery.h
    SENTENCE(kTargetChanged, u"目标目录已被其他操作修改，已保留备份，请从 old-version 手动恢复。"),
    SENTENCE(kNewVersionInUse, u"新版文件仍被占用，关闭其他 Orvane 后重新运行更新助手。"),
    SENTENCE(kCannotRestore, u"无法恢复原目录，完整旧版已保留在 old-version。"),
    // job/install_transaction.h
    SENTENCE(kJobAlreadyStarted, u"此更新已经开始或结束，请使用恢复功能。"),
    SENTENCE(kVersionOrChannelRefused, u"版本或分支验证失败，未更改软件。"),
    SENTENCE(kDataFolderInvalid, u"用户配置备份路径校验失败。"),
    SENTENCE(kRootBusy, u"软件目录被占用或不可写。旧版未改动，请关闭同目录其他实例后重试。"),
    SENTENCE(kInstallNewFailed, u"新版安装失败，已尝试恢复旧版。"),
    SENTENCE(kStartFailedRestored, u"新版启动失败，已恢复旧版。"),
    SENTENCE(kStartFailedKept, u"新版启动失败，原版保存在 old-version。"),
    SENTENCE(kCompleteNotSaved, u"新版已启动，但未能写入完成记录。请保留更新恢复目录。"),
};

// kPackageMismatch opens with the same words as kDownloadDamaged in the client table, which goes
// on to say that the download was discarded. The two are separate constants, so a change to one
// wording does not carry over to the other.
const Sentence kPackageSentences[] = {
    // package/staging_refusal.h
    SENTENCE(kPackageMismatch, u"下载包大小或 SHA-256 校验失败。"),
    SENTENCE(kStagingUnavailable, u"更新暂存目录不可用。"),
    SENTENCE(kBadPackageFormat, u"更新包格式错误。"),
    SENTENCE(kStagingBadManifestLength, u"文件清单长度错误。"),
    SENTENCE(kStagingManifestMismatch, u"更新包与已签名清单不匹配。"),
    SENTENCE(kStagingReleaseMismatch, u"更新包版本或分支不匹配。"),
    SENTENCE(kBadPackagePathLength, u"包内路径长度错误。"),
    SENTENCE(kBadPackageEntry, u"包内路径或文件大小无效。"),
    SENTENCE(kPackageTruncated, u"更新包被截断或解压大小无效。"),
    SENTENCE(kPackageUnpackFailed, u"更新文件解压失败或大小超限。"),
    SENTENCE(kStagedFileCheckFailed, u"包内文件校验失败："),
    SENTENCE(kStagingCountOrTotalMismatch, u"更新包文件数量或解压总量不匹配。"),
    SENTENCE(kBadDeltaEntry, u"增量包内路径、来源或文件大小无效。"),
    SENTENCE(kDeltaRebuildFailed, u"增量文件还原失败或大小超限。"),
    SENTENCE(kInstalledNotDeltaBase, u"已安装版本与增量包不匹配。"),
};

// Texts with %1 and %2 are pinned as templates, before any value is filled in. The numbers fix the
// meaning: in the three disk space rows %1 is the space needed and %2 the space available, so 2 GB
// and 1 GB must be supplied in that order or the user reads the shortage backwards. The wording
// also makes a promise: four rows, for a stall, a reset, a slow transfer and a cancelled download,
// say that it can be continued later, while kDownloadTooLarge and kDownloadDamaged say that it was
// discarded.
const Sentence kClientSentences[] = {
    // client/disk_space.h
    SENTENCE(kDownloadSpaceShort, u"磁盘空间不足，无法下载更新：需要 %1，可用 %2。"),
    SENTENCE(kStagingSpaceShort, u"磁盘空间不足，无法暂存更新：需要 %1，可用 %2。"),
    SENTENCE(kHandOverSpaceShort, u"磁盘空间不足，无法备份用户数据和保留本地文件：需要 %1，可用 %2。"),
    // client/https_fetch.h
    SENTENCE(kRedirectRefused, u"更新服务器转向了不允许的地址，已停止下载。"),
    SENTENCE(kServerStalled, u"更新服务器长时间没有响应，已停止下载，稍后可继续。"),
    SENTENCE(kTlsFailed, u"无法验证更新服务器的安全证书，已停止下载。"),
    SENTENCE(kBadStatus, u"更新服务器拒绝了请求，状态码："),
    SENTENCE(kTlsRefused, u"更新服务器只提供不安全的 TLS 版本或加密方式，已停止下载。"),
    SENTENCE(kHostNameMismatch, u"更新服务器的安全证书不属于该服务器地址，已停止下载。"),
    SENTENCE(kConnectionReset, u"与更新服务器的连接意外中断，已停止下载，稍后可继续。"),
    SENTENCE(kTransferTooSlow, u"更新服务器传输过慢，超过了允许的总时间，已停止下载，稍后可继续。"),
    SENTENCE(kHeaderTooLarge, u"更新服务器的响应头过大，已停止下载。"),
    SENTENCE(kEncodingRefused, u"更新服务器以未请求的编码发送内容，已停止下载。"),
    SENTENCE(kBadResponse, u"更新服务器的响应格式无效，已停止下载。"),
    // client/job_preparation.h
    SENTENCE(kInstalledHelperInvalid, u"当前安装的更新助手与签名清单不符，无法准备更新。"),
    // client/next_start.h
    SENTENCE(kCannotConfirmStart, u"无法确认新版已启动。"),
    SENTENCE(kNewReleaseTakenOut, u"更新在新版启动时中断，已恢复旧版。"),
    SENTENCE(kNeverInstalled, u"更新未能完成交接，已安装的版本未被改动。"),
    // client/package_download.h
    SENTENCE(kDownloadTooLarge, u"下载内容超过更新清单声明的大小，已丢弃。"),
    SENTENCE(kDownloadDamaged, u"下载包大小或 SHA-256 校验失败，已丢弃。"),
    SENTENCE(kDownloadCancelled, u"下载已取消，稍后可继续。"),
    // client/update_check.h
    SENTENCE(kCheckCancelled, u"检查更新已取消。"),
    // client/update_cleanup.h
    SENTENCE(kCleanupNotConfirmed, u"更新尚未确认成功，未清理任何文件。"),
    // client/update_delivery.h
    SENTENCE(kFailedBefore, u"版本 %1 上次更新失败并已恢复旧版，不会自动再次安装。"),
    SENTENCE(kBackingOff, u"最近的更新尝试失败，%1 分钟后再试。"),
    SENTENCE(kRolloutWithheld, u"版本 %1 正在分批发布，本机暂未轮到。"),
};

// The line breaks in kRecordsFooter belong to the sentence: two before the heading leave a blank
// line after preceding text, and one after the colon puts what follows on its own line. Dropping
// one fails the row although no word has changed.
const Sentence kAppSentences[] = {
    // app/entry.h
    SENTENCE(kJobLocked, u"另一项更新正在执行，请等待完成。"),
    SENTENCE(kNoJobRecord, u"没有找到有效更新记录。"),
    SENTENCE(kRootLocked, u"此目录已有更新正在执行。"),
    // app/launcher.h
    SENTENCE(kStartEventNotCreated, u"无法建立启动确认。"),
    SENTENCE(kNewVersionNotStarted, u"新版未能启动。"),
    SENTENCE(kStartNotConfirmed, u"新版启动确认超时或已退出。"),
    // app/process_guards.h
    SENTENCE(kParentMismatch, u"待退出程序身份不匹配，更新已取消。"),
    SENTENCE(kParentStillRunning, u"Orvane 尚未退出，已取消安装。"),
    SENTENCE(kInstanceRunning, u"请关闭此目录中其他 Orvane 窗口后，再运行本更新助手。不会关闭游戏。"),
    // app/run_outcome.h
    SENTENCE(kRecoveryChecked, u"恢复检查完成。"),
    SENTENCE(kRecordsFooter, u"\n\n备份和恢复记录：\n"),
};

// Two rows state a limit twice, once as %2 in bytes and once as fixed text. With 268435456 for %2,
// kReleaseFileTooLarge agrees with its "256 MiB"; a changed limit would alter the number but leave
// the words in brackets, so both need attention. The same holds for "3 GiB" in
// kReleaseTotalTooLarge. Where a text spans two literals, the compiler joins them with nothing
// between, so the space at the end of the first part is needed.
const Sentence kPublishSentences[] = {
    // publish/signed_release.h
    SENTENCE(kListedFileUnreadable, u"A listed file cannot be read whole: "),
    SENTENCE(kListedFileTooLarge, u"A listed file is larger than a package entry allows: "),
    SENTENCE(kListedFileDigestMismatch, u"A listed file does not match its SHA-256 in the manifest: "),
    SENTENCE(kBadManifestPair,
             u"The release directory has no valid release-manifest.json and 64-byte release-manifest.sig: "),
    // publish/signing.h
    SENTENCE(kKeyUnreadable, u"The private key file cannot be read."),
    SENTENCE(kKeyNotPem, u"The text is not an unencrypted PEM private key."),
    SENTENCE(kKeyNotP256, u"The private key is not an ECDSA P-256 private key."),
    SENTENCE(kKeyFileExists, u"The private key file exists already; it is never replaced."),
    // publish/release_check.h
    SENTENCE(kReleaseDirectoryUnusable,
             u"the release directory is missing, not a directory, or lies below a link"),
    SENTENCE(kReleaseEntryIsLink, u"is a link; a release holds plain files and folders only"),
    SENTENCE(kEmptyFolder, u"empty folder; the update carries files only, so it would not exist after an "
                           u"update (put a file in it or remove it)"),
    SENTENCE(kReservedName, u"name \"%1\" is a reserved device name on Windows"),
    SENTENCE(kMissingProgram,
             u"missing: every release holds \"orvane.exe\" and \"orvane-updater.exe\" at its top"),
    SENTENCE(kCaseDuplicate, u"differs only in letter case from \"%1\"; Windows sees one file"),
    SENTENCE(kNameNotUtf8, u"name is not valid UTF-8"),
    SENTENCE(kReleaseFileTooLarge, u"file is %1 bytes, an entry may hold at most %2 bytes (256 MiB)"),
    SENTENCE(kReleaseTotalTooLarge,
             u"the release holds %1 bytes, an update may unpack to at most %2 bytes (3 GiB)"),
    SENTENCE(kPathTooLong, u"path is %1 characters, the limit is %2"),
    SENTENCE(kNameEndsInDot, u"name \"%1\" ends in a dot"),
    SENTENCE(kNameEndsInSpace, u"name \"%1\" ends in a space"),
    SENTENCE(kNameForbidden, u"name \"%1\" holds %2, which Windows does not allow in a name"),
    // publish/publish_tool.h
    SENTENCE(kExistsAlready, u"exists already; the tool never replaces a file"),
    SENTENCE(kOptionMissing, u"%1: option --%2 is missing"),
    SENTENCE(kWrongArguments, u"%1: expects %2, got %3 argument(s)"),
    SENTENCE(kUnknownVerb, u"unknown verb \"%1\""),
    SENTENCE(kBadDays, u"must be a whole number from 1 to %1"),
    SENTENCE(kNotesTooLong, u"release notes are %1 UTF-16 units, clients accept at most %2"),
    SENTENCE(kTreeRefused, u"the helper refuses this tree: %1"),
};

#undef SENTENCE

// gtest prints a failing row's parameter: its name, not its bytes.
void PrintTo(const Sentence &row, std::ostream *out) {
    *out << row.name;
}

// Holds no state of its own; the base class hands each test its row through GetParam, so the tests
// can run in any order or alone.
class PinnedSentence : public ::testing::TestWithParam<Sentence> {};

TEST_P(PinnedSentence, HoldsItsExactText) {
    // Both sides are QStrings, so the comparison is by UTF-16 code unit, with no trimming, case
    // folding or normalisation. A trailing space, as in "A listed file cannot be read whole: ",
    // has to match as well.
    EXPECT_EQ(*GetParam().constant, QString::fromUtf16(GetParam().expected));
}

// gtest accepts only letters, digits and underscores in a parameter's name, which a C++ identifier
// such as kCannotSave meets. Names must also be unique within an instantiation, so listing one
// constant twice in the same table stops the test program at registration.
std::string sentenceName(const ::testing::TestParamInfo<Sentence> &row) {
    return row.param.name;
}

// The first argument becomes the prefix of the full test name, here
// Base/PinnedSentence.HoldsItsExactText/kCannotSave.
INSTANTIATE_TEST_SUITE_P(Base, PinnedSentence, ::testing::ValuesIn(kBaseSentences), sentenceName);
INSTANTIATE_TEST_SUITE_P(Trust, PinnedSentence, ::testing::ValuesIn(kTrustSentences), sentenceName);
INSTANTIATE_TEST_SUITE_P(Release, PinnedSentence, ::testing::ValuesIn(kReleaseSentences), sentenceName);
INSTANTIATE_TEST_SUITE_P(Job, PinnedSentence, ::testing::ValuesIn(kJobSentences), sentenceName);
INSTANTIATE_TEST_SUITE_P(Package, PinnedSentence, ::testing::ValuesIn(kPackageSentences), sentenceName);
INSTANTIATE_TEST_SUITE_P(Client, PinnedSentence, ::testing::ValuesIn(kClientSentences), sentenceName);
INSTANTIATE_TEST_SUITE_P(App, PinnedSentence, ::testing::ValuesIn(kAppSentences), sentenceName);
// A new table needs its own line here with a prefix not used above. Without it the rows compile
// but are never compared, and gtest does not complain, because the other instantiations already
// give the suite its tests.
INSTANTIATE_TEST_SUITE_P(Publish, PinnedSentence, ::testing::ValuesIn(kPublishSentences), sentenceName);

} // namespace
} // namespace updater
