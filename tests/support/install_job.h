#pragma once
// A complete install job as the application leaves it before it starts the helper, for the tests of the
// install transaction and of install mode:
//
//     P/root                                   installed release 1.0.0, build 100, plus "settings.ini"
//                                              that no release lists
//     P/Orvane更新恢复/<token>/ready            staged release 1.1.0, build 110
//     P/Orvane更新恢复/<token>/job.json         phase "prepared", a valid "source" and signed "offer"
//     P/LocalAppData/Quellbright               the user data folder, with an "updates" subtree
//
// Both releases hold the stand-in application as "orvane.exe" and are signed with the test key; the
// offer names the staged release. The release trees are made once per test program and copied for each
// job. A test changes one thing (re-signing a tree or the offer where the change needs it) and writes the
// record; everything else stays valid, so that the run reaches the rule the test is about.

#include "job/update_job.h"
#include "publish/manifest_builder.h"
#include "publish/offer_writer.h"
#include "tests/support/helper_process.h"

#include <QJsonObject>
#include <QString>

namespace updater::test {

ReleaseIdentity installedIdentity(); // 1.0.0, build 100, the accepted channel
ReleaseIdentity stagedIdentity();    // 1.1.0, build 110, the accepted channel

class InstallJob {
  public:
    InstallJob();

    // False when the layout could not be built; the test must stop.
    bool isValid() const { return valid_; }

    QString parent() const { return layout_.parent(); }
    QString root() const { return layout_.root(); }
    QString jobDirectory() const { return layout_.jobDirectory(); }
    QString jobFile() const { return layout_.jobFile(); }
    QString ready() const { return jobDirectory() + QStringLiteral("/ready"); }
    QString oldVersion() const { return jobDirectory() + QStringLiteral("/old-version"); }
    QString failedVersion() const { return jobDirectory() + QStringLiteral("/failed-version"); }
    QString dataBackup() const { return jobDirectory() + QStringLiteral("/data-backup"); }
    QString localAppData() const { return parent() + QStringLiteral("/LocalAppData"); }
    QString dataFolder() const { return localAppData() + QStringLiteral("/Quellbright"); }
    QString token() const { return token_; }

    // The record that write() saves; valid as built. Its "offer" is replaced by write() with the signed
    // envelope of offer() unless a test sets keepOfferText.
    QJsonObject record;
    // The offer that write() signs into the record; it names the staged release as built.
    OfferRelease offer;
    bool keepOfferText = false;

    // Re-signs a tree as it now stands with this identity (the file list is taken from disk again).
    [[nodiscard]] bool signInstalled(const ReleaseIdentity &identity);
    [[nodiscard]] bool signStaged(const ReleaseIdentity &identity);
    // Points the offer at the staged tree as signed now: its manifest digest, version and build.
    void offerStagedRelease();

    // Signs the offer into the record and saves "job.json".
    [[nodiscard]] bool write();

    // The record as it is on disk now (an empty record when unreadable).
    UpdateJob savedRecord() const;
    QString savedPhase() const;

  private:
    JobLayout layout_;
    QString token_;
    bool valid_ = false;
};

// The "version" of a tree's manifest on disk, or empty text.
QString releaseVersionOf(const QString &tree);

// Copies a directory tree (files keep their permission bits). False on any failure.
[[nodiscard]] bool copyTree(const QString &source, const QString &destination);

} // namespace updater::test
