/*
 * Downloads one HTTPS resource over a TLS socket with its own small HTTP/1.1 reader, handing the
 * body to the caller's hooks piece by piece instead of storing it. fetchHttps checks the address,
 * then runs one exchange per hop under a single deadline and checks each redirect target before
 * following it. An exchange drives the socket and its timers in a local event loop and feeds what
 * it reads to a ResponseReader, which takes the head first and then the body. Both write to the
 * same Exchange, whose end decides whether the fetch succeeds, follows a redirect, stops silently
 * or fails with a code and a sentence.
 */
#include "client/https_fetch.h"

#include "base/failure.h"
#include "trust/update_source.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <QHash>

#include <limits>
#include <optional>
#include <utility>

namespace updater {
const QString kRedirectRefused = QStringLiteral("更新服务器转向了不允许的地址，已停止下载。");
// This sentence and those for a reset connection and a slow transfer tell the user that the
// download can be continued later; the other sentences do not promise that.
const QString kServerStalled = QStringLiteral("更新服务器长时间没有响应，已停止下载，稍后可继续。");
const QString kTlsFailed = QStringLiteral("无法验证更新服务器的安全证书，已停止下载。");
// Ends with a colon because sentenceOf appends the status number.
const QString kBadStatus = QStringLiteral("更新服务器拒绝了请求，状态码：");
const QString kTlsRefused = QStringLiteral("更新服务器只提供不安全的 TLS 版本或加密方式，已停止下载。");
const QString kHostNameMismatch = QStringLiteral("更新服务器的安全证书不属于该服务器地址，已停止下载。");
const QString kConnectionReset = QStringLiteral("与更新服务器的连接意外中断，已停止下载，稍后可继续。");
const QString kTransferTooSlow = QStringLiteral("更新服务器传输过慢，超过了允许的总时间，已停止下载，稍后可继续。");
const QString kHeaderTooLarge = QStringLiteral("更新服务器的响应头过大，已停止下载。");
const QString kEncodingRefused = QStringLiteral("更新服务器以未请求的编码发送内容，已停止下载。");
const QString kBadResponse = QStringLiteral("更新服务器的响应格式无效，已停止下载。");

namespace {

const QString kAddressRefused = QStringLiteral("下载地址不是已允许的 HTTPS 地址。");
const QString kTooManyRedirects = QStringLiteral("更新服务器转向次数过多，已停止下载。");
const QString kConnectionFailed = QStringLiteral("无法从更新服务器下载，请检查网络连接后重试。");

// How often keepGoing is asked during an exchange. It bounds how long a cancellation goes
// unnoticed while no data arrives.
constexpr int kPollIntervalMs = 100;
// Some servers and content networks refuse requests that name no client.
constexpr char kUserAgent[] = "orvane-update/1";
constexpr quint16 kHttpsPort = 443;
// What one read takes from the socket, and the most the socket buffers of the decrypted stream: together
// with the header cap they bound what a response can make this side hold.
constexpr qint64 kReadChunkBytes = 64 * 1024;
constexpr qint64 kSocketBufferBytes = 256 * 1024;
// A chunk-size line ("<hex>[;extensions]") longer than this is malformed.
constexpr qsizetype kMaxChunkLineBytes = 1024;

// The status is used only for the two failures that a status code causes. The switch has no
// default, so a compiler can warn when a new failure has no sentence; the return after it covers
// values outside the enumeration.
QString sentenceOf(FetchFailure failure, int status) {
    switch (failure) {
    case FetchFailure::AddressRefused: return kAddressRefused;
    case FetchFailure::RedirectRefused: return kRedirectRefused;
    case FetchFailure::TooManyRedirects: return kTooManyRedirects;
    case FetchFailure::Unreachable: return kConnectionFailed;
    case FetchFailure::ConnectionReset: return kConnectionReset;
    case FetchFailure::TlsVersion: return kTlsRefused;
    case FetchFailure::Certificate: return kTlsFailed;
    case FetchFailure::HostName: return kHostNameMismatch;
    case FetchFailure::Stalled: return kServerStalled;
    case FetchFailure::TotalTime: return kTransferTooSlow;
    case FetchFailure::HeaderTooLarge: return kHeaderTooLarge;
    case FetchFailure::EncodingRefused: return kEncodingRefused;
    case FetchFailure::BadResponse: return kBadResponse;
    case FetchFailure::BadStatus:
    case FetchFailure::RangeNotSatisfiable: return kBadStatus + QString::number(status);
    }
    return kConnectionFailed;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A decimal count of at most 18 digits (so that it fits a qint64), nothing else.
std::optional<qint64> parseCount(const QByteArray &text) {
    // 18 digits give at most 999999999999999999, below the qint64 limit of about 9.22 * 10^18, so
    // the conversion cannot overflow. Signs, blanks and joined values such as "5, 5" do not match.
    static const QRegularExpression digits(QStringLiteral("^\\d{1,18}$"));
    if (!digits.match(QString::fromLatin1(text)).hasMatch()) return std::nullopt;
    return text.toLongLong();
}

// "bytes <first>-<last>/<complete or *>", with first <= last < complete.
bool parseContentRange(const QByteArray &header, HttpsResponse &response, qint64 &last) {
    // For example "bytes 100-199/200" gives rangeStart 100, last 199 and completeLength 200, and
    // "*" gives completeLength -1 for unknown. The fields are written before the order is checked,
    // so response must not be used when this returns false.
    static const QRegularExpression pattern(
        QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch()) return false;
    response.rangeStart = match.captured(1).toLongLong();
    last = match.captured(2).toLongLong();
    response.completeLength = match.captured(3) == QLatin1String("*") ? -1 : match.captured(3).toLongLong();
    return last >= response.rangeStart && (response.completeLength < 0 || last < response.completeLength);
}

// The parsed status line and header fields of one response. Field names are lower-cased; a field sent
// more than once is joined with ", " as HTTP allows, so a repeated Content-Length that disagrees fails
// to parse as a count.
struct ResponseHead {
    int status = 0;
    QHash<QByteArray, QByteArray> fields;
    QByteArray field(const char *name) const { return fields.value(name); }
};

std::optional<ResponseHead> parseHead(QByteArrayView head) {
    static const QRegularExpression statusLine(QStringLiteral("^HTTP/1\\.[01] (\\d{3})( .*)?$"));
    // Splitting at LF and dropping one CR below accepts lines ended by CRLF or by a bare LF, in
    // step with the two kinds of blank line that take looks for.
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    ResponseHead parsed;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r')) line.chop(1);
        if (i == 0) {
            const QRegularExpressionMatch match = statusLine.match(QString::fromLatin1(line));
            if (!match.hasMatch()) return std::nullopt;
            parsed.status = match.captured(1).toInt();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // Folded continuation lines are obsolete and refused, as is a field without a name.
        if (colon <= 0 || line.front() == ' ' || line.front() == '\t') return std::nullopt;
        // Lower-casing here is what lets takeHead look fields up by lower-case names. A blank
        // inside or after the name, as in "Content-Length : 5", makes the whole head invalid.
        const QByteArray name = line.left(colon).toLower();
        if (name.contains(' ') || name.contains('\t')) return std::nullopt;
        const QByteArray value = line.mid(colon + 1).trimmed();
        // The reference creates an empty entry for a new name, so a first value is stored as it is
        // and later ones are appended. A lookup of a name that was never sent gives an empty
        // value, so callers treat an empty field and an absent one alike.
        QByteArray &stored = parsed.fields[name];
        stored = stored.isEmpty() ? value : stored + ", " + value;
    }
    return parsed;
}

// The request as sent: the path and query of url, the validators asked for, and no encoding but the
// identity.
QByteArray requestBytes(const QUrl &url, const HttpsRequest &request) {
    // What remains is the path with its query. An address without either leaves nothing, and a
    // request line needs at least "/".
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty()) target = "/";
    QByteArray bytes = "GET " + target + " HTTP/1.1\r\nHost: " + url.authority(QUrl::FullyEncoded).toLatin1() +
                       "\r\nUser-Agent: " + kUserAgent + "\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
    // A start of 0 asks for the whole resource without a Range field. With rangeStart 1000 the
    // field is "bytes=1000-", everything from byte 1000 on. If-Range has a meaning only beside a
    // Range, so it is sent only then: the server answers with the whole resource if the validator
    // no longer matches.
    if (request.rangeStart > 0) {
        bytes += "Range: bytes=" + QByteArray::number(request.rangeStart) + "-\r\n";
        if (!request.ifRange.isEmpty()) bytes += "If-Range: " + request.ifRange + "\r\n";
    }
    return bytes + "\r\n";
}

// One request and its answer: a redirect target, the body delivered to the hooks, or a failure.
struct Exchange {
    enum class End { Completed, Redirected, Stopped, Failed };
    // Completed is also the starting value, so by itself it does not mean success: the reader's
    // done_ tells a finished body from one still arriving. The failure below counts only when end
    // is Failed.
    End end = End::Completed;
    FetchFailure failure = FetchFailure::Unreachable;
    int status = 0;
    QUrl redirectTarget;
};

// Reads one response from the socket as it arrives: the head (capped), then the body as sent with a
// length, as chunks, or up to the end of the connection.
class ResponseReader {
  public:
    ResponseReader(const QUrl &url, const HttpsOptions &options, const HttpsHooks &hooks, Exchange &result)
        : url_(url), options_(options), hooks_(hooks), result_(result) {}

    // Takes bytes just read. False once the exchange has ended (result_ says how).
    bool take(QByteArrayView bytes) {
        if (!headDone_) {
            head_.append(bytes);
            // The head may arrive over several reads, so the search runs on all bytes gathered so
            // far. The earlier of the two kinds of blank line wins; otherwise a blank line inside
            // the body could be taken for the end of the head.
            qsizetype end = head_.indexOf("\r\n\r\n");
            qsizetype separator = 4;
            if (const qsizetype bare = head_.indexOf("\n\n"); bare >= 0 && (end < 0 || bare < end)) {
                end = bare;
                separator = 2;
            }
            // A head within the cap may still be waiting for the last bytes of its blank line.
            if (end > options_.maxHeaderBytes || (end < 0 && head_.size() > options_.maxHeaderBytes + 3))
                return fail(FetchFailure::HeaderTooLarge);
            if (end < 0) return true;
            headDone_ = true;
            // Body bytes that came in the same read as the head are copied out before head_ is
            // cleared, and are handed on only after the head has been accepted.
            const QByteArray rest = head_.mid(end + separator);
            if (!takeHead(QByteArrayView(head_).first(end))) return false;
            head_.clear();
            head_.squeeze();
            return rest.isEmpty() || takeBody(rest);
        }
        return takeBody(bytes);
    }

    // The connection ended: complete only for a body that runs to the end of the connection.
    void connectionEnded() {
        // A result already settled stays as it is. Otherwise a close before the end of the head,
        // before the last chunk or with bytes still due is a reset connection.
        if (result_.end != Exchange::End::Completed || done_) return;
        if (headDone_ && !chunked_ && remaining_ < 0) {
            done_ = true;
            return;
        }
        fail(FetchFailure::ConnectionReset);
    }

    bool hasEnded() const { return done_ || result_.end != Exchange::End::Completed; }

    bool fail(FetchFailure failure) {
        result_.end = Exchange::End::Failed;
        result_.failure = failure;
        return false;
    }

  private:
    bool takeHead(QByteArrayView head) {
        const std::optional<ResponseHead> parsed = parseHead(head);
        if (!parsed) return fail(FetchFailure::BadResponse);
        // Stored before any check below can fail, because the sentence for a refused status needs
        // the number.
        result_.status = parsed->status;
        if (isRedirect(parsed->status)) {
            // Resolved against the address asked for; a missing or unparsable target stays invalid and is
            // refused by the address rule.
            const QUrl location = QUrl::fromEncoded(parsed->field("location"), QUrl::StrictMode);
            // The target is only resolved here, so "next.bin" relative to "/a/old.bin" becomes
            // "/a/next.bin". fetchHttps decides whether it may be followed. The body of a redirect
            // is not read.
            result_.redirectTarget = location.isValid() && !location.isEmpty() ? url_.resolved(location) : QUrl();
            result_.end = Exchange::End::Redirected;
            return false;
        }
        // Kept apart from the other refused statuses so that a caller can tell that its range does
        // not fit the resource.
        if (parsed->status == 416) return fail(FetchFailure::RangeNotSatisfiable);
        if (parsed->status != 200 && parsed->status != 206) return fail(FetchFailure::BadStatus);
        // Encoded content would make lengths and ranges count other bytes than those of the
        // resource, and nothing here decodes it. A transfer encoding other than plain "chunked" is
        // refused for the same reason.
        const QByteArray contentEncoding = parsed->field("content-encoding").toLower();
        if (!contentEncoding.isEmpty() && contentEncoding != "identity") return fail(FetchFailure::EncodingRefused);
        const QByteArray transferEncoding = parsed->field("transfer-encoding").toLower();
        if (!transferEncoding.isEmpty() && transferEncoding != "chunked") return fail(FetchFailure::EncodingRefused);
        chunked_ = !transferEncoding.isEmpty();

        HttpsResponse response;
        response.statusCode = parsed->status;
        response.entityTag = parsed->field("etag");
        response.lastModified = parsed->field("last-modified");
        // With chunks the chunk sizes decide where the body ends, so a length sent beside them is
        // ignored and contentLength keeps its default.
        if (const QByteArray length = parsed->field("content-length"); !length.isEmpty() && !chunked_) {
            const std::optional<qint64> count = parseCount(length);
            if (!count) return fail(FetchFailure::BadResponse);
            response.contentLength = *count;
            remaining_ = *count;
        }
        if (parsed->status == 206) {
            qint64 last = 0;
            // Both ends of the range are included: "bytes 900-999/1000" is 999 - 900 + 1 = 100
            // bytes, and a Content-Length beside it must say 100. The start is not compared with
            // the one requested; it reaches the caller in response.rangeStart.
            if (!parseContentRange(parsed->field("content-range"), response, last) ||
                (response.contentLength >= 0 && response.contentLength != last - response.rangeStart + 1))
                return fail(FetchFailure::BadResponse);
            // Without a length the range itself says where the body ends.
            if (!chunked_ && remaining_ < 0) remaining_ = last - response.rangeStart + 1;
        }
        // The caller sees the checked head before any byte of the body and can stop here. This
        // must come before the test for an empty body, so that a response of length 0 is reported
        // too.
        if (hooks_.onResponse && !hooks_.onResponse(response)) return stop();
        if (remaining_ == 0) done_ = true;
        return !done_;
    }

    bool takeBody(QByteArrayView bytes) {
        if (!chunked_) {
            // Bytes beyond the announced length are dropped: with 10 due and 14 read, 10 are
            // delivered and the exchange is done. A negative remaining_ means that the length is
            // unknown and all bytes are passed on until the connection ends.
            if (remaining_ >= 0) bytes = bytes.first(std::min<qint64>(bytes.size(), remaining_));
            if (!deliver(bytes)) return false;
            if (remaining_ >= 0 && (remaining_ -= bytes.size()) == 0) done_ = true;
            return !done_;
        }
        while (!bytes.isEmpty()) {
            // While chunkLeft_ is above 0 the bytes are data, otherwise they belong to a line. For
            // "5", "hello", an empty line, "0" and an empty line, the states go from Size to
            // AfterData, back to Size, then to Trailer and done.
            if (chunkLeft_ > 0) {
                const QByteArrayView data = bytes.first(std::min<qint64>(bytes.size(), chunkLeft_));
                if (!deliver(data)) return false;
                chunkLeft_ -= data.size();
                bytes = bytes.sliced(data.size());
                continue;
            }
            const qsizetype newline = bytes.indexOf('\n');
            // A line may be split over several reads, so its start waits in line_. The limit is
            // checked before the newline is known to have come; otherwise a line without an end
            // would grow without bound.
            line_.append(newline < 0 ? bytes : bytes.first(newline));
            if (line_.size() > kMaxChunkLineBytes) return fail(FetchFailure::BadResponse);
            if (newline < 0) return true;
            bytes = bytes.sliced(newline + 1);
            if (line_.endsWith('\r')) line_.chop(1);
            const QByteArray line = std::exchange(line_, {});
            if (!takeChunkLine(line)) return false;
        }
        return !done_;
    }

    // A line between chunks: the CRLF after a chunk's data, a chunk-size line, or a trailer line.
    bool takeChunkLine(const QByteArray &line) {
        switch (chunkState_) {
        case ChunkState::AfterData:
            if (!line.isEmpty()) return fail(FetchFailure::BadResponse);
            chunkState_ = ChunkState::Size;
            return true;
        case ChunkState::Size: {
            static const QRegularExpression size(QStringLiteral("^([0-9A-Fa-f]{1,15})[ \\t]*(;.*)?$"));
            const QRegularExpressionMatch match = size.match(QString::fromLatin1(line));
            if (!match.hasMatch()) return fail(FetchFailure::BadResponse);
            // At most 15 hex digits are 60 bits, which fit a qint64. "1a;x" announces 26 bytes,
            // and the extension is ignored. AfterData is set before the data is read, as the data
            // is counted by chunkLeft_ and not by the state.
            chunkLeft_ = match.captured(1).toLongLong(nullptr, 16);
            chunkState_ = chunkLeft_ == 0 ? ChunkState::Trailer : ChunkState::AfterData;
            return true;
        }
        case ChunkState::Trailer:
            // Trailer fields are counted and thrown away. The total over all lines is held to the
            // header cap, so a server cannot keep the exchange open with endless trailers. The
            // empty line ends the body.
            if ((trailerBytes_ += line.size()) > options_.maxHeaderBytes) return fail(FetchFailure::HeaderTooLarge);
            if (line.isEmpty()) done_ = true;
            return !done_;
        }
        return fail(FetchFailure::BadResponse);
    }

    bool deliver(QByteArrayView bytes) {
        // An empty piece is not reported to the caller. onData is called without a check, unlike
        // the other two hooks, so it must be set whenever a body can arrive.
        return bytes.isEmpty() || hooks_.onData(bytes) || stop();
    }

    bool stop() {
        result_.end = Exchange::End::Stopped;
        return false;
    }

    enum class ChunkState { Size, AfterData, Trailer };
    // These refer to objects owned by exchange or its caller, so the reader must not outlive that
    // call. result_ is written by exchange as well, which is how a cancellation there shows up in
    // hasEnded.
    const QUrl &url_;
    const HttpsOptions &options_;
    const HttpsHooks &hooks_;
    Exchange &result_;
    QByteArray head_;
    bool headDone_ = false;
    bool done_ = false;
    bool chunked_ = false;
    qint64 remaining_ = -1; // body bytes still due when the length is known
    ChunkState chunkState_ = ChunkState::Size;
    qint64 chunkLeft_ = 0;
    QByteArray line_;
    qint64 trailerBytes_ = 0;
};

// The failure that a certificate check's errors stand for: a chain that verifies for another name is told
// apart from one that does not verify at all.
FetchFailure certificateFailure(const QList<QSslError> &errors) {
    // A single error other than the name outweighs a name mismatch: HostName is reported only when
    // the name is all that is wrong.
    for (const QSslError &error : errors)
        if (error.error() != QSslError::HostNameMismatch) return FetchFailure::Certificate;
    return errors.isEmpty() ? FetchFailure::Certificate : FetchFailure::HostName;
}

// Blocks until the exchange has ended, but in an event loop, so other events of the calling thread
// are handled meanwhile and the hooks are called from inside it.
Exchange exchange(const QUrl &url, const HttpsRequest &request, const HttpsOptions &options,
                  const HttpsHooks &hooks, const QDeadlineTimer &deadline) {
    Exchange result;
    ResponseReader reader(url, options, hooks, result);
    QSslSocket socket;
    socket.setReadBufferSize(kSocketBufferBytes);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The given certificates replace the default ones; they are not added to them.
    if (!options.caCertificates.isEmpty()) tls.setCaCertificates(options.caCertificates);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    socket.setSslConfiguration(tls);
    // The name in its ASCII (punycode) form, as it is looked up, sent and compared with the certificate.
    const QString host = url.host(QUrl::FullyEncoded);
    socket.setPeerVerifyName(host);

    QEventLoop loop;
    QTimer stall;
    stall.setSingleShot(true);
    QTimer total;
    total.setSingleShot(true);
    QTimer poll;
    std::optional<FetchFailure> certificateError;
    bool connected = false;
    bool ended = false;

    const auto end = [&] {
        if (ended) return;
        // Set before abort, because abort can emit disconnected at once and the handlers must then
        // find the exchange closed. Whichever event ends the exchange first decides its result.
        ended = true;
        socket.abort();
        loop.quit();
    };
    const auto failWith = [&](FetchFailure failure) {
        if (ended) return;
        reader.fail(failure);
        end();
    };
    const auto drain = [&] {
        // Reads until the socket has nothing left or the reader needs no more. Ending is decided
        // after the loop, so a response that completes with its last bytes closes the connection
        // without waiting for the server.
        while (!ended && socket.bytesAvailable() > 0) {
            const QByteArray bytes = socket.read(kReadChunkBytes);
            if (bytes.isEmpty() || !reader.take(bytes)) break;
        }
        if (reader.hasEnded()) end();
    };

    QObject::connect(&socket, &QAbstractSocket::connected, &loop, [&] { connected = true; });
    // The request is written only once the handshake, with its certificate check, has succeeded.
    QObject::connect(&socket, &QSslSocket::encrypted, &loop, [&] {
        stall.start(options.stallTimeoutMs);
        socket.write(requestBytes(url, request));
    });
    QObject::connect(&socket, &QIODevice::readyRead, &loop, [&] {
        stall.start(options.stallTimeoutMs);
        drain();
    });
    // The errors are noted and not ignored, so the handshake still fails. The error handler below
    // then uses this value to name the cause; without one the failure is put down to the TLS
    // version or cipher.
    QObject::connect(&socket, &QSslSocket::sslErrors, &loop,
                     [&](const QList<QSslError> &errors) { certificateError = certificateFailure(errors); });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
        if (ended) return;
        // Bytes that arrived before the error may still complete the body, so they are read first.
        // This matters for a close, which is the normal end after "Connection: close".
        drain();
        if (ended) return;
        switch (error) {
        case QAbstractSocket::RemoteHostClosedError:
            reader.connectionEnded();
            return end();
        case QAbstractSocket::SslHandshakeFailedError:
            return failWith(certificateError.value_or(FetchFailure::TlsVersion));
        case QAbstractSocket::SslInternalError:
        case QAbstractSocket::SslInvalidUserDataError:
            return failWith(FetchFailure::TlsVersion);
        case QAbstractSocket::ConnectionRefusedError:
        case QAbstractSocket::HostNotFoundError:
        case QAbstractSocket::NetworkError:
        case QAbstractSocket::SocketAccessError:
        case QAbstractSocket::UnsupportedSocketOperationError:
        case QAbstractSocket::TemporaryError:
            // The same error means an unreachable server before the TCP connection stood, and a
            // broken connection after it.
            return failWith(connected ? FetchFailure::ConnectionReset : FetchFailure::Unreachable);
        default:
            return failWith(FetchFailure::ConnectionReset);
        }
    });
    QObject::connect(&socket, &QAbstractSocket::disconnected, &loop, [&] {
        if (ended) return;
        drain();
        if (ended) return;
        reader.connectionEnded();
        end();
    });
    QObject::connect(&stall, &QTimer::timeout, &loop, [&] { failWith(FetchFailure::Stalled); });
    QObject::connect(&total, &QTimer::timeout, &loop, [&] { failWith(FetchFailure::TotalTime); });
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (ended || !hooks.keepGoing || hooks.keepGoing()) return;
        // The reader is not told directly. It shares result, so it counts as ended and the closing
        // check below leaves Stopped in place.
        result.end = Exchange::End::Stopped;
        end();
    });

    if (!deadline.isForever()) {
        // The deadline covers all redirects together, so an earlier hop may have used it up. No
        // connection is opened then.
        if (deadline.hasExpired()) {
            reader.fail(FetchFailure::TotalTime);
            return result;
        }
        total.start(int(std::min<qint64>(deadline.remainingTime(), std::numeric_limits<int>::max())));
    }
    // Started before connecting, so name lookup, connection and handshake share one stall period.
    // It starts again when the handshake is done and whenever data arrives.
    stall.start(options.stallTimeoutMs);
    poll.start(kPollIntervalMs);
    socket.connectToHostEncrypted(host, quint16(url.port(kHttpsPort)));
    // Connecting may fail at once and call quit before the loop runs. That quit would have no
    // effect and exec would then wait with nothing left to end it.
    if (!ended) loop.exec();
    if (!reader.hasEnded()) reader.fail(FetchFailure::ConnectionReset);
    return result;
}

// The total-time bound of a fetch whose body is at most expectedBytes: the allowance, and the body's
// time at the floor rate.
QDeadlineTimer deadlineFor(const HttpsRequest &request, const HttpsOptions &options) {
    if (request.expectedBytes < 0) return QDeadlineTimer(QDeadlineTimer::Forever);
    // At least 1, so that the division is defined. With an allowance of 60000 ms, 10000000 bytes
    // and 50000 bytes per second, the bound is 60000 + 200000 = 260000 ms. A negative
    // expectedBytes means an unknown size and sets no bound, which leaves only the stall timer.
    const qint64 rate = std::max<qint64>(options.minimumBytesPerSecond, 1);
    return QDeadlineTimer(qint64(options.totalTimeAllowanceMs) + request.expectedBytes * 1000 / rate);
}

} // namespace

// Fixed ASCII codes beside the sentences meant for the user. A new failure needs an entry here and
// in sentenceOf, or it comes out as "unknown".
QLatin1StringView failureCodeName(FetchFailure failure) {
    switch (failure) {
    case FetchFailure::AddressRefused: return QLatin1StringView("address-refused");
    case FetchFailure::RedirectRefused: return QLatin1StringView("redirect-refused");
    case FetchFailure::TooManyRedirects: return QLatin1StringView("too-many-redirects");
    case FetchFailure::Unreachable: return QLatin1StringView("unreachable");
    case FetchFailure::ConnectionReset: return QLatin1StringView("connection-reset");
    case FetchFailure::TlsVersion: return QLatin1StringView("tls-version");
    case FetchFailure::Certificate: return QLatin1StringView("certificate");
    case FetchFailure::HostName: return QLatin1StringView("host-name");
    case FetchFailure::Stalled: return QLatin1StringView("stalled");
    case FetchFailure::TotalTime: return QLatin1StringView("total-time");
    case FetchFailure::HeaderTooLarge: return QLatin1StringView("header-too-large");
    case FetchFailure::EncodingRefused: return QLatin1StringView("encoding-refused");
    case FetchFailure::BadResponse: return QLatin1StringView("bad-response");
    case FetchFailure::BadStatus: return QLatin1StringView("bad-status");
    case FetchFailure::RangeNotSatisfiable: return QLatin1StringView("range-not-satisfiable");
    }
    return QLatin1StringView("unknown");
}

QString httpsStalledMessage() {
    return kServerStalled;
}

bool fetchHttps(const HttpsRequest &request, const QStringList &allowedHosts, const HttpsOptions &options,
                const HttpsHooks &hooks, FetchFailure *failure, QString *message) {
    const auto refuse = [&](FetchFailure why, int status = 0) {
        if (failure) *failure = why;
        return fail(message, sentenceOf(why, status));
    };
    if (!isAllowedUrl(request.url, allowedHosts)) return refuse(FetchFailure::AddressRefused);
    // Made once, before the first hop, so that redirects cannot extend the total time.
    const QDeadlineTimer deadline = deadlineFor(request, options);
    QUrl current = request.url;
    for (int redirects = 0;; ++redirects) {
        const Exchange result = exchange(current, request, options, hooks, deadline);
        switch (result.end) {
        case Exchange::End::Completed:
            return true;
        case Exchange::End::Stopped:
            // Stopped by a hook: neither failure nor message is written, so a caller that gets
            // false must know from its own hooks that it stopped the fetch.
            return false;
        case Exchange::End::Failed:
            return refuse(result.failure, result.status);
        case Exchange::End::Redirected:
            // The address rule comes before the count, so a forbidden target is reported as such
            // even on the last hop. With maxRedirects 3, three redirects are followed and the
            // fourth is refused. Each hop sends the same range and validator again.
            if (!isAllowedUrl(result.redirectTarget, allowedHosts)) return refuse(FetchFailure::RedirectRefused);
            if (redirects >= options.maxRedirects) return refuse(FetchFailure::TooManyRedirects);
            current = result.redirectTarget;
            break;
        }
    }
}

bool fetchHttps(const QUrl &url, const QStringList &allowedHosts, const HttpsOptions &options,
                qint64 rangeStart, const HttpsHooks &hooks, QString *message) {
    HttpsRequest request;
    request.url = url;
    request.rangeStart = rangeStart;
    // The short form leaves the other request fields at their defaults and drops the failure code;
    // the caller gets only the sentence.
    return fetchHttps(request, allowedHosts, options, hooks, nullptr, message);
}

} // namespace updater
