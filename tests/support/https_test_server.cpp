#include "tests/support/https_test_server.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslSocket>

#include <memory>

namespace updater::test {
namespace {

bool runOpenssl(const QString &directory, const QStringList &arguments) {
    QProcess openssl;
    openssl.setWorkingDirectory(directory);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit &&
           openssl.exitCode() == 0;
}

bool writeText(const QString &path, const QByteArray &text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QByteArray readText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TestCertificates::TestCertificates(const QString &ipAddress) {
    const QString dir = directory_.path();
    const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    valid_ =
        directory_.isValid() &&
        runOpenssl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey +
                            QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                        QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                        QStringLiteral("/CN=Orvane test CA"), QStringLiteral("-addext"),
                                        QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                        QStringLiteral("-addext"),
                                        QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}) &&
        runOpenssl(dir, QStringList{QStringLiteral("req")} + ecKey +
                            QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                        QStringLiteral("-out"), QStringLiteral("server.csr"),
                                        QStringLiteral("-subj"), QStringLiteral("/CN=") + ipAddress}) &&
        writeText(dir + QStringLiteral("/server.ext"),
                  "subjectAltName=IP:" + ipAddress.toLatin1() +
                      "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n") &&
        runOpenssl(dir,
                   {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                    QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                    QStringLiteral("server.ext"), QStringLiteral("-out"), QStringLiteral("server.pem")}) &&
        !serverCertificate().isNull() && !serverKey().isNull();
}

QList<QSslCertificate> TestCertificates::caCertificates() const {
    return QSslCertificate::fromData(readText(caFile()), QSsl::Pem);
}

QSslCertificate TestCertificates::serverCertificate() const {
    return QSslCertificate(readText(directory_.path() + QStringLiteral("/server.pem")), QSsl::Pem);
}

QSslKey TestCertificates::serverKey() const {
    return QSslKey(readText(directory_.path() + QStringLiteral("/server.key")), QSsl::Ec, QSsl::Pem);
}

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
    certificates_ = std::make_unique<TestCertificates>(host_);
    ready_ = certificates_->isValid();
}

void HttpsTestServer::incomingConnection(qintptr descriptor) {
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificates_->serverCertificate());
    socket->setPrivateKey(certificates_->serverKey());
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    auto request = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, this, [this, socket, request] {
        if (request->endsWith("\r\n\r\n")) return; // answered already
        request->append(socket->readAll());
        if (request->contains("\r\n\r\n")) answer(socket, *request);
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    socket->startServerEncryption();
}

void HttpsTestServer::answer(QSslSocket *socket, const QByteArray &request) {
    const QList<QByteArray> lines = request.left(request.indexOf("\r\n\r\n")).split('\n');
    const QByteArray requestLine = lines.value(0).trimmed();
    const QByteArray path = requestLine.split(' ').value(1);
    QByteArray range;
    for (const QByteArray &line : lines) {
        if (line.toLower().startsWith("range:")) range = line.mid(6).trimmed();
    }
    requests_.append(range.isEmpty() ? requestLine : requestLine + '|' + range);
    const int count = ++served_[path];
    const HttpsRoute route = routes_.value(path, HttpsRoute::withStatus(404));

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
        static const QRegularExpression rangePattern(QStringLiteral("^bytes=(\\d+)-$"));
        const QRegularExpressionMatch match = rangePattern.match(QString::fromLatin1(range));
        const qint64 start = match.hasMatch() && !route.ignoreRange ? match.captured(1).toLongLong() : 0;
        if (start >= route.body.size() && start > 0) {
            header = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n";
            break;
        }
        body = route.body.mid(start);
        header = start > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                 QByteArray::number(start) + '-' + QByteArray::number(route.body.size() - 1) +
                                 '/' + QByteArray::number(route.body.size()) + "\r\n"
                           : QByteArray("HTTP/1.1 200 OK\r\n");
        if (route.sendLength) header += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        const bool limited = route.kind == HttpsRoute::Kind::Stall ||
                             (route.kind == HttpsRoute::Kind::Cut &&
                              (route.cutAfterRequests < 0 || count <= route.cutAfterRequests));
        if (limited) body = body.left(route.limit);
        if (route.kind == HttpsRoute::Kind::Stall) {
            // Nothing more after the limit, and the connection stays open.
            return send(socket, header + "Connection: keep-alive\r\n\r\n" + body, false);
        }
    }
    }
    send(socket, header + "Connection: close\r\n\r\n" + body, true);
}

void HttpsTestServer::send(QSslSocket *socket, const QByteArray &bytes, bool closeAfter) {
    // In slices, each written once the last has gone out: one large write is encrypted in one go, and
    // the client would see nothing for that long.
    constexpr qsizetype kSlice = 64 * 1024;
    auto offset = std::make_shared<qsizetype>(0);
    const auto next = [socket, bytes, closeAfter, offset] {
        if (socket->encryptedBytesToWrite() > 0 || socket->bytesToWrite() > 0) return;
        if (*offset >= bytes.size()) {
            if (closeAfter && socket->state() == QAbstractSocket::ConnectedState)
                socket->disconnectFromHost();
            return;
        }
        socket->write(bytes.mid(*offset, kSlice));
        *offset += kSlice;
    };
    connect(socket, &QSslSocket::encryptedBytesWritten, socket, next);
    next();
}

} // namespace updater::test
