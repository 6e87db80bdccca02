// release: everything a release needs, published into a feed directory (publish/feed_release.h).
#include "publish/verbs.h"

#include "publish/feed_release.h"
#include "publish/verb_options.h"

namespace updater {

namespace {

// Its progress goes to standard error.
int release(const FeedReleaseOptions &options, VerbReport &report) {
    // Filled in on both paths: with the problems when publishing is refused, with the summary when
    // it succeeds.
    FeedReleaseResult result;
    if (!publishRelease(options, report.err, result)) {
        // The problems are handed over before refuse(), whose value becomes the verb's result, so
        // that they are part of the report it ends.
        report.addProblems(result.problems);
        return report.refuse();
    }
    // The report gets the whole summary object and, as plain text, only its "feed" value on a line
    // of its own.
    return report.done(result.summary, result.summary.value(QLatin1StringView("feed")).toString() + u'\n');
}

} // namespace

// Ties the command line to FeedReleaseOptions through member pointers, so the function above
// receives a filled structure and parses nothing itself. A new option needs a member there and an
// entry in the field list.
Verb releaseVerb() {
    using O = FeedReleaseOptions;
    // The two positional arguments fill the release directory and then the feed directory, in the
    // order the usage text shows. The names listed after them are the required options; --deltas,
    // --prune and the others may be left out. The rollout fields are written into the nested
    // rollout member, while the JSON option belongs to the tool and is bound to no member here.
    return makeVerb<O>(
        {"release", "<release directory> <feed directory>",
         "Publishes a release into a feed directory ready to upload: signs the tree (as sign-tree, replacing "
         "its manifest pair), packs it, makes a delta from each of the last --deltas releases of the feed "
         "(kept when at most half the package), signs the offer after staging each artefact on trial, then "
         "writes <sha256>.package, <sha256>.delta, history.json and last feed.json into the feed directory. "
         "Nothing goes into the feed when there is a problem.",
         "orvane-publish release --key release-key.pem --version 1.4.2 --build 1402 --source source.json "
         "--base-url https://updates.example.com/orvane/ release-1.4.2/ feed/"},
        fields<O>({{option(kKeyOption, &O::keyPath),
                    option({"version", "v", "two to four dot-separated numbers of 1 to 6 digits, such as 1.4.2"},
                           &O::version),
                    option({"build", "n", "a whole number, higher than the feed's newest release's"}, &O::build),
                    option(kSourceOption, &O::source),
                    option({"base-url", "https url", "where the feed directory is served, ending in /"}, &O::baseUrl),
                    option({"deltas", "n", "make deltas from the last n releases of the feed, 0 to 16", "3"},
                           &O::deltas),
                    option(kDaysOption, &O::days),
                    option({"prune", "k", "keep the last k releases; remove every file no offer of theirs names"},
                           &O::prune),
                    option(kNextPublicKeyOption, &O::nextPublicKey)},
                   within(&O::rollout, rolloutFields(kOfferRolloutSpecs)),
                   {toolOption<O>(kJsonOption)}}),
        {&O::releaseDirectory, &O::feedDirectory}, {"key", "version", "build", "source", "base-url"}, release);
}

} // namespace updater
