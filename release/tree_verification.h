#pragma once
// Proof that a directory holds exactly the release its own signed manifest describes: the manifest pair at
// its root is valid, and every listed file is there as a plain file, reached through no link, with the
// listed SHA-256. Files and directories the list does not name are not looked at; the tree is never
// enumerated. This is the only judge of whether a release tree is intact.

#include "release/manifest.h"

#include <QByteArray>
#include <QString>

namespace updater {

extern const QString kRootNotPlain;    // the tree's root is missing, no directory, or on or below a link
extern const QString kFileCheckFailed; // followed by the key of the listed file that fails

// Verifies the tree at root. On success manifest holds its verified manifest. On failure the message is
// kRootNotPlain (the root is missing, no directory, or lies on or below a link), a message of
// loadReleaseManifest (a missing, oversized or unreadable manifest file reads as empty and so fails its
// signature), or kFileCheckFailed followed by the key of the first listed file, in key order, that is
// missing, a directory, a link, below a link, unreadable or of another digest. Reads only.
[[nodiscard]] bool verifyInstalledTree(const QString &root, ReleaseManifest &manifest,
                                       QString *message = nullptr);

// Which rule refused a tree. Every listed-file rule shares the sentence "文件校验失败：" + key.
enum class TreeRefusal {
    None,
    RootNotPlain,    // "安装目录含链接或不可读取。"
    ManifestRefused, // the sentence of loadReleaseManifest
    NotPlainFile,    // a listed file is missing, a directory, a link or of another kind
    BelowLink,       // a listed file lies below a directory that is a link
    ContentMismatch, // a listed file is unreadable or of another digest
};

// The same; refusal, when given, names the rule that refused (TreeRefusal::None on success).
[[nodiscard]] bool verifyInstalledTree(const QString &root, ReleaseManifest &manifest, TreeRefusal *refusal,
                                       QString *message);

} // namespace updater
