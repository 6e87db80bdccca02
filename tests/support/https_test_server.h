#pragma once
// A real HTTPS server inside a test, for the application's side of an update: it listens on port 443 of a
// random loopback address 127.a.b.c (the update rules allow only the standard port, and a random address
// keeps test programs that run at the same time apart), with a certificate for that address issued by a
// test certificate authority made at run time. The client under test trusts that authority only.
//
// The server speaks TLS through OpenSSL on every platform, so that only the client side uses the
// platform's TLS (Schannel on Windows) and the fixture is the same wherever the tests run.
//
// Each path is given a route that says how to answer, so that a test can make the server misbehave on
// purpose: cut the connection part-way, stop sending, send more than it should, redirect, or refuse.
// The server runs on the test's thread; the client's own event loop serves it while it waits.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QTcpServer>

#include <openssl/types.h>

#include <functional>
#include <memory>

namespace updater::test {

// A certificate authority and one server certificate for an IP address (ECDSA P-256, valid for two days),
// as PEM text.
class TestCertificates {
  public:
    explicit TestCertificates(const QString &ipAddress);
    bool isValid() const { return !serverKeyPem_.isEmpty(); }
    QList<QSslCertificate> caCertificates() const { return QSslCertificate::fromData(caPem_, QSsl::Pem); }
    const QByteArray &caPem() const { return caPem_; }
    const QByteArray &serverCertificatePem() const { return serverCertificatePem_; }
    const QByteArray &serverKeyPem() const { return serverKeyPem_; }

  private:
    QByteArray caPem_;
    QByteArray serverCertificatePem_;
    QByteArray serverKeyPem_;
};

struct HttpsRoute {
    enum class Kind {
        Serve,    // the body (honouring "Range: bytes=N-" unless ignoreRange), then close
        Cut,      // announce the whole body, send limit bytes of it, then close the connection
        Stall,    // announce the whole body, send limit bytes of it, then send nothing more
        Redirect, // status 302 to location
        Status,   // this status with an empty body
        Drip,     // announce the whole body, then send it one byte every dripIntervalMs
        HugeHeader, // a header with one field of headerFillBytes bytes, sent as fast as the client takes it
    };
    Kind kind = Kind::Serve;
    QByteArray body;
    qint64 limit = 0;
    QByteArray location;
    int status = 200;
    bool ignoreRange = false;  // answer a range request with the whole body (status 200)
    bool sendLength = true;    // false: no Content-Length, the body ends when the connection closes
    int cutAfterRequests = -1; // Cut only the first n requests of this path; -1 every one
    int dripIntervalMs = 1000;
    qint64 headerFillBytes = 0;
    QByteArray extraHeaders;  // raw header lines, each ending in "\r\n" ("Content-Encoding: gzip\r\n")
    QByteArray contentRange;  // replaces the Content-Range of a 206 answer when not empty
    // Sent as "ETag" and "Last-Modified" when not empty. A range request whose "If-Range" matches neither
    // (exactly) is answered with the whole body, as the validator of another version of the file.
    QByteArray entityTag;
    QByteArray lastModified;
    bool ignoreIfRange = false; // honour the range whatever "If-Range" says
    qint64 chunkBytes = 0;      // above 0: the body in chunks of this size ("Transfer-Encoding: chunked")

    static HttpsRoute serve(const QByteArray &body) { return make(Kind::Serve, body, 0); }
    static HttpsRoute cut(const QByteArray &body, qint64 limit) { return make(Kind::Cut, body, limit); }
    static HttpsRoute stall(const QByteArray &body, qint64 limit) { return make(Kind::Stall, body, limit); }
    static HttpsRoute redirect(const QByteArray &location) {
        HttpsRoute route = make(Kind::Redirect, {}, 0);
        route.location = location;
        return route;
    }
    static HttpsRoute drip(const QByteArray &body, int intervalMs) {
        HttpsRoute route = make(Kind::Drip, body, 0);
        route.dripIntervalMs = intervalMs;
        return route;
    }
    static HttpsRoute hugeHeader(qint64 fillBytes) {
        HttpsRoute route = make(Kind::HugeHeader, {}, 0);
        route.headerFillBytes = fillBytes;
        return route;
    }
    static HttpsRoute withStatus(int status) {
        HttpsRoute route = make(Kind::Status, {}, 0);
        route.status = status;
        return route;
    }

  private:
    static HttpsRoute make(Kind kind, const QByteArray &body, qint64 limit) {
        HttpsRoute route;
        route.kind = kind;
        route.body = body;
        route.limit = limit;
        return route;
    }
};

class HttpsTestServer : public QTcpServer {
  public:
    HttpsTestServer();
    // False when no address could be taken or the certificates could not be made.
    bool isReady() const { return ready_; }
    QString host() const { return host_; }
    QString url(const QString &path) const { return QStringLiteral("https://") + host_ + path; }
    const TestCertificates &certificates() const { return *certificates_; }

    void setRoute(const QByteArray &path, const HttpsRoute &route) { routes_.insert(path, route); }
    // Every request so far: the request line, the Range header and the If-Range header, each if any
    // ("GET /p HTTP/1.1|bytes=5-|if-range=\"v1\"").
    const QList<QByteArray> &requests() const { return requests_; }
    // The newest TLS version the server offers to connections made from now on (TLS1_1_VERSION, ...);
    // 0 for the library's default.
    void setMaximumTlsVersion(int version) { maximumTlsVersion_ = version; }
    // From now on the server shows a certificate for ipAddress (from a new authority, which certificates()
    // then returns) instead of one for its own address.
    void useCertificatesFor(const QString &ipAddress);

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    struct Connection;
    void answer(const std::shared_ptr<Connection> &connection);
    void send(const std::shared_ptr<Connection> &connection, const QByteArray &bytes, bool closeAfter);
    // Sends what next gives, slice by slice as the last one has gone out, until it gives nothing.
    void sendStream(const std::shared_ptr<Connection> &connection, std::function<QByteArray()> next,
                    bool closeAfter);
    void drip(const std::shared_ptr<Connection> &connection, const QByteArray &body, int intervalMs);

    QString host_;
    std::unique_ptr<TestCertificates> certificates_;
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> tls_{nullptr, nullptr};
    QHash<QByteArray, HttpsRoute> routes_;
    QHash<QByteArray, int> served_;
    QList<QByteArray> requests_;
    int maximumTlsVersion_ = 0;
    bool ready_ = false;
};

} // namespace updater::test
