#include "bench/release_tree_generator.h"

#include "base/failure.h"
#include "base/release_channel.h"
#include "publish/manifest_builder.h"
#include "release/manifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace updater::bench {

namespace {

const QString kCannotWrite = QStringLiteral("The benchmark tree cannot be written: ");
const QString kCannotClear = QStringLiteral("The old benchmark tree cannot be removed: ");
const QString kStampName = QStringLiteral(".bench-tree-shape");

constexpr qint64 kChunk = 1 << 20;
constexpr qint64 kRegion = 64 * 1024; // content alternates between compressible and random regions

// splitmix64: small, fast and the same everywhere.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double unit() { return double(next() >> 11) * 0x1.0p-53; }

  private:
    std::uint64_t state_;
};

const char *const kWords[] = {"orvane ", "release ", "texture ", "shader ",   "player ", "level ", "0x1f, ",
                              "vertex ", "quad ",    "\n",       "{\"id\": ", "42, ",    "name ",  "sound "};

// Fills buffer with the content that starts at offset of a file: regions of words chosen at random
// (deflate shrinks them to about a third) alternating with regions of random bytes.
void fill(QByteArray &buffer, qint64 offset, Random &random) {
    char *out = buffer.data();
    qint64 at = 0;
    while (at < buffer.size()) {
        const qint64 regionEnd =
            std::min<qint64>(buffer.size(), (offset + at) / kRegion * kRegion + kRegion - offset);
        if (((offset + at) / kRegion) % 2 == 0) {
            while (at < regionEnd) {
                const char *word = kWords[random.next() % std::size(kWords)];
                for (; *word && at < regionEnd; ++word)
                    out[at++] = *word;
            }
        } else {
            for (; at + 8 <= regionEnd; at += 8) {
                const std::uint64_t bits = random.next();
                std::memcpy(out + at, &bits, 8);
            }
            for (; at < regionEnd; ++at)
                out[at] = char(random.next());
        }
    }
}

bool writeFile(const QString &path, qint64 size, Random &random, QByteArray &buffer) {
    if (!QDir().mkpath(QFileInfo(path).path())) return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
    for (qint64 written = 0; written < size;) {
        buffer.resize(std::min(kChunk, size - written));
        fill(buffer, written, random);
        if (file.write(buffer) != buffer.size()) return false;
        written += buffer.size();
    }
    return true;
}

// Where the i-th small file goes: a few directories deep, with names a release might have.
QString smallFileKey(int index) {
    static const char *const kTops[] = {"lib",           "plugins", "assets/textures",
                                        "assets/sounds", "locales", "shaders"};
    const char *top = kTops[index % std::size(kTops)];
    return QStringLiteral("%1/group%2/item%3.bin").arg(QLatin1StringView(top)).arg(index % 37).arg(index);
}

} // namespace

QString ReleaseTreeShape::describe() const {
    QStringList sizes;
    for (const qint64 size : largeFileSizes)
        sizes.append(QString::number(size));
    QString text =
        QStringLiteral("small=%1 large=%2 seed=%3").arg(smallFiles).arg(sizes.join(u',')).arg(seed);
    // Only a shape that differs says so, so that trees made before the setting existed are still reused.
    if (smallFileMaxBytes != ReleaseTreeShape{}.smallFileMaxBytes)
        text += QStringLiteral(" small-max=%1").arg(smallFileMaxBytes);
    return text;
}

ReleaseTreeShape smallFilesTreeShape() {
    ReleaseTreeShape shape;
    // As many as a manifest may list (kMaxReleaseFiles), with the application and the helper.
    shape.smallFiles = int(kMaxReleaseFiles) - 2;
    shape.smallFileMaxBytes = 16 * 1024;
    shape.largeFileSizes = {4'000'000}; // the application itself
    return shape;
}

bool generateReleaseTree(const QString &directory, const ReleaseTreeShape &shape, const SigningKey &key,
                         GeneratedTree &tree, QString *message) {
    const QDir root(directory);
    const QString stamp = root.filePath(kStampName);
    QFile stampFile(stamp);
    const bool reusable =
        stampFile.open(QIODevice::ReadOnly) && stampFile.readAll() == shape.describe().toUtf8();
    stampFile.close();

    if (!reusable) {
        if (root.exists() && !QDir(directory).removeRecursively())
            return fail(message, kCannotClear + directory);
        Random random(shape.seed);
        QByteArray buffer;
        // The executables first: the application is the first large file, the helper a small one.
        QList<QPair<QString, qint64>> files;
        for (int i = 0; i < shape.largeFileSizes.size(); ++i) {
            const QString name =
                i == 0 ? QString(kApplicationFileName) : QStringLiteral("data/pak%1.pak").arg(i);
            files.append({name, shape.largeFileSizes[i]});
        }
        files.append({kUpdaterFileName, 2'500'000});
        for (int i = 0; i < shape.smallFiles; ++i) {
            // Log-uniform between 512 B and the largest small size: many tiny files, a fair share of
            // middling ones.
            const double exponent = 9.0 + (std::log2(double(shape.smallFileMaxBytes)) - 9.0) * random.unit();
            files.append({smallFileKey(i), qint64(std::exp2(exponent))});
        }
        for (const auto &[fileKey, size] : files) {
            if (!writeFile(root.filePath(fileKey), size, random, buffer))
                return fail(message, kCannotWrite + fileKey);
        }
        const ReleaseIdentity identity{QStringLiteral("9.9.0"), 990, releaseChannel};
        if (!publishReleaseManifest(directory, identity, key, message)) return false;
        // Written last and not listed: a tree without it is incomplete and is made again.
        QFile out(stamp);
        if (!out.open(QIODevice::WriteOnly) || out.write(shape.describe().toUtf8()) < 0)
            return fail(message, kCannotWrite + stamp);
    }

    QFile manifestFile(root.filePath(kReleaseManifestFileName));
    if (!manifestFile.open(QIODevice::ReadOnly)) return fail(message, kCannotWrite + manifestFile.fileName());
    const ManifestFileList files = listedFiles(QJsonDocument::fromJson(manifestFile.readAll()).object());
    tree = GeneratedTree{};
    tree.root = root.absolutePath();
    for (const auto &[listed, digest] : files) {
        const QString path = root.absoluteFilePath(listed);
        tree.files.append(path);
        tree.bytes += QFileInfo(path).size();
    }
    return true;
}

bool loadTestKey(SigningKey &key, QString *message) {
    return SigningKey::load(QStringLiteral(ORVANE_SOURCE_DIR "/tests/keys/test-only-release-key.pem"), key,
                            message);
}

} // namespace updater::bench
