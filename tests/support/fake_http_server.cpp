#include "fake_http_server.h"

#include <QTcpSocket>

FakeHttpServer::FakeHttpServer() {
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (auto *socket = server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        }
    });
}

QString FakeHttpServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
}

void FakeHttpServer::serve(QTcpSocket *socket) {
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
    if (buffer.size() - end - 4 < length) {
        socket->setProperty("buffer", buffer);
        return;
    }
    req.body = buffer.mid(end + 4, length);
    socket->setProperty("buffer", QByteArray());
    requests.append(req);

    const QByteArray path =
        req.path.left(req.path.indexOf('?') < 0 ? req.path.size() : req.path.indexOf('?'));
    const Response res = responses.value(path, Response{404, "Route not found", {}, true, false});
    if (res.stall)
        return;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(res.status) + " X\r\n";
    for (const auto &[name, value] : res.headers)
        out += name + ": " + value + "\r\n";
    if (res.contentLength)
        out += "Content-Length: " + QByteArray::number(res.body.size()) + "\r\n";
    else
        out += "Connection: close\r\n";
    out += "\r\n" + res.body;
    socket->write(out);
    if (!res.contentLength)
        socket->disconnectFromHost();
}
