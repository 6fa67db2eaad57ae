#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QTcpServer>

// A tiny HTTP/1.1 server on loopback answering canned responses by path, for client tests that need
// answers a real host never gives (502, no content length, stalls).
class FakeHttpServer : public QObject {
    Q_OBJECT
public:
    struct Response {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool contentLength = true; // false: the body ends when the connection closes
        bool stall = false;        // never answer
    };
    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
    };

    FakeHttpServer();
    QString baseUrl() const;
    void on(const QByteArray &path, Response response) { responses.insert(path, std::move(response)); }
    QList<Request> requests;

private:
    void serve(QTcpSocket *socket);
    QTcpServer server;
    QHash<QByteArray, Response> responses;
};
