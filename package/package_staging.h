#pragma once
// Unpacks a downloaded update package (package/package_format.h) into a new staging directory, proving
// first that the file is exactly the offered package and then that every byte it unpacks is the signed
// release. On success the staging directory is a complete release tree: every file of the manifest's list
// at its relative path, with "release-manifest.json" and "release-manifest.sig" at its root, the form that
// verifyInstalledTree accepts.
//
// Memory stays bounded whatever the package holds: the headers are read front to back through one small
// buffer and listed (at most one entry per listed file), then each entry whose header has passed is
// handed, the largest first, to one of a few unpackers, which reads its
// stored data through a fixed buffer and unpacks it as a stream whose output is hashed and written chunk
// by chunk into a temporary file beside its target (by a HashingWriter, on a thread of its own while the
// next chunk is unpacked). Sizes are checked against the fixed limits and the offer before any data of an
// entry is read. A file takes its final name only after its content has matched the signed
// manifest, and never replaces an existing file. Staged files are made durable on disk in batches while
// the unpacking goes on (a TreeFlusher); once every entry is in place and on disk, and only then, the two
// manifest files are written (each by saveFileAtomically), so a staging directory without
// "release-manifest.sig" is incomplete.
//
// File modes: the format carries none. On POSIX every staged file gets the mode of an installed release
// file: 0755 when its content starts like a program (an ELF image, "\x7fELF", or a script with an
// interpreter line, "#!"), 0644 otherwise, set before it takes its final name. On Windows nothing is
// done: whether a file runs is not a file mode there.
//
// The staging directory follows the contract of both stagings (StagingDirectory, package/staging_steps.h):
// it is made once the package's head and every entry's header have been judged, before any data is read,
// and a failed run removes it with everything written into it, so nothing of a refused package is left
// and a retry may use the same path at once. A path that is there already is refused and left as it is.

#include "package/package_reader.h"

#include <QString>

namespace updater {

struct UpdateOffer;

// Uses the offer's version, build, sizeBytes, sha256, expandedBytes and manifestSha256. The staging
// directory must not exist; it is created with its missing parents (see above). Entries are unpacked on a
// pool of the machine's cores (each with a thread of its own that hashes and writes) once the caller's
// thread has read the entries' headers; every thread ends before it returns, and the first failing check
// in package order decides the answer, as if the entries had been unpacked one by one (a refused header
// stands before a staging directory that cannot be made, whose data checks it would otherwise have to
// wait for). The caller keeps others away from
// the staging directory while it is filled. When refusal is given, it names the rule that refused
// (StagingRefusal::None on success). The carried manifest is proven under anchor, as a new release.
[[nodiscard]] bool stagePackage(const TrustAnchor &anchor, const QString &packagePath,
                                const QString &stagingDirectory, const UpdateOffer &offer,
                                StagingRefusal *refusal, QString *message);
[[nodiscard]] bool stagePackage(const TrustAnchor &anchor, const QString &packagePath,
                                const QString &stagingDirectory, const UpdateOffer &offer,
                                QString *message = nullptr);

} // namespace updater
