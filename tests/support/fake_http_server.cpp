/*
 * Takes each connection through accept, serve and write, all driven by socket signals, so the
 * event loop must run for a client to get its answer. accept picks TLS or clear text, serve
 * collects bytes until a request is whole and records it, and write frames the answer. An answer
 * comes from the forwarding target if the prefix matches, else from a handler, else from a canned
 * response, else it is a 404. These tables are read per request, so a test can change them between
 * requests.
 */
#include "fake_http_server.h"

#include "sharing/host_identity.h"
#include "sharing/host_protocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <memory>

namespace {
// One certificate for every fake of the process: making a key costs a little each time.
const HostIdentity &fakeIdentity() {
    // Made on first use and then kept, so certificatePem() returns the same certificate that
    // accept() presents.
    static const HostIdentity identity = *HostIdentity::generate();
    return identity;
}
} // namespace

FakeHttpServer::FakeHttpServer(const QHostAddress &address) {
    // Set before listening, because the listener calls it for every incoming connection.
    server.arrived = [this](qintptr descriptor) { accept(descriptor); };
    // Port 0 lets the system choose a free port, so several fakes can run side by side; port() and
    // baseUrl() read it back.
    server.listen(address, 0);
    // What it passes on goes to hosts with certificates of their own, on loopback.
    connect(&network, &QNetworkAccessManager::sslErrors, this,
            [](QNetworkReply *reply) { reply->ignoreSslErrors(); });
}

QByteArray FakeHttpServer::certificatePem() const {
    return fakeIdentity().certificatePem;
}

void FakeHttpServer::accept(qintptr descriptor) {
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // The first byte tells a TLS handshake from a request in clear.
    auto sniff = std::make_shared<QMetaObject::Connection>();
    *sniff = connect(socket, &QTcpSocket::readyRead, this, [this, socket, sniff] {
        // The sniffing slot must run once only; left connected, it would run again on later data.
        // The shared pointer lets the lambda reach its own connection.
        disconnect(*sniff);
        // peek leaves the byte in place, since the handshake or the request parser needs it too.
        if (socket->peek(1) == QByteArray(1, char(0x16))) {
            socket->setLocalCertificate(QSslCertificate(fakeIdentity().certificatePem));
            socket->setPrivateKey(QSslKey(fakeIdentity().keyPem, QSsl::Ec));
            socket->setPeerVerifyMode(QSslSocket::VerifyNone);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            socket->startServerEncryption();
            return;
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        // The bytes that triggered this signal are already here and another readyRead may not
        // follow, so they are served at once.
        serve(socket);
    });
}

QString FakeHttpServer::baseUrl() const {
    return QStringLiteral("http://%1:%2").arg(server.serverAddress().toString()).arg(server.serverPort());
}

void FakeHttpServer::answerProofs(const QString &token, const QString &hostId) {
    // The request names the token by its id; on a match the MAC is computed from the token, the
    // request's nonce and the host id.
    handle(HostProtocol::path(protocol::RouteId::proof).toLatin1(), [token, hostId](const Request &req) {
        const QJsonObject body = QJsonDocument::fromJson(req.body).object();
        if (body.value(QStringLiteral("tokenId")).toString() != HostProtocol::tokenId(token))
            return Response{404, R"({"error":"unknown_token"})", {{"Content-Type", "application/json"}}};
        const QString mac =
            HostProtocol::proofMac(token, body.value(QStringLiteral("nonce")).toString(), hostId);
        return Response{
            200, R"({"mac":")" + mac.toLatin1() + R"("})", {{"Content-Type", "application/json"}}};
    });
}

void FakeHttpServer::forward(const QByteArray &prefix, const QString &target) {
    forwardPrefix = prefix;
    forwardTarget = target;
}

// Requests without the header are skipped, so positions here need not match those in `requests`.
QByteArrayList FakeHttpServer::authorizations() const {
    QByteArrayList seen;
    for (const Request &req : requests)
        if (req.headers.contains("authorization"))
            seen << req.headers.value("authorization");
    return seen;
}

void FakeHttpServer::serve(QTcpSocket *socket) {
    // A request may arrive in pieces; what came earlier is kept in a property of the socket and
    // joined with the new bytes.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        socket->setProperty("buffer", buffer);
        return;
    }
    Request req;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    req.method = first.value(0);
    req.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            req.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = req.headers.value("content-length", "0").toLongLong();
    // The 4 is the blank line's "\r\n\r\n". With `end` at 100 and a length of 20, this waits until
    // the buffer holds 124 bytes.
    if (buffer.size() - end - 4 < length) {
        socket->setProperty("buffer", buffer);
        return;
    }
    req.body = buffer.mid(end + 4, length);
    // Lets the next request on the same connection start afresh. Bytes past the body are dropped
    // too, so a client must wait for the answer before sending again.
    socket->setProperty("buffer", QByteArray());
    // Recorded before an answer is chosen, so stalled and forwarded requests are listed as well.
    requests.append(req);

    if (!forwardPrefix.isEmpty() && req.path.startsWith(forwardPrefix)) {
        QNetworkRequest out(QUrl(forwardTarget + QString::fromUtf8(req.path.mid(forwardPrefix.size()))));
        for (const QByteArray name : {"authorization", "content-type"})
            if (req.headers.contains(name))
                out.setRawHeader(name, req.headers.value(name));
        QNetworkReply *reply = network.sendCustomRequest(out, req.method, req.body);
        // Becomes null if the socket is destroyed while the forwarded request is under way; the
        // answer is then dropped.
        QPointer<QTcpSocket> guarded(socket);
        connect(reply, &QNetworkReply::finished, this, [this, reply, guarded] {
            reply->deleteLater();
            Response res{
                reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), {}};
            // The status attribute is absent when no HTTP answer came, which toInt() turns into 0.
            // Error statuses the target did send pass through unchanged.
            if (res.status == 0)
                res.status = 502; // the relay's answer when nobody is behind the name
            const QByteArray type = reply->rawHeader("Content-Type");
            if (!type.isEmpty())
                res.headers.append({"Content-Type", type});
            if (guarded)
                write(guarded, res);
        });
        return;
    }

    // Lookup ignores the query, so "/a?b=1" finds "/a"; the recorded request keeps it.
    const QByteArray path =
        req.path.left(req.path.indexOf('?') < 0 ? req.path.size() : req.path.indexOf('?'));
    Response res = responses.value(path, Response{404, "Route not found", {}, true, false});
    if (const auto handler = handlers.constFind(path); handler != handlers.cend())
        res = (*handler)(req);
    // The connection stays open, so the client sees neither data nor a close.
    if (res.stall)
        return;
    const auto claimed = claimedLengths.constFind(path);
    write(socket, res, repeats.value(path),
          claimed == claimedLengths.cend() ? std::nullopt : std::optional<qint64>(*claimed));
}

void FakeHttpServer::write(QTcpSocket *socket, const Response &res, const QByteArray &repeat,
                           std::optional<qint64> claimedLength) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(res.status) + " X\r\n";
    for (const auto &[name, value] : res.headers)
        out += name + ": " + value + "\r\n";
    // A claimed length wins over the real one: 10 claimed for a 5-byte body makes the client see
    // the connection close 5 bytes short.
    if (claimedLength)
        out += "Content-Length: " + QByteArray::number(*claimedLength) + "\r\n";
    else if (res.contentLength && repeat.isEmpty())
        out += "Content-Length: " + QByteArray::number(res.body.size()) + "\r\n";
    else
        out += "Connection: close\r\n";
    out += "\r\n" + res.body;
    socket->write(out);
    if (!repeat.isEmpty()) {
        // Refilled only as the client reads, so an endless answer costs this side no memory.
        QPointer<QTcpSocket> guarded(socket);
        auto refill = [guarded, repeat] {
            // Queues copies until at least 1 MiB is pending, then returns; bytesWritten calls it
            // again. A disconnect ends the loop.
            while (guarded && guarded->state() == QAbstractSocket::ConnectedState &&
                   guarded->bytesToWrite() < (1 << 20))
                guarded->write(repeat);
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, refill);
        refill();
        return;
    }
    // Pending bytes are still sent before the close. An answer with its true length leaves the
    // connection open for another request.
    if (claimedLength || !res.contentLength)
        socket->disconnectFromHost();
}
