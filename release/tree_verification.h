#pragma once
// Proof that a directory holds exactly the release its own signed manifest describes: the manifest pair at
// its root is valid, and every listed file is there as a plain file, reached through no link, with the
// listed SHA-256. Files and directories the list does not name are not looked at; the tree is never
// enumerated. This is the only judge of whether a release tree is intact.

#include "base/failure.h"
#include "release/manifest.h"

#include <QByteArray>
#include <QLatin1StringView>
#include <QString>

namespace updater {

extern const QString kRootNotPlain;    // the tree's root is missing, no directory, or on or below a link
extern const QString kFileCheckFailed; // followed by the key of the listed file that fails

// Which rule refused a tree. Every listed-file rule shares the sentence "文件校验失败：" + key.
enum class TreeRefusal {
    None,
    RootNotPlain,    // "安装目录含链接或不可读取。"
    ManifestRefused, // the sentence of loadReleaseManifest
    NotPlainFile,    // a listed file is missing, a directory, a link or of another kind
    BelowLink,       // a listed file lies below a directory that is a link
    ContentMismatch, // a listed file is unreadable or of another digest
};

// A tree's verdict. file: the listed key for the listed-file rules, the root for RootNotPlain, the
// manifest's path for ManifestRefused.
using TreeCheck = Failure<TreeRefusal>;

// Verifies the tree at root. On success manifest holds its verified manifest. On failure the sentence is
// kRootNotPlain (the root is missing, no directory, or lies on or below a link), a message of
// loadReleaseManifest (a missing, oversized or unreadable manifest file reads as empty and so fails its
// signature), or kFileCheckFailed followed by the key of the first listed file, in key order, that is
// missing, a directory, a link, below a link, unreadable or of another digest. Reads only.
// The manifest is proven under anchor; release says whether the tree is the release already installed
// (the install root, the old release a rollback restores) or one being brought in (loadReleaseManifest).
TreeCheck checkInstalledTree(const TrustAnchor &anchor, ReleasePurpose release, const QString &root,
                             VerifiedManifest &manifest);

// The same, as true or false with the sentence.
[[nodiscard]] bool verifyInstalledTree(const TrustAnchor &anchor, ReleasePurpose release, const QString &root,
                                       VerifiedManifest &manifest, QString *message = nullptr);

// verifyInstalledTree in its two halves, for a caller that has work to do between them or wants the
// content of the listed files as they are read. Run one after the other on the same root, they are
// verifyInstalledTree: the same rules, the same answer, the same sentence.

// The root and the manifest pair: RootNotPlain or ManifestRefused, with their sentences.
TreeCheck checkInstalledManifest(const TrustAnchor &anchor, ReleasePurpose release, const QString &root,
                                 VerifiedManifest &manifest);
// The same as true or false; refusal, when given, names the rule (TreeRefusal::None on success).
[[nodiscard]] bool loadInstalledManifest(const TrustAnchor &anchor, ReleasePurpose release,
                                         const QString &root, VerifiedManifest &manifest,
                                         TreeRefusal *refusal, QString *message);

// Sees the content of listed files while verifyListedFiles reads it for its digest, so that the one read
// of a file can also copy it. Each file is handed to one worker thread, which calls begin, then (only when
// it returned true) block for each block of content in order and end once; different files are handed
// over on several threads at once. Files that fail before their content is read (missing, no plain file,
// below a link) and files left unread because an earlier file in key order already failed are never
// offered. A true answer of verifyListedFiles means every listed file was offered and ended intact.
class ListedFileReader {
  public:
    virtual ~ListedFileReader() = default;
    // The read of the listed file with this key starts: whether its content is wanted.
    virtual bool begin(const QString &key) = 0;
    // The next block; the bytes are valid during the call only.
    virtual void block(const QString &key, const char *data, qint64 size) = 0;
    // The read is over. intact: every block was handed over, and the content they make up has the SHA-256
    // the manifest lists for the key, which is sha256Hex (64 lower-case hexadecimal digits); when not
    // intact the blocks handed over are no proven content.
    virtual void end(const QString &key, bool intact, const QByteArray &sha256Hex) = 0;
};

// The listed files of manifest, loaded from root by loadInstalledManifest: NotPlainFile, BelowLink or
// ContentMismatch, with kFileCheckFailed and the key of the first failing file in key order. reader, when
// given, sees the content as it is read.
TreeCheck checkListedFiles(const QString &root, const VerifiedManifest &manifest, ListedFileReader *reader);
// The same as true or false; refusal, when given, names the rule (TreeRefusal::None on success).
[[nodiscard]] bool verifyListedFiles(const QString &root, const VerifiedManifest &manifest,
                                     ListedFileReader *reader, TreeRefusal *refusal, QString *message);

// The same for one listed file of manifest (key) alone, so that a caller can name every failing file and
// not only the first; refusal names its rule. False too when key is not listed (NotPlainFile).
[[nodiscard]] bool verifyListedFile(const QString &root, const VerifiedManifest &manifest, const QString &key,
                                    TreeRefusal *refusal);

// The rule's name in logs and tests: "tree." and the rule in lower case with hyphens.
QLatin1StringView ruleName(TreeRefusal rule);

} // namespace updater
