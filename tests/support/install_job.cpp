/*
 * Builds a ready-to-run install job on disk and keeps its record and offer in memory for a test to
 * alter. Two signed release trees are made on first use, and each InstallJob copies them into its
 * own layout, adds an unlisted settings file and user data, then fills in the offer and the
 * record. The offer reaches the record only in write(), so changes to it count only if made before
 * that call. After a run, savedRecord(), savedPhase() and releaseVersionOf() read the outcome back
 * from disk.
 */
#include "tests/support/install_job.h"

#include "base/digest.h"
#include "base/file_io.h"
#include "base/release_channel.h"
#include "job/update_job.h"
#include "tests/support/processes.h"
#include "tests/support/test_key.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace updater::test {

namespace {

// Used for the download URL, the feed URL and the allowed hosts alike, so that the three agree in
// an unaltered job.
const QString kDownloadHost = QStringLiteral("updates.example.com");

bool writeFile(const QString &path, const QByteArray &bytes) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Four 32-bit values fill the 16 bytes exactly, which gives 32 hex digits.
QString randomToken() {
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), 4);
    return QString::fromLatin1(bytes.toHex());
}

bool signTree(const QString &tree, const ReleaseIdentity &identity) {
    return publishReleaseManifest(tree, identity, testSigningKey());
}

// The two releases, made once per test program: the stand-in application as "orvane.exe", a helper
// executable, and a few data files, some of which change between the releases.
struct ReleaseTemplates {
    // Owned by the static instance in templates(), so the trees stay available for copying until
    // the program ends.
    QTemporaryDir directory;
    QString installed;
    QString staged;
    bool valid = false;

    ReleaseTemplates() {
        installed = directory.path() + QStringLiteral("/installed");
        staged = directory.path() + QStringLiteral("/staged");
        // Each tree is signed after its last file is written, because the manifest's file list is
        // taken from disk. Between the releases levels.dat changes, retired.dat disappears and
        // new-level.dat appears, so an update has a file to replace, one to drop and one to add.
        valid = directory.isValid() && installStandin(installed) && installStandin(staged) &&
                writeFile(installed + QStringLiteral("/orvane-updater.exe"), "helper of 1.0.0\n") &&
                writeFile(installed + QStringLiteral("/readme.txt"), "Orvane 1.0.0\n") &&
                writeFile(installed + QStringLiteral("/data/levels.dat"), "levels of 1.0.0\n") &&
                writeFile(installed + QStringLiteral("/data/retired.dat"), "dropped in 1.1.0\n") &&
                signTree(installed, installedIdentity()) &&
                writeFile(staged + QStringLiteral("/orvane-updater.exe"), "helper of 1.1.0\n") &&
                writeFile(staged + QStringLiteral("/readme.txt"), "Orvane 1.1.0\n") &&
                writeFile(staged + QStringLiteral("/data/levels.dat"), "levels of 1.1.0\n") &&
                writeFile(staged + QStringLiteral("/data/new-level.dat"), "added in 1.1.0\n") &&
                signTree(staged, stagedIdentity());
    }
};

const ReleaseTemplates &templates() {
    // A failed build is not tried again: valid stays false and every InstallJob of the program is
    // then invalid.
    static const ReleaseTemplates instance;
    return instance;
}

} // namespace

ReleaseIdentity installedIdentity() {
    return {QStringLiteral("1.0.0"), 100, QString(releaseChannel)};
}

ReleaseIdentity stagedIdentity() {
    return {QStringLiteral("1.1.0"), 110, QString(releaseChannel)};
}

bool copyTree(const QString &source, const QString &destination) {
    if (!QDir().mkpath(destination)) return false;
    const QDir base(source);
    QDirIterator entries(source, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        const QString target = destination + QLatin1Char('/') + base.relativeFilePath(path);
        // QFile::copy does not overwrite, so a file already present at the target makes the whole
        // copy fail.
        if (entries.fileInfo().isDir() ? !QDir().mkpath(target) : !QFile::copy(path, target)) return false;
    }
    return true;
}

QString releaseVersionOf(const QString &tree) {
    const QByteArray manifest =
        readFileLimited(tree + QStringLiteral("/release-manifest.json"), kRecordSizeCap);
    // A missing or malformed manifest parses to an empty object, and so yields empty text.
    return QJsonDocument::fromJson(manifest).object().value(QLatin1StringView("version")).toString();
}

// Each early return leaves valid_ false, since it is set only at the very end.
InstallJob::InstallJob() : layout_(randomToken()) {
    token_ = QFileInfo(layout_.jobDirectory()).fileName();
    if (!layout_.isValid() || !templates().valid) return;
    if (!copyTree(templates().installed, root()) || !copyTree(templates().staged, ready())) return;
    // A file of the installation that no release lists: carried over into the new tree.
    if (!writeFile(root() + QStringLiteral("/settings.ini"), "volume=7\n")) return;
    if (!writeFile(dataFolder() + QStringLiteral("/saves/slot1.sav"), "slot 1\n") ||
        !writeFile(dataFolder() + QStringLiteral("/profile.json"), "{}\n") ||
        !writeFile(dataFolder() + QStringLiteral("/updates/cache.bin"), "not backed up\n"))
        return;

    const QDateTime now = QDateTime::currentDateTimeUtc();
    offer.version = stagedIdentity().version;
    offer.build = stagedIdentity().build;
    offer.sizeBytes = 4096;
    offer.expandedBytes = 8192;
    offer.downloadUrl = QStringLiteral("https://") + kDownloadHost + QStringLiteral("/orvane/1.1.0.package");
    // Has the length of a hex SHA-256 but belongs to no real package; only the manifest digest
    // below is computed from the staged tree.
    offer.sha256 = QByteArray(64, 'a');
    offer.manifestSha256 = fileSha256Hex(ready() + QStringLiteral("/release-manifest.json"));
    // Issued an hour ago and expiring in 30 days, so the present lies well inside the offer's
    // period.
    offer.issuedAt = now.addSecs(-3600);
    offer.expiresAt = now.addDays(30);

    const QJsonObject source{{QStringLiteral("schema"), 1},
                             {QStringLiteral("channel"), QString(releaseChannel)},
                             {QStringLiteral("feedUrl"), QStringLiteral("https://") + kDownloadHost +
                                                             QStringLiteral("/orvane/feed.json")},
                             {QStringLiteral("allowedHosts"), QJsonArray{kDownloadHost}}};
    // The offer is signed and put in by write(), from the offer as the test leaves it.
    record = UpdateJob::prepared(token_, root(), 0, dataFolder(), source, {}).record();
    valid_ = true;
}

bool InstallJob::signInstalled(const ReleaseIdentity &identity) {
    return signTree(root(), identity);
}

// A new identity changes the manifest, so the offer's digest no longer matches until
// offerStagedRelease() is called.
bool InstallJob::signStaged(const ReleaseIdentity &identity) {
    return signTree(ready(), identity);
}

// Call it after signStaged() and before write(). Sizes, URL, package digest and dates keep their
// values.
void InstallJob::offerStagedRelease() {
    const QJsonObject manifest =
        QJsonDocument::fromJson(
            readFileLimited(ready() + QStringLiteral("/release-manifest.json"), kRecordSizeCap))
            .object();
    const ReleaseIdentity staged = readReleaseIdentity(manifest);
    offer.version = staged.version;
    offer.build = staged.build;
    offer.manifestSha256 = fileSha256Hex(ready() + QStringLiteral("/release-manifest.json"));
}

// Signs afresh on each call, replacing any "offer" put into the record by hand unless
// keepOfferText is set. If signing fails, job.json is not written.
bool InstallJob::write() {
    if (!keepOfferText) {
        QByteArray envelope;
        if (!signOffer(offerPayload(offer), testSigningKey(), envelope)) return false;
        record.insert(QStringLiteral("offer"), offerRecordText(envelope));
    }
    return layout_.writeJobRecord(record);
}

UpdateJob InstallJob::savedRecord() const {
    return UpdateJob(QJsonDocument::fromJson(readFileLimited(jobFile(), kRecordSizeCap)).object());
}

QString InstallJob::savedPhase() const {
    return savedRecord().phase();
}

} // namespace updater::test
