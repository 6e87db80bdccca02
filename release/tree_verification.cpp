#include "release/tree_verification.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "base/worker_pool.h"
#include "release/path_rules.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace updater {

const QString kRootNotPlain = QString::fromUtf8("安装目录含链接或不可读取。");
const QString kFileCheckFailed = QString::fromUtf8("文件校验失败：");

namespace {

QString joined(const QString &directory, const QString &name) {
    return directory.endsWith(u'/') ? directory + name : directory + u'/' + name;
}

// The directory that holds the file or directory at an absolute path ("/" for one at the volume root).
QString directoryOf(const QString &absoluteFile) {
    const qsizetype separator = absoluteFile.lastIndexOf(u'/');
    return absoluteFile.left(separator > 0 && absoluteFile.at(separator - 1) != u':' ? separator
                                                                                     : separator + 1);
}

// 64 lower-case hexadecimal digits.
QByteArray hexOf(const std::array<std::uint8_t, 32> &digest) {
    return QByteArray::fromRawData(reinterpret_cast<const char *>(digest.data()), qsizetype(digest.size()))
        .toHex();
}

// isPlainDirectory asked once per directory of a walk: a release keeps many files in few directories,
// and the question walks every ancestor up to the volume root. Below the tree's root only the directory
// itself is examined: its parent's answer is known by then (it is asked first), and the root's is the
// whole question. The answer describes the directory at the time of the walk, as the answer of the whole
// walk does.
class PlainDirectories {
  public:
    // root: the directory that holds the tree's top-level files, as the walk writes it.
    explicit PlainDirectories(QString root) : root_(std::move(root)) {}

    bool isPlain(const QString &directory) {
        {
            const std::lock_guard lock(mutex_);
            const auto known = answers_.constFind(directory);
            if (known != answers_.constEnd()) return known.value();
        }
        // Asked outside the lock; two workers asking at once both get the same answer.
        const bool plain = directory.size() <= root_.size() ? isPlainDirectory(directory)
                                                            : isPlain(directoryOf(directory)) &&
                                                                  isPlainDirectoryBelowPlainParent(directory);
        const std::lock_guard lock(mutex_);
        answers_.insert(directory, plain);
        return plain;
    }

  private:
    const QString root_;
    std::mutex mutex_;
    QHash<QString, bool> answers_;
};

struct ListedFile {
    QString key;
    QByteArray digest; // as listed, Latin-1
    // Absolute, as written, UTF-8; empty until the file has passed every check but its digest.
    std::string path;
    qint64 size = 0;
    TreeRefusal fault = TreeRefusal::None; // written only by the worker that examines this file
};

// The lowest index of a listed file found to fail so far; the walk's answer once every file before it has
// been checked. Workers drop files after it: the single-threaded walk would never have reached them.
class FirstFailure {
  public:
    explicit FirstFailure(qsizetype none) : index_(none) {}
    void at(qsizetype index) {
        qsizetype known = index_.load();
        while (index < known && !index_.compare_exchange_weak(known, index)) {
        }
    }
    bool isAfter(qsizetype index) const { return index > index_.load(std::memory_order_relaxed); }
    qsizetype index() const { return index_.load(); }

  private:
    std::atomic<qsizetype> index_;
};

// The index of the first listed file, in list order, that is missing, no plain file, a link, below a
// link, unreadable or of another digest; files.size() when every one passes. The files are examined on
// a pool: first where each one is and what it is, in list order, hashing at once a file that fits in one
// block (most of a release: the cost per file is what counts for them); then the content of the larger
// ones, the largest first so that one large file does not end the walk alone. The answer is the one a walk
// in list order that stops at the first failure gives, whatever the order in which the workers finish.
qsizetype firstFailingFile(const QString &root, std::vector<ListedFile> &files, ListedFileReader *reader) {
    const qsizetype count = qsizetype(files.size());
    const int workers = int(std::clamp<qsizetype>(workerCount(), 1, std::max<qsizetype>(count, 1)));
    FirstFailure failure(count);
    // Keys are safe relative paths (no ".", "..", separator at either end or backslash), so the absolute
    // path as written of a listed file is the root's followed by its key.
    const QString absoluteRoot = absolutePathAsWritten(root);
    PlainDirectories directories(directoryOf(joined(absoluteRoot, QStringLiteral("file"))));

    // Hashes a file that passed the first checks, through the worker's block, handing the blocks to the
    // reader when it takes the file; a file of another digest, or that cannot be read, or is no longer a
    // plain file, fails.
    const auto hash = [&](qsizetype index, char *buffer) {
        ListedFile &file = files[std::size_t(index)];
        ListedFileReader *const copier = reader && reader->begin(file.key) ? reader : nullptr;
        platform::ContentBlock onBlock;
        if (copier)
            onBlock = [&](const char *data, std::size_t size) {
                copier->block(file.key, data, qint64(size));
            };
        std::array<std::uint8_t, 32> digest{};
        const bool read = platform::sha256OfPlainFile(file.path, buffer, std::size_t(kFileDigestBlockSize),
                                                      digest, onBlock);
        const QByteArray digestHex = read ? hexOf(digest) : QByteArray();
        const bool intact = read && digestHex == file.digest;
        if (copier) copier->end(file.key, intact, digestHex);
        if (!intact) {
            file.fault = TreeRefusal::ContentMismatch;
            failure.at(index);
        }
    };

    // Workers claim runs of neighbouring files: neighbours mostly share a directory, whose answer is kept
    // for the next file, and no two workers write neighbouring entries at once. Each worker owns one
    // block in each pass, so a walk's memory is bounded by its pool, not by its tree.
    constexpr qsizetype kRunLength = 64;
    std::atomic<qsizetype> nextRun{0};
    runOnWorkers(workers, [&](int) {
        const auto buffer = std::make_unique_for_overwrite<char[]>(kFileDigestBlockSize);
        QString lastDirectory;
        bool lastDirectoryPlain = false;
        for (qsizetype start = nextRun.fetch_add(kRunLength); start < count;
             start = nextRun.fetch_add(kRunLength)) {
            const qsizetype end = std::min(start + kRunLength, count);
            for (qsizetype index = start; index < end && !failure.isAfter(index); ++index) {
                ListedFile &file = files[std::size_t(index)];
                const QString absolute = joined(absoluteRoot, file.key);
                const QString directory = directoryOf(absolute);
                if (directory != lastDirectory) {
                    lastDirectory = directory;
                    lastDirectoryPlain = directories.isPlain(directory);
                }
                std::string path = absolute.toStdString();
                // One query: a regular file that is itself no link; links further up are the directory's.
                const qint64 size = platform::plainFileSize(path);
                if (size < 0 || !lastDirectoryPlain) {
                    file.fault = !lastDirectoryPlain ? TreeRefusal::BelowLink : TreeRefusal::NotPlainFile;
                    failure.at(index);
                    continue;
                }
                file.size = size;
                file.path = std::move(path);
                if (size <= kFileDigestBlockSize) hash(index, buffer.get());
            }
        }
    });

    std::vector<qsizetype> largestFirst;
    for (qsizetype index = 0; index < failure.index(); ++index) {
        const ListedFile &file = files[std::size_t(index)];
        // The smaller files were hashed with the first checks.
        if (!file.path.empty() && file.size > kFileDigestBlockSize) largestFirst.push_back(index);
    }
    std::stable_sort(largestFirst.begin(), largestFirst.end(), [&](qsizetype a, qsizetype b) {
        return files[std::size_t(a)].size > files[std::size_t(b)].size;
    });

    const qsizetype toHash = qsizetype(largestFirst.size());
    std::atomic<qsizetype> next{0};
    runOnWorkers(int(std::min<qsizetype>(workers, toHash)), [&](int) {
        const auto buffer = std::make_unique_for_overwrite<char[]>(kFileDigestBlockSize);
        for (qsizetype at = next++; at < toHash; at = next++) {
            const qsizetype index = largestFirst[std::size_t(at)];
            if (!failure.isAfter(index)) hash(index, buffer.get());
        }
    });
    return failure.index();
}

} // namespace

bool verifyInstalledTree(const QString &root, ReleaseManifest &manifest, QString *message) {
    return verifyInstalledTree(root, manifest, nullptr, message);
}

bool verifyInstalledTree(const QString &root, ReleaseManifest &manifest, TreeRefusal *refusal,
                         QString *message) {
    return loadInstalledManifest(root, manifest, refusal, message) &&
           verifyListedFiles(root, manifest, nullptr, refusal, message);
}

bool loadInstalledManifest(const QString &root, ReleaseManifest &manifest, TreeRefusal *refusal,
                           QString *message) {
    if (refusal) *refusal = TreeRefusal::None;
    if (!isPlainDirectory(root)) {
        if (refusal) *refusal = TreeRefusal::RootNotPlain;
        return fail(message, kRootNotPlain);
    }
    // A missing, unreadable or oversized file reads as empty and fails the signature check.
    const QByteArray signature = readFileLimited(joined(root, kReleaseSignatureFileName), kRecordSizeCap);
    const QByteArray text = readFileLimited(joined(root, kReleaseManifestFileName), kRecordSizeCap);
    if (!loadReleaseManifest(text, signature, manifest, message)) {
        if (refusal) *refusal = TreeRefusal::ManifestRefused;
        return false;
    }
    return true;
}

bool verifyListedFiles(const QString &root, const ReleaseManifest &manifest, ListedFileReader *reader,
                       TreeRefusal *refusal, QString *message) {
    if (refusal) *refusal = TreeRefusal::None;
    // In ascending key order, the order of the JSON object, which decides which failure is reported.
    const QJsonObject list = manifest.value(QLatin1StringView("runtime")).toObject();
    std::vector<ListedFile> files;
    files.reserve(std::size_t(list.size()));
    for (auto entry = list.begin(); entry != list.end(); ++entry)
        files.push_back({entry.key(), entry.value().toString().toLatin1(), {}, 0});

    const qsizetype failed = firstFailingFile(root, files, reader);
    if (failed < qsizetype(files.size())) {
        const ListedFile &file = files[std::size_t(failed)];
        if (refusal) *refusal = file.fault;
        return fail(message, kFileCheckFailed + file.key);
    }
    return true;
}

} // namespace updater
