#include "release/tree_verification.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "base/worker_pool.h"
#include "release/path_rules.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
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

// 64 lower-case hexadecimal digits, as listed; written in place, since every listed file needs them.
std::array<char, 64> hexOf(const std::array<std::uint8_t, 32> &digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 64> hex{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return hex;
}

// The UTF-8 form of a name, in the caller's string: for an ASCII name, most names of a release, without an
// allocation of its own.
void utf8Into(QStringView name, std::string &utf8) {
    utf8.resize(std::size_t(name.size()));
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i].unicode();
        if (unit >= 0x80) {
            utf8 = name.toUtf8().toStdString();
            return;
        }
        utf8[std::size_t(i)] = char(unit);
    }
}

// The directories one worker passes through, from the tree's root down to the directory of the file at
// hand, each held open and opened relative to the one above it, refused when it is a link. Below a plain
// root, a directory opened this way is plain: its own answer is the whole question, its ancestors' having
// been asked on the way down. So no path is walked again from the root for a file or a directory, the
// answer for a directory is kept while the walk stays in or below it, and a file is looked up in the
// directory that was examined, whatever is linked into its place meanwhile. Listed files come in key
// order, so neighbours share most of their directories and moving on opens only what differs.
class DirectoryChain {
  public:
    // root: the tree's root, held open; closed when the root is not a plain directory.
    explicit DirectoryChain(const platform::DirectoryHandle &root) : root_(root) {}

    // The directory that holds the listed file with this key, and the file's name in it; nullptr when
    // that directory, or one between it and the root, is missing, no directory or a link.
    const platform::DirectoryHandle *holderOf(const QString &key, std::string &name) {
        const qsizetype slash = key.lastIndexOf(u'/');
        utf8Into(QStringView(key).sliced(slash + 1), name);
        const QStringView directory = QStringView(key).first(std::max<qsizetype>(slash, 0));
        if (!root_.isOpen()) return nullptr;
        if (directory != QStringView(directory_)) enter(directory);
        if (opened_.size() < names_.size()) return nullptr;
        return opened_.empty() ? &root_ : &opened_.back();
    }

  private:
    void enter(QStringView directory) {
        directory_ = directory.toString();
        std::vector<std::string> next;
        if (!directory.isEmpty())
            for (const QStringView component : directory.split(u'/'))
                next.push_back(component.toUtf8().toStdString());
        std::size_t common = 0;
        while (common < next.size() && common < names_.size() && next[common] == names_[common])
            ++common;
        // A directory already refused stays refused while the walk stays below it.
        const bool refusedAbove = opened_.size() < names_.size() && opened_.size() < common;
        names_ = std::move(next);
        while (opened_.size() > common)
            opened_.pop_back();
        if (refusedAbove) return;
        while (opened_.size() < names_.size()) {
            platform::DirectoryHandle child = platform::openPlainSubdirectory(
                opened_.empty() ? root_ : opened_.back(), names_[opened_.size()]);
            if (!child.isOpen()) return;
            opened_.push_back(std::move(child));
        }
    }

    const platform::DirectoryHandle &root_;
    QString directory_;              // the directory part of the last key, relative to the root
    std::vector<std::string> names_; // its components
    // opened_[i] is the directory names_[0..i]; shorter than names_ where names_[opened_.size()] was refused.
    std::vector<platform::DirectoryHandle> opened_;
};

struct ListedFile {
    QString key;
    QByteArray digest; // as listed, Latin-1
    qint64 size = 0;
    bool examined = false;                 // it has passed every check but its digest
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
    // Keys are safe relative paths (no ".", "..", separator at either end or backslash), so each one names
    // its file relative to the root component by component. The root is asked the whole question once;
    // every directory below it is opened relative to its parent (DirectoryChain).
    const QString absoluteRoot = absolutePathAsWritten(root);
    const platform::DirectoryHandle rootHandle = isPlainDirectory(absoluteRoot)
                                                     ? platform::openDirectory(absoluteRoot.toStdString())
                                                     : platform::DirectoryHandle();

    // Hashes a file that passed the first checks, through the worker's block, handing the blocks to the
    // reader when it takes the file; a file of another digest, or that cannot be read, fails.
    const auto hash = [&](qsizetype index, platform::PlainFile &opened, char *buffer) {
        ListedFile &file = files[std::size_t(index)];
        ListedFileReader *const copier = reader && reader->begin(file.key) ? reader : nullptr;
        platform::ContentBlock onBlock;
        if (copier)
            onBlock = [&](const char *data, std::size_t size) {
                copier->block(file.key, data, qint64(size));
            };
        std::array<std::uint8_t, 32> digest{};
        const bool read =
            platform::sha256OfOpenedFile(opened, buffer, std::size_t(kFileDigestBlockSize), digest, onBlock);
        const std::array<char, 64> hex = hexOf(digest);
        const bool intact = read && file.digest == QByteArrayView(hex.data(), qsizetype(hex.size()));
        if (copier) copier->end(file.key, intact, read ? QByteArray(hex.data(), qsizetype(hex.size())) : QByteArray());
        if (!intact) {
            file.fault = TreeRefusal::ContentMismatch;
            failure.at(index);
        }
    };

    // Workers claim runs of neighbouring files: neighbours mostly share a directory, which the worker
    // keeps open for the next file, and no two workers write neighbouring entries at once. Each worker
    // owns one block in each pass, so a walk's memory is bounded by its pool, not by its tree.
    constexpr qsizetype kRunLength = 64;
    std::atomic<qsizetype> nextRun{0};
    runOnWorkers(workers, [&](int) {
        const auto buffer = std::make_unique_for_overwrite<char[]>(kFileDigestBlockSize);
        DirectoryChain chain(rootHandle);
        std::string name;
        for (qsizetype start = nextRun.fetch_add(kRunLength); start < count;
             start = nextRun.fetch_add(kRunLength)) {
            const qsizetype end = std::min(start + kRunLength, count);
            for (qsizetype index = start; index < end && !failure.isAfter(index); ++index) {
                ListedFile &file = files[std::size_t(index)];
                const platform::DirectoryHandle *directory = chain.holderOf(file.key, name);
                // A regular file that is itself no link, asked of the open file; links further up are the
                // directory's.
                platform::PlainFile opened =
                    directory ? platform::openPlainFileAt(*directory, name) : platform::PlainFile();
                if (!directory || opened.state() == platform::PlainFile::State::NotPlainFile) {
                    file.fault = !directory ? TreeRefusal::BelowLink : TreeRefusal::NotPlainFile;
                    failure.at(index);
                    continue;
                }
                file.size = opened.size();
                file.examined = true;
                // An unreadable file fails as its digest does; a large one is read in the second pass.
                if (file.size <= kFileDigestBlockSize) hash(index, opened, buffer.get());
            }
        }
    });

    std::vector<qsizetype> largestFirst;
    for (qsizetype index = 0; index < failure.index(); ++index) {
        const ListedFile &file = files[std::size_t(index)];
        // The smaller files were hashed with the first checks.
        if (file.examined && file.size > kFileDigestBlockSize) largestFirst.push_back(index);
    }
    std::stable_sort(largestFirst.begin(), largestFirst.end(), [&](qsizetype a, qsizetype b) {
        return files[std::size_t(a)].size > files[std::size_t(b)].size;
    });

    // The larger files come in another order, so a worker opens the directories of each one again from the
    // root; against reading a file of this size, that costs nothing. A directory turned into a link since
    // the first pass refuses its file as the first pass would have.
    const qsizetype toHash = qsizetype(largestFirst.size());
    std::atomic<qsizetype> next{0};
    runOnWorkers(int(std::min<qsizetype>(workers, toHash)), [&](int) {
        const auto buffer = std::make_unique_for_overwrite<char[]>(kFileDigestBlockSize);
        DirectoryChain chain(rootHandle);
        std::string name;
        for (qsizetype at = next++; at < toHash; at = next++) {
            const qsizetype index = largestFirst[std::size_t(at)];
            if (failure.isAfter(index)) continue;
            const platform::DirectoryHandle *directory = chain.holderOf(files[std::size_t(index)].key, name);
            if (!directory) {
                files[std::size_t(index)].fault = TreeRefusal::BelowLink;
                failure.at(index);
                continue;
            }
            platform::PlainFile opened = platform::openPlainFileAt(*directory, name);
            hash(index, opened, buffer.get());
        }
    });
    return failure.index();
}

// Verifies files (safe keys from a verified list, in its order) below root: the first failing one in that
// order decides the refusal.
TreeCheck checkFiles(const QString &root, std::vector<ListedFile> &files, ListedFileReader *reader) {
    const qsizetype failed = firstFailingFile(root, files, reader);
    if (failed == qsizetype(files.size())) return {};
    const ListedFile &file = files[std::size_t(failed)];
    return {file.fault, kFileCheckFailed + file.key, file.key};
}

} // namespace

TreeCheck checkInstalledTree(const TrustAnchor &anchor, ReleasePurpose release, const QString &root,
                             VerifiedManifest &manifest) {
    VerifiedManifest loaded;
    TreeCheck check = checkInstalledManifest(anchor, release, root, loaded);
    if (!check.refused()) check = checkListedFiles(root, loaded, nullptr);
    if (!check.refused()) manifest = std::move(loaded);
    return check;
}

bool verifyInstalledTree(const TrustAnchor &anchor, ReleasePurpose release, const QString &root,
                         VerifiedManifest &manifest, QString *message) {
    return checkInstalledTree(anchor, release, root, manifest).report(message);
}

TreeCheck checkInstalledManifest(const TrustAnchor &anchor, ReleasePurpose release, const QString &root,
                                 VerifiedManifest &manifest) {
    if (!isPlainDirectory(root)) return {TreeRefusal::RootNotPlain, kRootNotPlain, root};
    // A missing, unreadable or oversized file reads as empty and fails the signature check.
    const QString manifestPath = joined(root, kReleaseManifestFileName);
    const QByteArray signature = readFileLimited(joined(root, kReleaseSignatureFileName), kRecordSizeCap);
    const QByteArray text = readFileLimited(manifestPath, kRecordSizeCap);
    if (QString sentence; !loadReleaseManifest(anchor, release, text, signature, manifest, &sentence))
        return {TreeRefusal::ManifestRefused, sentence, manifestPath};
    return {};
}

bool loadInstalledManifest(const TrustAnchor &anchor, ReleasePurpose release, const QString &root,
                           VerifiedManifest &manifest, TreeRefusal *refusal, QString *message) {
    const TreeCheck check = checkInstalledManifest(anchor, release, root, manifest);
    if (refusal) *refusal = check.rule;
    return check.report(message);
}

TreeCheck checkListedFiles(const QString &root, const VerifiedManifest &manifest, ListedFileReader *reader) {
    // In ascending key order, the order of the file list, which decides which failure is reported.
    const ManifestFileList &list = manifest.files();
    std::vector<ListedFile> files;
    files.reserve(list.size());
    for (const auto &[key, digest] : list)
        files.push_back({key, digest});
    return checkFiles(root, files, reader);
}

bool verifyListedFiles(const QString &root, const VerifiedManifest &manifest, ListedFileReader *reader,
                       TreeRefusal *refusal, QString *message) {
    const TreeCheck check = checkListedFiles(root, manifest, reader);
    if (refusal) *refusal = check.rule;
    return check.report(message);
}

bool verifyListedFile(const QString &root, const VerifiedManifest &manifest, const QString &key,
                      TreeRefusal *refusal) {
    const auto listed = manifest.files().find(key);
    if (listed == manifest.files().end()) {
        if (refusal) *refusal = TreeRefusal::NotPlainFile;
        return false;
    }
    std::vector<ListedFile> files{{listed->first, listed->second}};
    const TreeCheck check = checkFiles(root, files, nullptr);
    if (refusal) *refusal = check.rule;
    return !check.refused();
}

QLatin1StringView ruleName(TreeRefusal rule) {
    switch (rule) {
    case TreeRefusal::None:
        return QLatin1StringView("tree.none");
    case TreeRefusal::RootNotPlain:
        return QLatin1StringView("tree.root-not-plain");
    case TreeRefusal::ManifestRefused:
        return QLatin1StringView("tree.manifest-refused");
    case TreeRefusal::NotPlainFile:
        return QLatin1StringView("tree.not-plain-file");
    case TreeRefusal::BelowLink:
        return QLatin1StringView("tree.below-link");
    case TreeRefusal::ContentMismatch:
        return QLatin1StringView("tree.content-mismatch");
    }
    return QLatin1StringView("tree.unknown");
}

} // namespace updater
