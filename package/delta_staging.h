#pragma once
// Stages a new release from a delta package (package/delta_format.h) and the installed release it was
// made against. Every file of the new manifest is produced into a temporary file beside its target
// (copied from an installed file, patched from one, or unpacked) and takes its final name only once its
// bytes are proven against the new signed manifest; once every file is in place and on disk, the manifest
// pair is written last, as full staging does. The result is the same tree stagePackage makes from the full
// package.
//
// Order. The delta's size and digest come first, then the installed root and manifest pair (the first half
// of verifyInstalledTree), the delta's header and every entry's header (paths, kinds, sizes against the
// fixed limits and the offered total, sources against the installed manifest), all before any entry's
// data is read or any file is made. A file of the new list with no entry is kept: it must be listed
// at the same path with the same digest in the installed manifest, and is then a take of that file, after
// the delta's own entries. Then one pass over the installed tree does two things at once: it
// verifies every installed file (verifyListedFiles, the second half of verifyInstalledTree, with its rules
// and sentence) and, through the same read, writes each block of an installed file to the temporary file
// of every take of it (up to a few per file; further takes of the same file are copied on their own). So
// every taken byte is read and hashed once. A take gets its final name only when the read ended intact
// (the bytes written have the installed manifest's SHA-256) and that digest and the size are the new
// manifest entry's. Alongside the pass, workers of their own make the patches and full entries, each
// hashed as it is written.
//
// Which refusal is reported: the installed tree's failure decides over everything the delta does wrong, as
// if the tree had been verified first: a refusal met after the manifest pair was loaded and before the pass
// stands only once the installed files are proven (they are then read only to be verified), and after the
// pass an entry's refusal stands only when the tree passed. Among the entries, the first failing one in
// entry order decides.
//
// The staging directory follows the contract of both stagings (StagingDirectory, package/staging_steps.h):
// made after every header, removed on failure, so the caller can stage the full package into the same
// place at once. The installed tree is only read.
//
// Memory: each verification worker holds one block, from which it writes the take copies (its file
// handles are bounded by the copies per read); each entry builder holds fixed buffers and a decoder whose
// window is at most 2^kMaxFullWindowLog;
// patches and diffs are applied one at a time, a patch holding its base file and at most
// 2^kMaxDeltaWindowLog of window (never more than the file it makes), a diff its base file's mapping and
// three decoders of at most 2^kMaxFullWindowLog of window each, so the peak stays within about 512 MiB
// plus the workers' buffers whatever the delta holds.

#include "package/delta_offer.h"
#include "package/delta_reader.h"

#include <QString>

namespace updater {

struct UpdateOffer;

// A full entry's frame may ask for at most this window (8 MiB), so that unpacking on every worker at once
// stays small.
inline constexpr int kMaxFullWindowLog = 23;

// Uses the offer's version, build and manifestSha256 and the delta offer's sizes and digests. The
// staging directory must not exist; on failure nothing of this run is left there. refusal, when given,
// names the rule that refused (StagingRefusal::None on success). Both manifests are proven under anchor:
// the installed one as the release installed, the carried one as a new release.
[[nodiscard]] bool stageDelta(const TrustAnchor &anchor, const QString &deltaPath, const QString &installRoot,
                              const QString &stagingDirectory, const UpdateOffer &offer,
                              const DeltaOffer &delta, StagingRefusal *refusal, QString *message = nullptr);

} // namespace updater
