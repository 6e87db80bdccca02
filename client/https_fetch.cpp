/*
 * Streams one HTTPS download to the caller's hooks and follows redirects itself. fetchHttps checks
 * the start address, calls exchange once per hop, and turns the returned end state into success, a
 * message or another round with a new address. exchange runs a single GET inside a local event
 * loop, where the reply's signals and two timers share local state, and the first cause to call
 * stop decides the result. The response header is judged before any body byte is delivered, so
 * redirects and refused statuses never reach the hooks.
 */
#include "client/https_fetch.h"

#include "base/failure.h"
#include "trust/update_source.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>

namespace updater {
const QString kRedirectRefused = QStringLiteral("更新服务器转向了不允许的地址，已停止下载。");
const QString kServerStalled = QStringLiteral("更新服务器长时间没有响应，已停止下载，稍后可继续。");
const QString kTlsFailed = QStringLiteral("无法验证更新服务器的安全证书，已停止下载。");
const QString kBadStatus = QStringLiteral("更新服务器拒绝了请求，状态码：");

namespace {

const QString kAddressRefused = QStringLiteral("下载地址不是已允许的 HTTPS 地址。");
const QString kTooManyRedirects = QStringLiteral("更新服务器转向次数过多，已停止下载。");
const QString kConnectionFailed = QStringLiteral("无法从更新服务器下载，请检查网络连接后重试。");

constexpr int kPollIntervalMs = 100;

// "bytes <first>-<last>/<complete or *>"
bool parseContentRange(const QByteArray &header, HttpsResponse &response) {
    // Limiting each number to 18 digits keeps it inside qint64. "bytes 100-199/500" gives
    // rangeStart 100 and completeLength 500; with "*" as the last part completeLength is -1.
    static const QRegularExpression pattern(
        QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header.trimmed()));
    if (!match.hasMatch()) return false;
    response.rangeStart = match.captured(1).toLongLong();
    response.completeLength = match.captured(3) == QLatin1String("*") ? -1 : match.captured(3).toLongLong();
    // A range that ends before it starts, such as "bytes 200-199/500", matches the pattern but is
    // refused here.
    return match.captured(2).toLongLong() >= response.rangeStart;
}

// Other 3xx codes, such as 304, are not followed and end as BadStatus.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and its answer: either a redirect target, the body delivered to the hooks, or a failure.
struct Exchange {
    enum class End { Completed, Redirected, Stopped, Stalled, BadStatus, Failed };
    End end = End::Completed;
    QUrl redirectTarget;
    int status = 0;
    bool tlsFailed = false;
};

Exchange exchange(QNetworkAccessManager &manager, const QUrl &url, const HttpsOptions &options,
                  qint64 rangeStart, const HttpsHooks &hooks) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Setting the encoding ourselves keeps the stack from decompressing: ranges and digests are of the file.
    request.setRawHeader("Accept-Encoding", "identity");
    // The range is open-ended: 4096 sends "bytes=4096-". From 0 no Range header is sent at all.
    if (rangeStart > 0) request.setRawHeader("Range", "bytes=" + QByteArray::number(rangeStart) + '-');
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!options.caCertificates.isEmpty()) tls.setCaCertificates(options.caCertificates);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);

    Exchange result;
    // The loop is the context of every connection below and is destroyed before the reply, so no
    // handler can run while the reply is being destroyed.
    const std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QEventLoop loop;
    QTimer stall;
    stall.setSingleShot(true);
    QTimer poll;
    bool headerSeen = false;
    bool ended = false;

    // The first reason wins. ended is set before abort(), because abort() makes the reply emit
    // finished, and that handler must then quit the loop without delivering more of the body.
    const auto stop = [&](Exchange::End end) {
        if (ended) return;
        ended = true;
        result.end = end;
        reply->abort();
    };
    // Called both for header changes and before each body read; headerSeen makes the status count
    // once. While no status is known yet, nothing is recorded and a later call tries again.
    const auto takeHeader = [&] {
        if (headerSeen || ended) return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) return;
        headerSeen = true;
        result.status = status.toInt();
        if (isRedirect(result.status)) {
            // Resolved against the address asked for; a missing or unparsable target stays invalid and is
            // refused by the address rule.
            const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location").trimmed(), QUrl::StrictMode);
            result.redirectTarget =
                location.isValid() && !location.isEmpty() ? url.resolved(location) : QUrl();
            return stop(Exchange::End::Redirected);
        }
        if (result.status != 200 && result.status != 206) return stop(Exchange::End::BadStatus);
        HttpsResponse response;
        response.statusCode = result.status;
        bool known = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known) response.contentLength = length;
        // A 206 without a readable Content-Range is refused, since the caller could not tell where
        // the bytes belong in the file.
        if (result.status == 206 && !parseContentRange(reply->rawHeader("Content-Range"), response))
            return stop(Exchange::End::BadStatus);
        if (hooks.onResponse && !hooks.onResponse(response)) stop(Exchange::End::Stopped);
    };
    const auto takeBody = [&] {
        takeHeader();
        // Starting the running timer again resets it, so the limit measures silence and not total
        // time: at 30000 ms, a transfer that sends something every 20 seconds goes on.
        stall.start(options.stallTimeoutMs);
        if (!headerSeen || ended) return;
        while (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(256 * 1024);
            if (!hooks.onData(chunk)) return stop(Exchange::End::Stopped);
        }
    };

    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] {
        stall.start(options.stallTimeoutMs);
        takeHeader();
    });
    QObject::connect(reply.get(), &QIODevice::readyRead, &loop, takeBody);
    // Bytes may still be unread when the reply finishes, so they are drained before the loop
    // quits.
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, [&] {
        if (!ended) takeBody();
        loop.quit();
    });
    QObject::connect(&stall, &QTimer::timeout, &loop, [&] { stop(Exchange::End::Stalled); });
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // Asked from a timer, so the caller can end the transfer even while no data arrives.
        if (hooks.keepGoing && !hooks.keepGoing()) stop(Exchange::End::Stopped);
    });
    // The errors are only noted, not ignored, so the handshake still fails; the flag later selects
    // kTlsFailed instead of kConnectionFailed.
    QObject::connect(reply.get(), &QNetworkReply::sslErrors, &loop, [&] { result.tlsFailed = true; });
    stall.start(options.stallTimeoutMs);
    poll.start(kPollIntervalMs);
    if (!reply->isFinished()) loop.exec();

    // An aborted reply carries an error too, so a deliberate stop must return its own reason
    // before the error is examined.
    if (ended) return result;
    if (reply->error() != QNetworkReply::NoError) {
        result.tlsFailed = result.tlsFailed || reply->error() == QNetworkReply::SslHandshakeFailedError;
        result.end = Exchange::End::Failed;
        return result;
    }
    if (!headerSeen) result.end = Exchange::End::Failed;
    return result;
}

} // namespace

QString httpsStalledMessage() {
    return kServerStalled;
}

bool fetchHttps(const QUrl &url, const QStringList &allowedHosts, const HttpsOptions &options,
                qint64 rangeStart, const HttpsHooks &hooks, QString *message) {
    if (!isAllowedUrl(url, allowedHosts)) return fail(message, kAddressRefused);
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QUrl current = url;
    // redirects counts the hops already followed: with maxRedirects at 5, six requests can go out
    // and a redirect from the sixth is refused.
    for (int redirects = 0;; ++redirects) {
        const Exchange result = exchange(manager, current, options, rangeStart, hooks);
        switch (result.end) {
        case Exchange::End::Completed:
            return true;
        case Exchange::End::Stopped:
            return false;
        case Exchange::End::Stalled:
            return fail(message, kServerStalled);
        case Exchange::End::BadStatus:
            return fail(message, kBadStatus + QString::number(result.status));
        case Exchange::End::Failed:
            return fail(message, result.tlsFailed ? kTlsFailed : kConnectionFailed);
        case Exchange::End::Redirected:
            if (!isAllowedUrl(result.redirectTarget, allowedHosts)) return fail(message, kRedirectRefused);
            if (redirects >= options.maxRedirects) return fail(message, kTooManyRedirects);
            current = result.redirectTarget;
            break;
        }
    }
}

} // namespace updater
