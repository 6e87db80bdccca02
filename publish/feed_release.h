#pragma once
// One release published into a static feed directory, ready to upload as it is to any web server or CDN:
//
//     <feed>/<sha256>.package   the release's update package
//     <feed>/<sha256>.delta     a delta from one of the earlier releases of the feed to this one
//     <feed>/history.json       the releases of the feed, oldest first, and the files each one's offer names
//     <feed>/feed.json          the signed feed envelope offering the newest release
//
// The steps are the publishing tool's own verbs, run in a scratch directory, so each brings every check it
// has: sign-tree signs the release directory; package packs it; delta makes a delta from each of the last
// --deltas releases of the history, whose trees are rebuilt by staging their packages (kept in the feed)
// with the client's staging code; offer signs the envelope after staging the package and every delta on
// trial as a client would. A delta is kept only when it is at most half the package's size. Only when all
// of that has succeeded is the feed directory touched: the new content-addressed files first (a name that
// exists already holds the same bytes and stays), then history.json, then feed.json, each atomically. So a
// half-uploaded or interrupted feed never names a file that is not there, and its files never mix two
// releases under one name. When a write fails, what this run added is removed and the old history put
// back. With --prune K, the history keeps the last K releases and, once feed.json is in place, every
// content-addressed file that none of their offers names is removed.

#include "publish/release_check.h"
#include "publish/verb_options.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTextStream>

namespace updater {

inline constexpr QLatin1StringView kFeedEnvelopeFileName{"feed.json"};
inline constexpr QLatin1StringView kFeedHistoryFileName{"history.json"};

// What the publisher gives, as given on the command line (numbers are checked here).
struct FeedReleaseOptions {
    QString keyPath;
    QString version;
    QString build;
    QString source; // a file with the update source's JSON, or that JSON itself
    QString baseUrl;
    QString deltas = QStringLiteral("3");
    QString days = QStringLiteral("30");
    QString prune; // empty: nothing is pruned
    // Passed on as given: to sign-tree, the key the release's helper must trust for a rotation; to offer,
    // the share of installations that may take the release (named as offer names them).
    std::optional<QString> nextPublicKey;
    RolloutOptions rollout;
    QString releaseDirectory;
    QString feedDirectory;
};

struct FeedReleaseResult {
    QList<ReleaseProblem> problems; // empty on success
    QJsonObject summary;            // on success: the release, its files, the deltas kept and dropped
};

// Publishes the release; progress sentences go to progress. True when the feed directory holds the new
// release; otherwise every problem found is in result.problems and the feed directory is as it was.
bool publishRelease(const FeedReleaseOptions &options, QTextStream &progress, FeedReleaseResult &result);

} // namespace updater
