#pragma once
// The steps that every way of staging a release shares (a full package, a delta): the staging directory's
// contract, checking the signed manifest's identity against the offer, and the staged-file step that
// proves a file and gives it its mode and final name. Whoever stages a release takes these from here, so
// that the rules stay one.

#include "package/hashing_writer.h"
#include "package/staging_refusal.h"
#include "package/tree_flusher.h"
#include "release/manifest.h"

#include <QByteArrayView>
#include <QString>

#include <memory>
#include <utility>

class QTemporaryFile;

namespace updater {

struct UpdateOffer;

// The staging directory of one run, under the one contract of both stagings (a package's and a delta's):
// it is made once every header has been read and judged, before any file is written into it, and a run
// that does not complete removes it with everything in it, so that a refused package or delta leaves
// nothing behind and the caller can stage again into the same place at once (the full package after a
// delta, as a rule). A path that is there already is refused and never touched.
//
// Crash safety: a directory without "release-manifest.sig" is incomplete (the manifest pair is written
// last, once every file is on disk), and that is all a kill can leave: one during the staging leaves the
// directory part-filled, one during the removal leaves part of it. Neither is ever taken for a release.
// The client stages inside a job directory that has no record yet, and its clean-up removes such a job
// directory whole as an abandoned preparation; a removal that fails is left to that clean-up in the same
// way.
class StagingDirectory {
  public:
    explicit StagingDirectory(QString path) : path_(std::move(path)) {}
    ~StagingDirectory(); // removes the directory this run made, unless kept
    StagingDirectory(const StagingDirectory &) = delete;
    StagingDirectory &operator=(const StagingDirectory &) = delete;

    // Creates the directory, which must not exist, with its missing parents. The last component is made
    // with a plain mkdir, which refuses an existing directory, so a directory that appears after the
    // existence check is refused as well (and is not this run's to remove). StagingRefusal::None,
    // StagingExists, StagingNotCreated or StagingNotPlain.
    StagingRefusal make();

    // The staging has completed: the directory stays.
    void keep() { made_ = false; }

    const QString &path() const { return path_; }

  private:
    const QString path_;
    bool made_ = false;
};

// The last step of a staging, once every file is in place: the tree is made durable (the flusher's
// finish), then the manifest pair is written, the signature last (each by saveFileAtomically), and the
// directory is kept. SaveFailed, detail the path that failed (the directory itself for the flush).
StagingRefusal completeStagedRelease(StagingDirectory &directory, TreeFlusher &flusher,
                                     const QByteArray &manifestBytes, const QByteArray &signature,
                                     QString &detail);

// Makes the folder that will hold the file at filePath, with its missing parents, and tells whether it is
// there. Workers staging files side by side call it at the same moment for folders they share, so a folder
// that another thread makes meanwhile counts as made (Qt's mkpath on Windows gives up when a parent it is
// about to make appears under it).
[[nodiscard]] bool makeFolderOf(const QString &filePath);

// Whether the verified manifest names the offered version and build on this build's channel:
// StagingRefusal::None, VersionMismatch, ChannelMismatch or BuildMismatch.
StagingRefusal checkReleaseIdentity(const VerifiedManifest &manifest, const UpdateOffer &offer);

// Whether content that starts with these bytes is a program on POSIX: an ELF image or a script with an
// interpreter line.
bool looksLikeProgram(QByteArrayView head);

// The one way a file of the release is staged, whatever makes its content (unpacking a package entry,
// rebuilding a delta entry, copying an installed file): the content is written into a temporary file
// beside its target (openStagedFile), hashed as it is written, proven against the signed manifest's size
// and SHA-256 for its path, given the mode of a release file and the target's name, which it never takes
// from an existing file, and handed to the flusher that makes it durable before the manifest pair is
// written (commitStagedFile). A file that fails is removed with its temporary file. A write that failed
// is reported only once the content is proven, so that a forged file reports as forged whatever the disk
// does.

// The temporary file beside target, open for writing, with the target's missing folders made; null when
// either cannot be made (a failed save, reported by commitStagedFile once the content is proven).
std::unique_ptr<QTemporaryFile> openStagedFile(const QString &target);

// What one staged file's content came to, beside what the signed manifest lists for its path.
struct StagedContent {
    QString path;            // relative to the staging directory, as listed
    qint64 listedSize = 0;   // what its entry says it unpacks to
    QByteArray listedSha256; // the file list's value, lower-case hex
    qint64 size = 0;         // the bytes produced
    QByteArray sha256;       // of the bytes produced, lower-case hex
    QByteArrayView head;     // the first bytes produced (four, when there are), which tell a program
};

// Proves the content (ContentMismatch, detail the path) and commits the file written with it (SaveFailed,
// detail the target, when file is null, saved is false or the commit fails); on None the file carries
// its target's name and is handed to the flusher. The file is removed unless it was committed.
StagingRefusal commitStagedFile(std::unique_ptr<QTemporaryFile> file, bool saved,
                                const QString &stagingDirectory, const StagedContent &content,
                                TreeFlusher &flusher, QString &detail);

// A staged file whose content is produced chunk by chunk: each chunk is hashed and written by a
// HashingWriter on a thread of its own while the next is produced. One file at a time, on the thread that
// owns it: begin, any number of nextBuffer/submit pairs, finish, then commit.
class StagedFileWriter {
  public:
    StagedFileWriter(const QString &stagingDirectory, TreeFlusher &flusher, HashingWriter::Sums sums);

    // Starts the file at the relative path with what the file list and its entry say of it.
    void begin(const QString &path, qint64 listedSize, const QByteArray &listedSha256);

    // A buffer of HashingWriter::kChunkSize bytes for the next chunk.
    char *nextBuffer() { return writer_.nextBuffer(); }

    // Hands over the first size bytes of the buffer that nextBuffer returned last.
    void submit(const char *buffer, qint64 size);

    // The bytes handed over since begin.
    qint64 produced() const { return content_.size; }

    // Waits until every chunk is hashed and written; returns the content's Adler-32 (1 unless asked for).
    quint32 finish();

    // After finish: commitStagedFile of the content.
    StagingRefusal commit(QString &detail);

  private:
    const QString stagingDirectory_;
    TreeFlusher &flusher_;
    const HashingWriter::Sums sums_;
    StagedContent content_;
    char head_[4] = {};
    HashingWriter::Result written_;
    HashingWriter writer_;
};

} // namespace updater
