/*
 * Serves canned HTTPS responses on a loopback address, with certificates made afresh for that
 * address. OpenSSL never touches the network: bytes from each socket go into a memory buffer,
 * SSL_read decrypts them, and whatever TLS produces is flushed back to the socket. Once a
 * request's header is complete, it is recorded, its path is looked up among the routes, and one
 * response is sent, whole, cut, stalled, dripped or refused as the route says. All of this runs on
 * Qt signals, so the thread that owns the server must run its event loop for a client to get an
 * answer.
 */
#include "tests/support/https_test_server.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <utility>

namespace updater::test {
namespace {

#ifdef Q_OS_WIN
constexpr int kClientCloseGraceMs = 5000;
#endif

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Adds an extension written as in an openssl configuration file ("critical,CA:TRUE").
bool addExtension(X509 *certificate, X509 *issuer, int nid, const QByteArray &value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    // The value is parsed against the context: "hash" and "keyid" need the subject and issuer
    // certificates set above. No configuration database is attached, so a value cannot refer to a
    // section of one.
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData());
    // X509_add_ext stores a copy, so the extension made here is freed whether or not adding
    // worked.
    const bool added = extension && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for key named commonName, valid from an hour ago for two days, signed by issuerKey as
// issuer (itself when null), with the extensions given.
Certificate issue(EVP_PKEY *key, const QByteArray &commonName, long serial, X509 *issuer, EVP_PKEY *issuerKey,
                  const QList<std::pair<int, QByteArray>> &extensions) {
    Certificate certificate(X509_new(), &X509_free);
    X509 *made = certificate.get();
    if (!made) return certificate;
    X509_NAME *subject = X509_get_subject_name(made);
    const auto *name = reinterpret_cast<const unsigned char *>(commonName.constData());
    // The order matters. The subject is filled before a self-signed certificate copies it as
    // issuer, the public key is in place before a "hash" identifier is computed from it, and the
    // signature comes last because it covers everything else. The first step that fails stops the
    // chain and the result is null.
    const bool built =
        X509_set_version(made, X509_VERSION_3) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(made), serial) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(made), -3600) &&
        X509_gmtime_adj(X509_getm_notAfter(made), 2 * 86400) &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, name, -1, -1, 0) == 1 &&
        X509_set_issuer_name(made, issuer ? X509_get_subject_name(issuer) : subject) == 1 &&
        X509_set_pubkey(made, key) == 1 &&
        std::all_of(extensions.begin(), extensions.end(),
                    [&](const auto &extension) {
                        return addExtension(made, issuer ? issuer : made, extension.first, extension.second);
                    }) &&
        X509_sign(made, issuerKey, EVP_sha256()) > 0;
    if (!built) certificate.reset();
    return certificate;
}

// The PEM text that write puts into a memory BIO; empty when it fails.
template <typename Write> QByteArray pemText(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || write(bio.get()) != 1) return {};
    char *data = nullptr;
    // The data pointer belongs to the BIO, so the text is copied out before the BIO is freed on
    // return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, size);
}

// Reads one object with the given PEM_read_bio function; the caller owns the result, which is null
// when parsing fails. The BIO reads the text in place, so pem has to outlive the call.
template <typename Read> auto fromPem(const QByteArray &pem, Read read) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())),
                                                  &BIO_free);
    return read(bio.get(), nullptr, nullptr, nullptr);
}

// A TLS server context holding the certificate, its key and the authority that issued it, which goes to
// the client with the certificate: Windows builds the chain from what the server sends and the system's
// stores, and only then compares its root with the authorities the client trusts.
SSL_CTX *newServerContext(const TestCertificates &certificates) {
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    X509 *certificate = fromPem(certificates.serverCertificatePem(), PEM_read_bio_X509);
    X509 *authority = fromPem(certificates.caPem(), PEM_read_bio_X509);
    EVP_PKEY *key = fromPem(certificates.serverKeyPem(), PEM_read_bio_PrivateKey);
    // The context takes its own references to the certificates and the key, so the local ones are
    // released on success and failure alike. The free functions accept null, which covers a partly
    // failed load.
    const bool loaded =
        context && certificate && authority && key && SSL_CTX_use_certificate(context, certificate) == 1 &&
        SSL_CTX_add1_chain_cert(context, authority) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
    X509_free(certificate);
    X509_free(authority);
    EVP_PKEY_free(key);
    if (loaded) return context;
    SSL_CTX_free(context);
    return nullptr;
}

} // namespace

TestCertificates::TestCertificates(const QString &ipAddress) {
    const Key caKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    const Key serverKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!caKey || !serverKey) return;
    const Certificate ca = issue(caKey.get(), "Orvane test CA", 1, nullptr, caKey.get(),
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                  {NID_subject_key_identifier, "hash"}});
    const Certificate server = ca ? issue(serverKey.get(), ipAddress.toLatin1(), 2, ca.get(), caKey.get(),
                                          {{NID_subject_alt_name, "IP:" + ipAddress.toLatin1()},
                                           {NID_basic_constraints, "CA:FALSE"},
                                           {NID_ext_key_usage, "serverAuth"},
                                           {NID_authority_key_identifier, "keyid"}})
                                  : Certificate(nullptr, &X509_free);
    if (!server) return;
    caPem_ = pemText([&](BIO *bio) { return PEM_write_bio_X509(bio, ca.get()); });
    serverCertificatePem_ = pemText([&](BIO *bio) { return PEM_write_bio_X509(bio, server.get()); });
    serverKeyPem_ = pemText([&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    // An incomplete set must not look usable, so the key is dropped when either certificate text
    // is missing.
    if (caPem_.isEmpty() || serverCertificatePem_.isEmpty()) serverKeyPem_.clear();
}

// One accepted connection: the TCP socket, and the TLS state fed from it and drained into it through
// memory buffers.
struct HttpsTestServer::Connection {
    // Not owned here: the socket is a child of the server and deletes itself after disconnecting.
    QTcpSocket *socket = nullptr;
    std::unique_ptr<SSL, decltype(&SSL_free)> tls{nullptr, &SSL_free};
    QByteArray request;
    // One response per connection. Later bytes are still decrypted, so that TLS messages such as a
    // close are processed, but they are not added to the request.
    bool answered = false;

    // Sends whatever TLS has produced for the peer.
    void flush() {
        // Needed after every TLS call that can produce output, be it handshake, data, alert or
        // close: without it the bytes stay in memory and the client waits. Reading an empty memory
        // BIO returns no positive size, which ends the loop.
        BIO *out = SSL_get_wbio(tls.get());
        char buffer[16384];
        for (int size; (size = BIO_read(out, buffer, sizeof buffer)) > 0;)
            socket->write(buffer, size);
    }
};

HttpsTestServer::HttpsTestServer() {
    auto *random = QRandomGenerator::global();
    for (int attempt = 0; attempt < 20 && !isListening(); ++attempt) {
        host_ = QStringLiteral("127.%1.%2.%3")
                    .arg(random->bounded(1, 255))
                    .arg(random->bounded(0, 256))
                    .arg(random->bounded(1, 255));
        listen(QHostAddress(host_), 443);
    }
    if (!isListening()) return;
    // Only now is the address settled that the certificate has to name.
    certificates_ = std::make_unique<TestCertificates>(host_);
    if (certificates_->isValid()) tls_ = {newServerContext(*certificates_), &SSL_CTX_free};
    ready_ = tls_ != nullptr;
}

void HttpsTestServer::useCertificatesFor(const QString &ipAddress) {
    // Affects connections accepted from now on; those already open hold a reference to the old
    // context. The server keeps listening on its own address, so another address given here yields
    // a certificate that does not match the host. If making it fails, the context is null and new
    // connections are dropped.
    certificates_ = std::make_unique<TestCertificates>(ipAddress);
    tls_ = {certificates_->isValid() ? newServerContext(*certificates_) : nullptr, &SSL_CTX_free};
}

void HttpsTestServer::incomingConnection(qintptr descriptor) {
    auto *socket = new QTcpSocket(this);
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    connection->tls.reset(SSL_new(tls_.get()));
    if (!socket->setSocketDescriptor(descriptor) || !connection->tls) {
        delete socket;
        return;
    }
    // Zero leaves the library's own limit in place.
    if (maximumTlsVersion_ != 0) {
        // An old version is offered for real: the library's default security level would refuse it here.
        SSL_set_security_level(connection->tls.get(), 0);
        SSL_set_max_proto_version(connection->tls.get(), maximumTlsVersion_);
    }
    // The TLS object takes over both buffers and frees them with itself: the first is what it
    // reads from, the second what it writes to.
    SSL_set_bio(connection->tls.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    // With the server role set, the handshake needs no call of its own: the first SSL_read calls
    // carry it out.
    SSL_set_accept_state(connection->tls.get());
    connect(socket, &QTcpSocket::readyRead, this, [this, connection] {
        const QByteArray received = connection->socket->readAll();
        BIO_write(SSL_get_rbio(connection->tls.get()), received.constData(), int(received.size()));
        char buffer[16384];
        int size;
        while ((size = SSL_read(connection->tls.get(), buffer, sizeof buffer)) > 0)
            if (!connection->answered) connection->request.append(buffer, size);
        // Asked before flush, because SSL_get_error has to follow the call it judges directly.
        // Wanting more input is the normal end of the loop, and a zero return means the client
        // closed TLS in order.
        const int error = SSL_get_error(connection->tls.get(), size);
        connection->flush();
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN)
            return connection->socket->disconnectFromHost(); // after the alert that flush sent
        // The blank line ends the header, which may arrive over several reads. A request body is
        // not waited for.
        if (!connection->answered && connection->request.contains("\r\n\r\n")) {
            connection->answered = true;
            answer(connection);
        }
    });
    // The socket's slots own the connection; they go when the socket does.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void HttpsTestServer::answer(const std::shared_ptr<Connection> &connection) {
    const QByteArray &request = connection->request;
    const QList<QByteArray> lines = request.left(request.indexOf("\r\n\r\n")).split('\n');
    // "GET /feed.json HTTP/1.1" gives the path "/feed.json". A malformed line gives an empty path
    // and so normally the 404 route.
    const QByteArray requestLine = lines.value(0).trimmed();
    const QByteArray path = requestLine.split(' ').value(1);
    QByteArray range;
    QByteArray ifRange;
    for (const QByteArray &line : lines) {
        // Only the name is compared in lower case; the value keeps its case, since an entity tag
        // must match exactly.
        if (line.toLower().startsWith("range:")) range = line.mid(6).trimmed();
        if (line.toLower().startsWith("if-range:")) ifRange = line.mid(9).trimmed();
    }
    // A resumed download is recorded as, for example, "GET /a HTTP/1.1|bytes=100-|if-range="
    // followed by the validator.
    requests_.append(requestLine + (range.isEmpty() ? QByteArray() : '|' + range) +
                     (ifRange.isEmpty() ? QByteArray() : "|if-range=" + ifRange));
    // Counts this request too, so the first one for a path sees 1.
    const int count = ++served_[path];
    const HttpsRoute route = routes_.value(path, HttpsRoute::withStatus(404));
    if (route.kind == HttpsRoute::Kind::HugeHeader) {
        // The counter doubles as the state: positive while filler is due, 0 when the header's end
        // is due, -1 once that is sent. A fill of 150000 bytes goes out as 65536, 65536 and 18928.
        // The filler is made piece by piece, so a huge header never sits in memory as a whole.
        auto left = std::make_shared<qint64>(route.headerFillBytes);
        auto started = std::make_shared<bool>(false);
        return sendStream(
            connection,
            [left, started]() -> QByteArray {
                if (!*started) {
                    *started = true;
                    return "HTTP/1.1 200 OK\r\nX-Fill: ";
                }
                if (*left < 0) return {};
                if (*left == 0) {
                    *left = -1;
                    return "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                }
                const qint64 size = std::min<qint64>(*left, 64 * 1024);
                *left -= size;
                return QByteArray(size, 'a');
            },
            true);
    }
    // Without If-Range a range is honoured as it stands. With one, it must equal the route's
    // entity tag or date; otherwise the start falls back to 0 and the client gets the whole body
    // with status 200.
    const bool validatorMatches = ifRange.isEmpty() || route.ignoreIfRange ||
                                  (!route.entityTag.isEmpty() && ifRange == route.entityTag) ||
                                  (!route.lastModified.isEmpty() && ifRange == route.lastModified);

    QByteArray header;
    QByteArray body;
    switch (route.kind) {
    case HttpsRoute::Kind::Redirect:
        header = "HTTP/1.1 302 Found\r\nLocation: " + route.location + "\r\nContent-Length: 0\r\n";
        break;
    case HttpsRoute::Kind::Status:
        header = "HTTP/1.1 " + QByteArray::number(route.status) + " Refused\r\nContent-Length: 0\r\n";
        break;
    default: {
        // Only an open-ended range such as "bytes=100-" is understood. Any other form,
        // "bytes=0-99" included, gets the whole body.
        static const QRegularExpression rangePattern(QStringLiteral("^bytes=(\\d+)-$"));
        const QRegularExpressionMatch match = rangePattern.match(QString::fromLatin1(range));
        const qint64 start =
            match.hasMatch() && !route.ignoreRange && validatorMatches ? match.captured(1).toLongLong() : 0;
        // For a body of 1000 bytes, a start of 999 still yields the last byte and 1000 yields 416.
        // A start of 0 is exempt, so an empty body is served with status 200.
        if (start >= route.body.size() && start > 0) {
            header = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n";
            break;
        }
        body = route.body.mid(start);
        const QByteArray contentRange =
            !route.contentRange.isEmpty()
                ? route.contentRange
                : "bytes " + QByteArray::number(start) + '-' + QByteArray::number(route.body.size() - 1) + '/' +
                      QByteArray::number(route.body.size());
        header = start > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: " + contentRange + "\r\n"
                           : QByteArray("HTTP/1.1 200 OK\r\n");
        header += route.extraHeaders;
        if (!route.entityTag.isEmpty()) header += "ETag: " + route.entityTag + "\r\n";
        if (!route.lastModified.isEmpty()) header += "Last-Modified: " + route.lastModified + "\r\n";
        // The chunk size is in hexadecimal. Ten bytes in chunks of 4 become sizes 4, 4 and 2 with
        // part=0, part=4 and part=8. The framing replaces the body, so a limit applied below
        // counts framing bytes as well.
        if (route.chunkBytes > 0) {
            // Chunk extensions and a trailer field included, as a client must take them.
            QByteArray chunked;
            for (qsizetype at = 0; at < body.size(); at += route.chunkBytes) {
                const QByteArray chunk = body.mid(at, route.chunkBytes);
                chunked += QByteArray::number(chunk.size(), 16) + ";part=" + QByteArray::number(at) + "\r\n" +
                           chunk + "\r\n";
            }
            body = chunked + "0\r\nX-Checked: yes\r\n\r\n";
            header += "Transfer-Encoding: chunked\r\n";
        } else if (route.sendLength) {
            // Taken before the body is cut: with 1000 bytes and a limit of 300 the client is
            // promised 1000 and receives 300, which is how it can notice the loss.
            header += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        }
        // With cutAfterRequests at 2, the first two requests for the path are cut and the third is
        // served whole; a negative value cuts every one.
        const bool limited = route.kind == HttpsRoute::Kind::Stall ||
                             (route.kind == HttpsRoute::Kind::Cut &&
                              (route.cutAfterRequests < 0 || count <= route.cutAfterRequests));
        if (limited) body = body.left(route.limit);
        if (route.kind == HttpsRoute::Kind::Drip) {
            // The header's single slice is written during this call, so it goes out ahead of the
            // first dripped byte.
            send(connection, header + "Connection: close\r\n\r\n", false);
            return drip(connection, body, route.dripIntervalMs);
        }
        if (route.kind == HttpsRoute::Kind::Stall) {
            // Nothing more after the limit, and the connection stays open.
            return send(connection, header + "Connection: keep-alive\r\n\r\n" + body, false);
        }
    }
    }
    send(connection, header + "Connection: close\r\n\r\n" + body, true);
}

void HttpsTestServer::send(const std::shared_ptr<Connection> &connection, const QByteArray &bytes,
                           bool closeAfter) {
    // In slices, each encrypted once the last has gone out: one large write would be encrypted in one go,
    // and the client would see nothing for that long.
    constexpr qsizetype kSlice = 64 * 1024;
    // Shared, so that the position survives from one call of the producer to the next. 100000
    // bytes give slices of 65536 and 34464, then an empty one, which ends the stream.
    auto offset = std::make_shared<qsizetype>(0);
    sendStream(
        connection,
        [bytes, offset] {
            const QByteArray slice = bytes.mid(*offset, kSlice);
            *offset += slice.size();
            return slice;
        },
        closeAfter);
}

// Asks next for a piece each time the previous one has left the socket's buffer, until it returns
// an empty array. With closeAfter the connection is then closed; otherwise it stays open and idle.
void HttpsTestServer::sendStream(const std::shared_ptr<Connection> &connection, std::function<QByteArray()> next,
                                 bool closeAfter) {
    auto producer = std::make_shared<std::function<QByteArray()>>(std::move(next));
    auto finished = std::make_shared<bool>(false);
    const auto step = [connection, producer, finished, closeAfter] {
        QTcpSocket *socket = connection->socket;
        // One slice can cause several bytesWritten signals, and only the one that empties the
        // buffer may ask for more. Once finished, signals for the closing bytes must not call the
        // producer or shut down again.
        if (socket->bytesToWrite() > 0 || *finished) return;
        const QByteArray slice = (*producer)();
        if (slice.isEmpty()) {
            *finished = true;
            if (closeAfter && socket->state() == QAbstractSocket::ConnectedState) {
                // SSL_shutdown only puts the closing message into the memory buffer; the flush
                // sends it. It tells the client that the stream ended in order and was not broken
                // off.
                SSL_shutdown(connection->tls.get());
                connection->flush();
#ifdef Q_OS_WIN
                // Qt's Schannel client (seen under Wine) can drop the last records of a response when the
                // TCP close arrives right behind them. Here the client closes first, having read the TLS
                // close; the timer only ends a connection that the client left open.
                QTimer::singleShot(kClientCloseGraceMs, socket, &QTcpSocket::disconnectFromHost);
#else
                socket->disconnectFromHost();
#endif
            }
            return;
        }
        SSL_write(connection->tls.get(), slice.constData(), int(slice.size()));
        connection->flush();
    };
    // Connected before the first step, whose own write leads to the signal that drives the next.
    // With the socket as context, the chain and the connection it holds go when the socket is
    // destroyed.
    connect(connection->socket, &QTcpSocket::bytesWritten, connection->socket, step);
    step();
}

void HttpsTestServer::drip(const std::shared_ptr<Connection> &connection, const QByteArray &body,
                           int intervalMs) {
    // The timer belongs to the socket, so it ends with the connection.
    auto *timer = new QTimer(connection->socket);
    // The first byte leaves after one interval, so 50 bytes at 100 ms take about 5 seconds. After
    // the last byte only the timer stops; this side does not close the connection.
    auto offset = std::make_shared<qsizetype>(0);
    connect(timer, &QTimer::timeout, connection->socket, [connection, body, offset, timer] {
        if (*offset >= body.size() || connection->socket->state() != QAbstractSocket::ConnectedState)
            return timer->stop();
        // A separate write for each byte puts it in a TLS record of its own, so the client sees it
        // at once and not in a batch.
        SSL_write(connection->tls.get(), body.constData() + *offset, 1);
        connection->flush();
        ++*offset;
    });
    timer->start(intervalMs);
}

} // namespace updater::test
