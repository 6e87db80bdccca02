#pragma once
// Whole-file reads with a size cap and atomic saves: how the helper reads and writes its records.
// A record ("job.json", "result.json", a release manifest or signature) is either read whole within the
// cap or treated as absent, and is replaced only as a whole, so that a crash mid-write never leaves a mix.

#include <QByteArray>
#include <QString>

namespace updater {

// The start of the sentence of a failed save; the path follows it exactly as passed.
extern const QString kCannotSave;

// The cap on every whole-file read of a record, manifest or signature (4 MiB).
inline constexpr qint64 kRecordSizeCap = 4194304;

// The whole content of the file, or empty bytes when it is missing, not a readable file, or larger than
// cap bytes (a file of exactly cap bytes is read). Callers cannot tell these apart from an empty file and
// treat them all as an invalid file.
QByteArray readFileLimited(const QString &path, qint64 cap);

// Replaces the file with bytes through a temporary file beside it, so that a reader sees either the old
// or the new content. True once the new content and its name are durable on disk (the file and its
// directory flushed). On failure the message is kCannotSave followed by the path exactly as passed,
// and the target is unchanged, except when only the final directory flush failed: the new content is then
// in place but may not survive a power loss.
[[nodiscard]] bool saveFileAtomically(const QString &path, const QByteArray &bytes,
                                      QString *message = nullptr);

// True when candidateName is the name of a temporary file that an atomic save of a file named targetName
// creates beside it (targetName, a dot, six letters or digits).
bool isLeftOverSaveFile(const QString &targetName, const QString &candidateName);

// Removes the temporary files that atomic saves of this very file left behind when they were killed
// between creating and renaming them. Only regular files of that exact name form are touched. For the
// helper's own records, whose saves are serialised by the job lock, so that no live save's file goes.
void removeLeftOverSaveFiles(const QString &path);

// True when anything stands at path, in any form: a file, a directory, or a link even when what it points
// to is missing. Such a name is not free for a new file, directory or rename, and nothing the helper may
// treat as absent. On Windows every reparse point counts: QFileInfo reports a junction as neither a link
// nor, when its target is gone, as existing.
[[nodiscard]] bool pathExists(const QString &path);

// The sentence of a failed save of path: kCannotSave followed by the path. For writers that save
// through their own atomic save file (streamed content) and must report exactly as saveFileAtomically.
QString saveFailureMessage(const QString &path);

} // namespace updater
