// keygen: a new release key pair.
#include "publish/verbs.h"

#include "base/file_io.h"
#include "publish/publish_tool.h"
#include "publish/signing.h"
#include "publish/verb_checks.h"

namespace updater {

namespace {

const QString kKeyNotGenerated = QStringLiteral("no key pair could be generated");
const QString kSameFile = QStringLiteral("is the same file as %1");

// Both paths are positional arguments, private before public.
struct KeygenOptions {
    QString privatePath;
    QString publicPath;
};

// Checks both paths before making a key, then saves the private half before the public one, so
// that this run leaves no public key file whose private key was not saved.
int keygen(const KeygenOptions &options, VerbReport &report) {
    const QString &privatePath = options.privatePath;
    const QString &publicPath = options.publicPath;
    // Compares resolved paths, so two spellings of one file are caught. The existence check below
    // would not notice, because the file does not exist yet.
    if (resolvedPath(privatePath) == resolvedPath(publicPath))
        report.problem(publicPath, kSameFile.arg(privatePath));
    // No early return, so one run reports both files.
    for (const QString &path : {privatePath, publicPath})
        if (pathExists(path)) report.problem(path, kExistsAlready);
    if (!report.problems.isEmpty()) return report.refuse();
    const SigningKey key = SigningKey::generate();
    // Without a key there is no file to blame, hence the empty path. The save below is then
    // skipped.
    if (key.isNull()) report.problem({}, kKeyNotGenerated);
    QString message;
    if (!key.isNull() && !savePrivateKey(key, privatePath, &message)) report.problem(privatePath, message);
    // No problem so far means that the key exists and its private half is saved.
    if (report.problems.isEmpty() && !writeNewFile(publicPath, key.publicKeyBase64(), &message))
        report.problem(publicPath, message); // the private key stays: its public half is printed below again
    if (!report.problems.isEmpty()) return report.refuse();
    return report.done({}, QString::fromLatin1(key.publicKeyBase64()) + u'\n');
}

} // namespace

Verb keygenVerb() {
    return makeVerb<KeygenOptions>(
        {"keygen", "<private-key.pem> <public-key.b64>",
         "Makes a new release key pair. Neither file may exist; the private key is written readable by its "
         "owner only. Prints the public key: the value of ORVANE_RELEASE_PUBLIC_KEY.",
         "orvane-publish keygen release-key.pem release-key.pub.b64"},
        {}, {&KeygenOptions::privatePath, &KeygenOptions::publicPath}, {}, keygen);
}

} // namespace updater
