#pragma once
// Downloads the update package that a verified offer names into the data folder's "updates" subtree (the
// part of the data folder that the helper's data backup leaves out).
//
// On disk, for an offer with SHA-256 <sha>:
//     updates/<sha>.package.partial   the download under way: only bytes that were written and hashed
//     updates/<sha>.package           the finished package, proven to have the offer's size and SHA-256
// The package takes its final name only after both checks, so a file under that name is always whole.
//
// Bytes are hashed while they are written and never more than the offer's sizeBytes are accepted: a
// server that sends more is cut off and the partial file discarded. An interrupted download (the
// connection dropped, the server stalled, the caller cancelled) keeps its partial file, and the next call
// resumes it with an HTTP range request after hashing what is already there; a server that answers the
// range with the whole file starts it over. A package that ends with another size or SHA-256 is discarded.
// Every failure leaves either nothing or a partial file that the next call can resume or replaces, never
// something the next attempt trips on.

#include "client/https_fetch.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace updater {

// Sentences of a failed download; the first two also remove the partial file.
extern const QString kDownloadTooLarge;  // more bytes arrived than the offer's sizeBytes
extern const QString kDownloadDamaged;   // the whole file's SHA-256 is not the offer's
extern const QString kDownloadCancelled; // DownloadControl::cancelled ended it; the partial file stays

struct UpdateOffer;

// bytes: received so far (resumed bytes included); total: the offer's sizeBytes; bytesPerSecond: the rate
// of this call's transfer so far.
using DownloadProgress = std::function<void(qint64 bytes, qint64 total, qint64 bytesPerSecond)>;

struct DownloadControl {
    DownloadProgress progress;       // optional
    std::function<bool()> cancelled; // optional; true ends the download (partial file kept)
};

// The paths a download of this offer uses below updatesDirectory.
QString downloadedPackagePath(const QString &updatesDirectory, const UpdateOffer &offer);
QString partialDownloadPath(const QString &updatesDirectory, const UpdateOffer &offer);

// Downloads the offer's package from its downloadUrl (checked again against allowedHosts) into
// updatesDirectory, created when missing. True with packagePath set once the file has the offer's size
// and SHA-256 (at once when an earlier call finished it). False with a sentence otherwise.
[[nodiscard]] bool downloadPackage(const UpdateOffer &offer, const QStringList &allowedHosts,
                                   const QString &updatesDirectory, const HttpsOptions &options,
                                   const DownloadControl &control, QString &packagePath,
                                   QString *message = nullptr);

} // namespace updater
