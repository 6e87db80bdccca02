#include "release/tree_verification.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "base/worker_pool.h"
#include "release/path_rules.h"

#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace updater {

namespace {

const QString kRootNotPlain = QString::fromUtf8("安装目录含链接或不可读取。");
const QString kFileCheckFailed = QString::fromUtf8("文件校验失败：");

QString joined(const QString &directory, const QString &name) {
    return directory.endsWith(u'/') ? directory + name : directory + u'/' + name;
}

// The directory that holds the file at an absolute path ("/" for a file at the volume root).
QString directoryOf(const QString &absoluteFile) {
    const qsizetype separator = absoluteFile.lastIndexOf(u'/');
    return absoluteFile.left(separator > 0 && absoluteFile.at(separator - 1) != u':' ? separator
                                                                                     : separator + 1);
}

// isPlainDirectory asked once per directory of a walk: a release keeps many files in few directories,
// and the question walks every ancestor up to the volume root. The answer describes the directory at the
// time of the walk, as the answer of the whole walk does.
class PlainDirectories {
  public:
    bool isPlain(const QString &directory) {
        {
            const std::lock_guard lock(mutex_);
            const auto known = answers_.constFind(directory);
            if (known != answers_.constEnd()) return known.value();
        }
        // Asked outside the lock; two workers asking at once both get the same answer.
        const bool plain = isPlainDirectory(directory);
        const std::lock_guard lock(mutex_);
        answers_.insert(directory, plain);
        return plain;
    }

  private:
    std::mutex mutex_;
    QHash<QString, bool> answers_;
};

struct ListedFile {
    QString key;
    QByteArray digest; // as listed, Latin-1
    QString path;      // absolute, as written; empty until the file has passed every check but its digest
    qint64 size = 0;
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
// a pool: first where each one is and what it is (cheap, in list order), then their content, the largest
// first so that one large file does not end the walk alone. The answer is the one a walk in list order
// that stops at the first failure gives, whatever the order in which the workers finish.
qsizetype firstFailingFile(const QString &root, std::vector<ListedFile> &files) {
    const qsizetype count = qsizetype(files.size());
    const int workers = int(std::clamp<qsizetype>(workerCount(), 1, std::max<qsizetype>(count, 1)));
    FirstFailure failure(count);
    PlainDirectories directories;

    std::atomic<qsizetype> next{0};
    runOnWorkers(workers, [&](int) {
        for (qsizetype index = next++; index < count && !failure.isAfter(index); index = next++) {
            ListedFile &file = files[std::size_t(index)];
            const QString path = joined(root, file.key);
            // isFile follows a link to a file; the query that follows refuses the link itself.
            const QFileInfo info(path);
            const QString absolute = absolutePathAsWritten(path);
            if (!info.isFile() || platform::isReparsePoint(absolute.toStdString()) ||
                !directories.isPlain(directoryOf(absolute))) {
                failure.at(index);
                continue;
            }
            file.size = info.size();
            file.path = absolute;
        }
    });

    std::vector<qsizetype> largestFirst;
    for (qsizetype index = 0; index < failure.index(); ++index)
        if (!files[std::size_t(index)].path.isEmpty()) largestFirst.push_back(index);
    std::stable_sort(largestFirst.begin(), largestFirst.end(), [&](qsizetype a, qsizetype b) {
        return files[std::size_t(a)].size > files[std::size_t(b)].size;
    });

    const qsizetype toHash = qsizetype(largestFirst.size());
    next = 0;
    runOnWorkers(int(std::min<qsizetype>(workers, toHash)), [&](int) {
        // Each worker owns one block, so a walk's memory is bounded by its pool, not by its tree.
        const auto buffer = std::make_unique_for_overwrite<char[]>(kFileDigestBlockSize);
        for (qsizetype at = next++; at < toHash; at = next++) {
            const qsizetype index = largestFirst[std::size_t(at)];
            if (failure.isAfter(index)) continue;
            const ListedFile &file = files[std::size_t(index)];
            // An unreadable file has an empty digest, which differs from every listed one.
            if (fileSha256Hex(file.path, buffer.get()) != file.digest) failure.at(index);
        }
    });
    return failure.index();
}

} // namespace

bool verifyInstalledTree(const QString &root, ReleaseManifest &manifest, QString *message) {
    if (!isPlainDirectory(root)) return fail(message, kRootNotPlain);

    // A missing, unreadable or oversized file reads as empty and fails the signature check.
    const QByteArray signature = readFileLimited(joined(root, kReleaseSignatureFileName), kRecordSizeCap);
    const QByteArray text = readFileLimited(joined(root, kReleaseManifestFileName), kRecordSizeCap);
    if (!loadReleaseManifest(text, signature, manifest, message)) return false;

    // In ascending key order, the order of the JSON object, which decides which failure is reported.
    const QJsonObject list = manifest.value(QLatin1StringView("runtime")).toObject();
    std::vector<ListedFile> files;
    files.reserve(std::size_t(list.size()));
    for (auto entry = list.begin(); entry != list.end(); ++entry)
        files.push_back({entry.key(), entry.value().toString().toLatin1(), {}, 0});

    const qsizetype failed = firstFailingFile(root, files);
    if (failed < qsizetype(files.size()))
        return fail(message, kFileCheckFailed + files[std::size_t(failed)].key);
    return true;
}

} // namespace updater
