#pragma once
// The publisher's command-line tool, orvane-publish: everything a release needs on the publisher's side,
// from the shell. Every verb checks its inputs with the code the helper and staging use before it writes
// anything, reports every problem it finds (file or option, and the rule, in English), never replaces an
// existing file, and has its own --help. Each verb is one file, publish/<verb>_verb.cpp, with its typed
// options and its row of the verb table (publish/verbs.h, publish/verb_table.h).
//
//   keygen <private-key.pem> <public-key.b64>        a new release key pair
//   public-key --key <pem>                             the 96 Base64 characters of the public half
//   sign-tree --key <pem> --version <v> --build <n> [--replace] [--next-public-key <b64>] <release directory>
//                                                      the signed manifest pair, written into the directory;
//                                                      its helper must trust the next release's key
//   package <release directory> <package file>        the update package of a signed directory
//   delta --from <old release directory> --to <new release directory> <delta file>
//                                                      the delta package from one signed release to the next
//   offer --key <pem> --package <file> --url <https url> --source <json> [--days <n>] [--notes <text>]
//         [--delta <file> --delta-url <https url>]... [--base64] [--out <file>]
//                                                      the signed feed envelope offering the package
//   release --key <pem> --version <v> --build <n> --source <json> --base-url <https url> [--deltas <n>]
//           [--days <n>] [--prune <k>] [--next-public-key <b64>] [--rollout-percent <p> ...]
//           <release directory> <feed directory>
//                                                      all of the above into a feed directory to upload
//                                                      (publish/feed_release.h)
//   verify-tree <dir>, verify-package <file> [--offer <envelope>], verify-delta --from <dir> <file>,
//   verify-offer <envelope> --source <json>
//                                                      the client's own checks, under --key or --public-key
//   inspect <package>                                  entries, sizes, compression, the release's identity
//
// --json (package, delta, offer, release, verify-*, inspect) prints one JSON object instead of text. Exit
// codes: 0 done (for verify-* and inspect: a client would accept), 1 refused (every reason on standard error,
// or in the JSON's "problems"), 2 the command line is not understood.

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace updater {

enum PublishExit { kPublishDone = 0, kPublishRefused = 1, kPublishUsage = 2 };

// The rule of an output file or option that names an existing file.
extern const QString kExistsAlready;
// Usage errors: %1 is the verb, %2 the option (kOptionMissing) or the expected arguments and %3 the
// number given (kWrongArguments).
extern const QString kOptionMissing;
extern const QString kWrongArguments;
extern const QString kUnknownVerb; // %1 the verb
// Rules of the offer's options and of a refused tree.
extern const QString kBadDays;      // --days: %1 the longest validity in days
extern const QString kNotesTooLong; // --notes: %1 their UTF-16 units, %2 the limit
extern const QString kTreeRefused;  // %1 the helper's sentence
// The key the tree's "orvane-updater.exe" trusts: none marked, %1 marked keys (%2 them), or key %1 that is
// not %2, the key of the next release; kHelperTrusts reports key %1.
extern const QString kHelperNoKey;
extern const QString kHelperManyKeys;
extern const QString kHelperOtherKey;
extern const QString kHelperTrusts;
// A rotation: the helper trusts %1, the next release's key, but does not carry %2, the key that signs the
// tree, as its predecessor; kHelperPredecessor reports the predecessor %1 a helper carries.
extern const QString kHelperNoPredecessor;
extern const QString kHelperPredecessor;
// A file of a signed tree: present but not listed, listed with sha256 %1 but %2 found, listed but missing.
extern const QString kUnlisted;
extern const QString kListedChanged;
extern const QString kListedMissing;

// Runs one command of the tool; arguments are without the program name. Results go to out, sentences
// about failures to err. A progress line is drawn on err for long steps only when errIsTerminal.
int runPublishTool(const QStringList &arguments, QTextStream &out, QTextStream &err,
                   bool errIsTerminal = false);

} // namespace updater
