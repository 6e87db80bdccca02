#pragma once
// One HTTPS GET under the update rules, streamed to the caller: the address and every redirect target must
// pass isAllowedUrl (HTTPS, standard port, allowed host), redirects are followed here and never by the
// network stack, a transfer that stops sending for longer than the stall limit is abandoned, and the
// caller sees the body chunk by chunk, so that it can cap, hash and write as the bytes arrive.
//
// Runs a local event loop on the caller's thread until the transfer ends (a QCoreApplication must exist).
// The body is taken as sent: compression is switched off, so that byte ranges and digests refer to the
// bytes of the file on the server.

#include <QByteArrayView>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace updater {

// Sentences of a failed fetch.
extern const QString kRedirectRefused; // a redirect to an address that is not allowed
extern const QString kServerStalled;   // no byte arrived for HttpsOptions::stallTimeoutMs
extern const QString kTlsFailed;       // the server's certificate did not verify
extern const QString kBadStatus;       // followed by the HTTP status code

// Network settings of the application's side. The defaults are the application's; tests shorten the wait.
struct HttpsOptions {
    QList<QSslCertificate> caCertificates; // trusted roots; empty means the system's own
    int stallTimeoutMs = 30000;            // longest time without any byte arriving
    int maxRedirects = 5;
};

// The final (non-redirect) response as its header arrives.
struct HttpsResponse {
    int statusCode = 0;         // 200 or 206; any other status has already failed the fetch
    qint64 rangeStart = -1;     // 206 only: the first byte of the body within the file
    qint64 contentLength = -1;  // from the header, -1 when not given
    qint64 completeLength = -1; // 206 only: the file's whole length from Content-Range, -1 if "*"
};

// What the caller does with the transfer. Each hook may end it by returning false; the fetch then
// returns false without a message of its own, and the hook's owner knows why it stopped.
struct HttpsHooks {
    std::function<bool(const HttpsResponse &)> onResponse; // optional
    std::function<bool(QByteArrayView chunk)> onData;      // required
    std::function<bool()> keepGoing;                       // optional, asked at least every 100 ms
};

// GETs url, asking for the bytes from rangeStart on when it is above 0 (a 200 answer may still send the
// whole file; onResponse tells which). True when the whole body has arrived. False with a sentence when
// an address is refused, the server cannot be reached, the TLS check fails, the status is not 200 or 206,
// too many redirects follow, or the transfer stalls; false without one when a hook ended it.
[[nodiscard]] bool fetchHttps(const QUrl &url, const QStringList &allowedHosts, const HttpsOptions &options,
                              qint64 rangeStart, const HttpsHooks &hooks, QString *message = nullptr);

// The sentences of fetchHttps, for callers that tell its failures apart.
QString httpsStalledMessage();

} // namespace updater
