#pragma once
// Downloads a file that a verified offer names (its update package, or a delta it lists) into the data
// folder's "updates" subtree (the part of the data folder that the helper's data backup leaves out).
//
// On disk, for a target with SHA-256 <sha>:
//     updates/<sha>.package.partial   the download under way: only bytes that were written and hashed
//     updates/<sha>.package.validator the validator of the response those bytes came from (its ETag, else
//                                     its Last-Modified), saved atomically before the first byte
//     updates/<sha>.package           the finished file, proven to have the target's size and SHA-256
// The package takes its final name only after both checks, so a file under that name is always whole.
//
// Bytes are hashed while they are written and never more than the target's sizeBytes are accepted: a
// server that sends more is cut off and the partial file discarded. An interrupted download (the
// connection dropped, the server stalled, the caller cancelled) keeps its partial file, and the next call
// resumes it with an HTTP range request after hashing what is already there. The range request carries
// "If-Range" with the saved validator, so a server whose file was replaced in between answers with the
// whole new file, and the download starts over instead of splicing two files; a server that answers the
// range with the whole file for any other reason starts it over too, and a 206 for another position,
// another complete length or another ETag discards the partial file. A file that ends with another
// size or SHA-256 is discarded. Every failure leaves either nothing (never an empty partial file) or a
// partial file that the next call can resume or replaces, never something the next attempt trips on.
//
// The target's mirrors are tried in order after its address when one fails, stalls or ends early: each
// resumes the same partial file (every byte is still checked against the target's size and SHA-256).
// A refusal that no other address would change (too large, damaged, cancelled, cannot write) ends the
// download at once. Each address's fetch has the total-time bound of its remaining bytes at the options'
// floor rate (client/https_fetch.h), so a whole download takes at most the sum of those bounds.

#include "client/https_fetch.h"

#include <QByteArray>
#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace updater {

// Sentences of a failed download; the first two also remove the partial file.
extern const QString kDownloadTooLarge;  // more bytes arrived than the target's sizeBytes
extern const QString kDownloadDamaged;   // the whole file's SHA-256 is not the target's
extern const QString kDownloadCancelled; // DownloadControl::cancelled ended it; the partial file stays

struct DeltaOffer;
struct UpdateOffer;

// One file to download, as a verified offer states it: where it is, its exact size and its SHA-256.
struct DownloadTarget {
    QUrl address;
    QList<QUrl> mirrors; // further addresses of the same file, tried in order after address
    qint64 sizeBytes = 0;
    QByteArray sha256; // 64 lower-case hex digits

    // The offer's full package: its downloadUrl, its "mirrorUrls", its size and digest.
    static DownloadTarget package(const UpdateOffer &offer);
    // A delta the offer lists, from its own address; the offer's mirrors serve the package, not the delta.
    static DownloadTarget delta(const DeltaOffer &delta);
};

// Why a download failed. The network's reasons (of the last address tried) come first, with FetchFailure's
// values and names; then the download's own. failureCodeName gives each its stable name.
enum class DownloadFailure {
    AddressRefused = int(FetchFailure::AddressRefused),
    RedirectRefused = int(FetchFailure::RedirectRefused),
    TooManyRedirects = int(FetchFailure::TooManyRedirects),
    Unreachable = int(FetchFailure::Unreachable),
    ConnectionReset = int(FetchFailure::ConnectionReset),
    TlsVersion = int(FetchFailure::TlsVersion),
    Certificate = int(FetchFailure::Certificate),
    HostName = int(FetchFailure::HostName),
    Stalled = int(FetchFailure::Stalled),
    TotalTime = int(FetchFailure::TotalTime),
    HeaderTooLarge = int(FetchFailure::HeaderTooLarge),
    EncodingRefused = int(FetchFailure::EncodingRefused),
    BadResponse = int(FetchFailure::BadResponse),
    BadStatus = int(FetchFailure::BadStatus),
    RangeNotSatisfiable = int(FetchFailure::RangeNotSatisfiable),
    Cancelled = kFetchFailureCount,      // "cancelled": DownloadControl::cancelled ended it; the partial file stays
    Incomplete,     // "incomplete": the body ended before the whole file; the partial file stays
    TooLarge,       // "too-large"
    Damaged,        // "damaged": the whole file's size or SHA-256 is not the target's
    ResumeMismatch, // "resume-mismatch": the server resumed another position or another file
    CannotWrite,    // "cannot-write"
    DiskFull,       // "disk-full": the volume has not room for the bytes still to fetch; nothing written
};
QLatin1StringView failureCodeName(DownloadFailure failure);

// bytes: received so far (resumed bytes included); total: the target's sizeBytes; bytesPerSecond: the rate
// of this call's transfer so far.
using DownloadProgress = std::function<void(qint64 bytes, qint64 total, qint64 bytesPerSecond)>;

// The same with what the bytes are of: the file (its SHA-256, so that a caller downloading a delta and then
// the package tells them apart) and the address they come from now (the target's or one of its mirrors).
struct DownloadStatus {
    QByteArray sha256;
    QUrl address;
    qint64 bytes = 0;
    qint64 total = 0;
    qint64 bytesPerSecond = 0;
};

struct DownloadControl {
    DownloadProgress progress;       // optional
    std::function<bool()> cancelled; // optional; true ends the download (partial file kept)
    std::function<void(const DownloadStatus &)> status; // optional; called with each progress report
};

// The paths a download of this target uses below updatesDirectory (named after its SHA-256 only).
QString downloadedPackagePath(const QString &updatesDirectory, const DownloadTarget &target);
QString partialDownloadPath(const QString &updatesDirectory, const DownloadTarget &target);
QString downloadValidatorPath(const QString &updatesDirectory, const DownloadTarget &target);

// Downloads the target from its address (each address checked again against allowedHosts) into
// updatesDirectory, created when missing. True with packagePath set once the file has the target's size
// and SHA-256 (at once when an earlier call finished it). False with a sentence otherwise.
[[nodiscard]] bool downloadPackage(const DownloadTarget &target, const QStringList &allowedHosts,
                                   const QString &updatesDirectory, const HttpsOptions &options,
                                   const DownloadControl &control, QString &packagePath,
                                   QString *message = nullptr);

// The same, with the failure's code.
[[nodiscard]] bool downloadPackage(const DownloadTarget &target, const QStringList &allowedHosts,
                                   const QString &updatesDirectory, const HttpsOptions &options,
                                   const DownloadControl &control, QString &packagePath,
                                   DownloadFailure *failure, QString *message = nullptr);

} // namespace updater
