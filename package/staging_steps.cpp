/*
 * Takes each release file from produced content to its final name, and a whole staging from a
 * fresh directory to a kept one. A StagedFileWriter gathers size, first bytes and SHA-256 as
 * chunks pass to its HashingWriter; its commit gives them to commitStagedFile, which checks them,
 * renames the temporary file and queues it in the TreeFlusher. completeStagedRelease builds on
 * those commits and must come after the last of them. Failures come back as a StagingRefusal, and
 * cleaning up is left to destructors.
 */
#include "package/staging_steps.h"

#include "base/file_io.h"
#include "base/platform.h"
#include "release/path_rules.h"
#include "release/release_identity.h"
#include "trust/offer.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <algorithm>
#include <cstring>

namespace updater {

StagingDirectory::~StagingDirectory() {
    // Every thread that wrote into it has ended and every file in it is closed: the stagings own their
    // StagingDirectory longer than their workers, writers and flusher.
    if (made_) (void)QDir(path_).removeRecursively();
}

StagingRefusal StagingDirectory::make() {
    // With a trailing slash, absolutePath would name the staging directory itself, so mkpath would
    // create it and mkdir would then fail. Cleaned, "jobs/a/staging/" has the parent "jobs/a".
    const QFileInfo staging(QDir::cleanPath(path_));
    if (pathExists(staging.filePath())) return StagingRefusal::StagingExists;
    if (!QDir().mkpath(staging.absolutePath()) || !QDir().mkdir(staging.filePath()))
        return StagingRefusal::StagingNotCreated;
    // Set after mkdir has succeeded, so that a refusal above leaves foreign directories alone, and
    // before the next check, so that a directory refused as not plain is still removed.
    made_ = true;
    if (!isPlainDirectory(path_)) return StagingRefusal::StagingNotPlain;
    return StagingRefusal::None;
}

StagingRefusal completeStagedRelease(StagingDirectory &directory, TreeFlusher &flusher,
                                     const QByteArray &manifestBytes, const QByteArray &signature,
                                     QString &detail) {
    // The release is on disk before the manifest pair says that it is complete.
    if (!flusher.finish()) {
        detail = directory.path();
        return StagingRefusal::SaveFailed;
    }
    for (const auto &[name, bytes] : {std::pair{QString(kReleaseManifestFileName), manifestBytes},
                                      std::pair{QString(kReleaseSignatureFileName), signature}}) {
        const QString path = directory.path() + QLatin1Char('/') + name;
        if (!saveFileAtomically(path, bytes)) {
            detail = path;
            return StagingRefusal::SaveFailed;
        }
    }
    // An earlier return leaves made_ true, so a half-written manifest pair goes with the
    // directory.
    directory.keep();
    return StagingRefusal::None;
}

// Climbs to the nearest folder that exists, then makes the missing ones on the way back. For
// "r/saves/slot1/one.sav" with only "r" there, it makes "r/saves", then "r/saves/slot1". A file in
// the place of a folder fails both mkdir and the second isDir.
bool makeFolderOf(const QString &filePath) {
    const QString folder = QFileInfo(filePath).path();
    if (QFileInfo(folder).isDir()) return true;
    return makeFolderOf(folder) && (QDir().mkdir(folder) || QFileInfo(folder).isDir());
}

StagingRefusal checkReleaseIdentity(const VerifiedManifest &manifest, const UpdateOffer &offer) {
    // A new OfferMismatch value needs its own case: one without a case leaves the switch and
    // returns None, which accepts the release.
    switch (offerMismatch(manifest.identity(), offer)) {
    case OfferMismatch::None:
        break;
    case OfferMismatch::Version:
        return StagingRefusal::VersionMismatch;
    case OfferMismatch::Channel:
        return StagingRefusal::ChannelMismatch;
    case OfferMismatch::Build:
        return StagingRefusal::BuildMismatch;
    }
    return StagingRefusal::None;
}

bool looksLikeProgram(QByteArrayView head) {
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF is one. Content shorter than a mark does not match it.
    return head.startsWith(QByteArrayView("\x7f"
                                          "ELF")) ||
           head.startsWith(QByteArrayView("#!"));
}

std::unique_ptr<QTemporaryFile> openStagedFile(const QString &target) {
    auto file = std::make_unique<QTemporaryFile>(target + QStringLiteral(".XXXXXX"));
    // The constructor creates nothing on disk, so the folder can still be made before open. Lying
    // beside the target keeps the later rename within one folder.
    if (!makeFolderOf(target) || !file->open()) return nullptr;
    return file;
}

StagingRefusal commitStagedFile(std::unique_ptr<QTemporaryFile> file, bool saved,
                                const QString &stagingDirectory, const StagedContent &content,
                                TreeFlusher &flusher, QString &detail) {
    if (content.size != content.listedSize || content.sha256 != content.listedSha256) {
        detail = content.path;
        return StagingRefusal::ContentMismatch;
    }
    const QString target = stagingDirectory + QLatin1Char('/') + content.path;
    // The rename never replaces an existing file; it closes the file first and fails when the last
    // buffered write does.
    if (!file || !saved || !platform::setReleaseFileMode(file->handle(), looksLikeProgram(content.head)) ||
        !file->rename(target)) {
        detail = target;
        return StagingRefusal::SaveFailed;
    }
    // Auto-removal would otherwise delete the committed file as soon as this function drops its
    // pointer.
    file->setAutoRemove(false); // it now carries the target's name
    flusher.add(target.toStdString(), content.size);
    return StagingRefusal::None;
}

StagedFileWriter::StagedFileWriter(const QString &stagingDirectory, TreeFlusher &flusher,
                                   HashingWriter::Sums sums)
    : stagingDirectory_(stagingDirectory), flusher_(flusher), sums_(sums) {}

void StagedFileWriter::begin(const QString &path, qint64 listedSize, const QByteArray &listedSha256) {
    content_ = StagedContent{path, listedSize, listedSha256, 0, {}, {}};
    written_ = {};
    writer_.begin(openStagedFile(stagingDirectory_ + QLatin1Char('/') + path), listedSize, sums_);
}

void StagedFileWriter::submit(const char *buffer, qint64 size) {
    // Fills head_ across chunk borders. Chunks of 3 and then 5 bytes copy 3 and then 1; after that
    // the room left is 4 - 8 = -4 and nothing is copied.
    const qint64 headPart = std::min(size, qint64(sizeof head_) - content_.size);
    if (headPart > 0) std::memcpy(head_ + content_.size, buffer, size_t(headPart));
    writer_.submit(size);
    content_.size += size;
}

quint32 StagedFileWriter::finish() {
    written_ = writer_.finish();
    content_.sha256 =
        QByteArray(reinterpret_cast<const char *>(written_.sha256.data()), qsizetype(written_.sha256.size()))
            .toHex();
    // A view into head_, valid until the next file's chunks overwrite it. Cutting it to the
    // produced size hides bytes left by an earlier, longer file.
    content_.head = QByteArrayView(head_, std::min<qint64>(content_.size, qint64(sizeof head_)));
    return written_.adler32;
}

StagingRefusal StagedFileWriter::commit(QString &detail) {
    // The cast holds because begin gave the writer a QTemporaryFile. Releasing it here passes
    // ownership on, so each commit needs its own begin and finish.
    std::unique_ptr<QTemporaryFile> file(static_cast<QTemporaryFile *>(written_.file.release()));
    return commitStagedFile(std::move(file), written_.written, stagingDirectory_, content_, flusher_, detail);
}

} // namespace updater
