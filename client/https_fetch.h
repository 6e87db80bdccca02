#pragma once
// One HTTPS GET under the update rules, streamed to the caller: the address and every redirect target must
// pass isAllowedUrl (HTTPS, standard port, allowed host), redirects are followed here, and the caller sees
// the body chunk by chunk, so that it can cap, hash and write as the bytes arrive.
//
// HTTP/1.1 is spoken here over the platform's TLS socket rather than through Qt's HTTP stack, so that
// every byte the server sends is under this file's bounds:
//   - the status line and header fields together are at most HttpsOptions::maxHeaderBytes; a longer
//     header is refused while it arrives, and at most that much of it (plus one socket read) is held;
//   - a transfer that sends nothing for stallTimeoutMs is abandoned;
//   - a whole fetch (connection, redirects, header and body) ends within totalTimeAllowanceMs plus the
//     time the expected body takes at minimumBytesPerSecond, so a server that drips a byte now and then,
//     which the stall limit alone would never end, is abandoned within that bound;
//   - the body is taken as sent: only the identity encoding is asked for, and a response with any other
//     Content-Encoding (or a transfer coding other than "chunked") is refused before the caller sees a
//     byte of it, so that byte ranges and digests always refer to the bytes of the file on the server.
//
// Runs a local event loop on the caller's thread until the transfer ends (a QCoreApplication must exist).

#include <QByteArray>
#include <QByteArrayView>
#include <QLatin1StringView>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace updater {

// Sentences of a failed fetch.
extern const QString kRedirectRefused;   // a redirect to an address that is not allowed
extern const QString kServerStalled;     // no byte arrived for HttpsOptions::stallTimeoutMs
extern const QString kTlsFailed;         // the server's certificate did not verify
extern const QString kBadStatus;         // followed by the HTTP status code
extern const QString kTlsRefused;        // no TLS version or cipher both sides accept
extern const QString kHostNameMismatch;  // the certificate is valid but for another host
extern const QString kConnectionReset;   // the connection ended before the response did
extern const QString kTransferTooSlow;   // the whole fetch took longer than its bound
extern const QString kHeaderTooLarge;    // the response header exceeded maxHeaderBytes
extern const QString kEncodingRefused;   // a content or transfer coding that was not asked for
extern const QString kBadResponse;       // a response that is not well-formed HTTP/1.1 or contradicts itself

// Why a fetch failed; failureCodeName gives each its stable name.
enum class FetchFailure {
    AddressRefused,   // "address-refused": the address itself is not an allowed HTTPS address
    RedirectRefused,  // "redirect-refused"
    TooManyRedirects, // "too-many-redirects"
    Unreachable,      // "unreachable": no connection could be made (name unknown, refused, no network)
    ConnectionReset,  // "connection-reset": the connection ended or was reset before the response did
    TlsVersion,       // "tls-version": no TLS version or cipher suite in common
    Certificate,      // "certificate": the certificate chain did not verify
    HostName,         // "host-name": a valid certificate for another name
    Stalled,          // "stalled"
    TotalTime,        // "total-time": the whole fetch exceeded its bound
    HeaderTooLarge,   // "header-too-large"
    EncodingRefused,  // "encoding-refused"
    BadResponse,      // "bad-response"
    BadStatus,        // "bad-status": a status other than 200, 206, 416 or a redirect
    RangeNotSatisfiable, // "range-not-satisfiable": 416, the file is shorter than the range asked for
};
// The classes that carry the network's reasons (CheckFailure, DownloadFailure) repeat these values and
// number their own from here; a new reason goes last and moves this.
inline constexpr int kFetchFailureCount = int(FetchFailure::RangeNotSatisfiable) + 1;
QLatin1StringView failureCodeName(FetchFailure failure);

// Network settings of the application's side. The defaults are the application's; tests shorten the wait.
struct HttpsOptions {
    QList<QSslCertificate> caCertificates; // trusted roots; empty means the system's own
    int stallTimeoutMs = 30000;            // longest time without any byte arriving
    int maxRedirects = 5;
    // The slowest rate a transfer is given time for: a body of n bytes may take n / minimumBytesPerSecond
    // seconds on top of totalTimeAllowanceMs. The default (16 KiB/s) gives a 1 GiB package 18 hours.
    qint64 minimumBytesPerSecond = 16384;
    int totalTimeAllowanceMs = 60000; // for connecting, TLS, redirects and the header
    int maxHeaderBytes = 65536;       // status line and header fields of one response
};

// What to fetch. expectedBytes is the most the body can hold (a download's remaining size, a feed's cap);
// it sets the fetch's total-time bound; below 0 the fetch has no total bound (stall limit only).
struct HttpsRequest {
    QUrl url;
    qint64 rangeStart = 0;    // above 0: "Range: bytes=<rangeStart>-"
    QByteArray ifRange;       // with a range, sent as "If-Range" when not empty
    qint64 expectedBytes = -1;
};

// The final (non-redirect) response as its header arrives.
struct HttpsResponse {
    int statusCode = 0;         // 200 or 206; any other status has already failed the fetch
    qint64 rangeStart = -1;     // 206 only: the first byte of the body within the file
    qint64 contentLength = -1;  // from the header, -1 when not given
    qint64 completeLength = -1; // 206 only: the file's whole length from Content-Range, -1 if "*"
    QByteArray entityTag;       // "ETag" as sent (a weak one included), empty when absent
    QByteArray lastModified;    // "Last-Modified" as sent, empty when absent
};

// What the caller does with the transfer. Each hook may end it by returning false; the fetch then
// returns false without a message of its own, and the hook's owner knows why it stopped.
struct HttpsHooks {
    std::function<bool(const HttpsResponse &)> onResponse; // optional
    std::function<bool(QByteArrayView chunk)> onData;      // required
    std::function<bool()> keepGoing;                       // optional, asked at least every 100 ms
};

// GETs request.url. True when the whole body has arrived. False with a sentence and a failure code when
// an address is refused, the server cannot be reached, TLS fails, the status is not 200 or 206, too many
// redirects follow, the response breaks a bound or is malformed, the transfer stalls or exceeds its total
// time; false without either when a hook ended it. A 206 whose Content-Range does not lie within its own
// complete length, or disagrees with its Content-Length, is malformed.
[[nodiscard]] bool fetchHttps(const HttpsRequest &request, const QStringList &allowedHosts,
                              const HttpsOptions &options, const HttpsHooks &hooks, FetchFailure *failure,
                              QString *message = nullptr);

// The same without a total-time bound, asking for the bytes from rangeStart on when it is above 0 (a 200
// answer may still send the whole file; onResponse tells which).
[[nodiscard]] bool fetchHttps(const QUrl &url, const QStringList &allowedHosts, const HttpsOptions &options,
                              qint64 rangeStart, const HttpsHooks &hooks, QString *message = nullptr);

// The sentences of fetchHttps, for callers that tell its failures apart.
QString httpsStalledMessage();

} // namespace updater
