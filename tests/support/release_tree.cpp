/*
 * Builds a release in memory from generated default files plus the changes a test asked for, and
 * writes it out with a signed manifest. ReleaseTreeBuilder stores only the identity, the explicit
 * files and the dropped defaults; contents, manifest and signature are worked out again at each
 * call, so version() may come before or after file(). The free functions work on a tree already on
 * disk, and the manifest editors end in resignManifestText.
 */
#include "tests/support/release_tree.h"

#include "base/digest.h"
#include "base/release_channel.h"
#include "tests/support/test_key.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace updater::test {

namespace {

QMap<QString, QByteArray> defaultFiles(const QString &version) {
    const QByteArray tag = version.toUtf8();
    QByteArray pack;
    pack.reserve(65536);
    // The bytes step by 7 from the length of the version text: for "1.2.0" they run 5, 12, 19 and
    // so on, repeating after 256. Versions of equal length share this pattern and differ only in
    // the tag put before it below.
    for (int i = 0; pack.size() < 65536; ++i)
        pack.append(char((i * 7 + tag.size()) & 0xff));
    return {
        {kApplicationFileName, "orvane application " + tag + '\n'},
        {kUpdaterFileName, "orvane updater " + tag + '\n'},
        {QStringLiteral("lib/core.dll"), "core library " + tag + '\n'},
        {QStringLiteral("data/assets/pack.bin"), tag + pack},
        {QStringLiteral("readme.txt"), "Orvane " + tag + '\n'},
    };
}

} // namespace

ReleaseTreeBuilder::ReleaseTreeBuilder() {
    identity_.version = QStringLiteral("1.2.0");
    identity_.build = 120;
    identity_.channel = releaseChannel;
}

ReleaseTreeBuilder &ReleaseTreeBuilder::version(const QString &version, qint64 build) {
    identity_.version = version;
    identity_.build = build;
    return *this;
}

ReleaseTreeBuilder &ReleaseTreeBuilder::channel(const QString &channel) {
    identity_.channel = channel;
    return *this;
}

ReleaseTreeBuilder &ReleaseTreeBuilder::file(const QString &key, const QByteArray &content) {
    files_.insert(key, content);
    removedDefaults_.removeAll(key);
    return *this;
}

ReleaseTreeBuilder &ReleaseTreeBuilder::withoutFile(const QString &key) {
    files_.remove(key);
    // The key is remembered because files() generates the defaults afresh; dropping it from files_
    // alone would bring a default file back.
    if (!removedDefaults_.contains(key)) removedDefaults_.append(key);
    return *this;
}

ReleaseTreeBuilder &ReleaseTreeBuilder::onlyExecutables() {
    // files() returns a new map, so withoutFile can change files_ while the loop runs. A file()
    // call made later still adds its file.
    for (const QString &key : files().keys()) {
        if (key != kApplicationFileName && key != kUpdaterFileName) withoutFile(key);
    }
    return *this;
}

QMap<QString, QByteArray> ReleaseTreeBuilder::files() const {
    QMap<QString, QByteArray> all = defaultFiles(identity_.version);
    for (const QString &key : removedDefaults_)
        all.remove(key);
    // Explicit files go in last and replace a default with the same key.
    all.insert(files_);
    return all;
}

ReleaseManifest ReleaseTreeBuilder::manifest() const {
    ManifestFileList list;
    const QMap<QString, QByteArray> all = files();
    for (auto entry = all.begin(); entry != all.end(); ++entry)
        list.emplace(entry.key(), sha256Hex(entry.value()));
    return releaseManifestObject(identity_, list);
}

QByteArray ReleaseTreeBuilder::manifestText() const {
    return releaseManifestText(manifest());
}

QByteArray ReleaseTreeBuilder::signature() const {
    return signWithTestKey(manifestText());
}

ReleaseManifest ReleaseTreeBuilder::writeTo(const QString &directory) const {
    if (!QDir().mkpath(directory)) ADD_FAILURE() << "cannot create " << directory.toStdString();
    const QMap<QString, QByteArray> all = files();
    for (auto entry = all.begin(); entry != all.end(); ++entry)
        writeTreeFile(directory, entry.key(), entry.value());
    // Taken from the builder, not read back from disk, so a file that failed to write is still
    // listed with its intended digest.
    const ReleaseManifest written = manifest();
    resignManifest(directory, written);
    return written;
}

void writeTreeFile(const QString &root, const QString &key, const QByteArray &content) {
    const QString path = root + u'/' + key;
    QFile file(path);
    // The parent comes from the whole path, so the key "lib/core.dll" gets its lib directory.
    // Truncating keeps the tail of a longer earlier file out.
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
}

QByteArray readTreeFile(const QString &root, const QString &key) {
    QFile file(root + u'/' + key);
    // After a failed open the test goes on with empty bytes, from which readManifest makes an
    // empty object.
    if (!file.open(QIODevice::ReadOnly)) ADD_FAILURE() << "cannot read " << file.fileName().toStdString();
    return file.readAll();
}

ReleaseManifest readManifest(const QString &root) {
    return QJsonDocument::fromJson(readTreeFile(root, kReleaseManifestFileName)).object();
}

void resignManifestText(const QString &root, const QByteArray &text) {
    QString message;
    if (!writeSignedManifest(root, text, testSigningKey(), &message))
        ADD_FAILURE() << "cannot write the manifest in " << root.toStdString() << ": "
                      << message.toStdString();
}

void resignManifest(const QString &root, const ReleaseManifest &manifest) {
    resignManifestText(root, releaseManifestText(manifest));
}

void editManifest(const QString &root, const std::function<void(ReleaseManifest &)> &edit) {
    ReleaseManifest manifest = readManifest(root);
    edit(manifest);
    resignManifest(root, manifest);
}

void editFileList(const QString &root, const std::function<void(ManifestFileList &)> &edit) {
    editManifest(root, [&](ReleaseManifest &manifest) {
        // This is a copy, so the edit takes effect only through withListedFiles.
        ManifestFileList files = listedFiles(manifest);
        edit(files);
        manifest = withListedFiles(manifest, files);
    });
}

} // namespace updater::test
