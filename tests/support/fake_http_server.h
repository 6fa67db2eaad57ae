#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <functional>
#include <optional>

// A tiny HTTP/1.1 server answering canned responses by path, for client tests that need answers a real
// host never gives (502, no content length, stalls), a device that claims another's name, or a stand-in
// relay that passes "/h/<id>/..." on to some host. A connection that opens with a TLS handshake is
// answered over TLS, with a self-signed certificate of the server's own (`certificatePem`), as a host
// on the LAN is spoken to.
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
    using Handler = std::function<Response(const Request &)>;

    explicit FakeHttpServer(const QHostAddress &address = QHostAddress::LocalHost);
    QString baseUrl() const; // in clear
    QByteArray certificatePem() const;
    quint16 port() const { return server.serverPort(); }
    void on(const QByteArray &path, Response response) { responses.insert(path, std::move(response)); }
    void handle(const QByteArray &path, Handler handler) { handlers.insert(path, std::move(handler)); }
    // After the answer's body, sends `repeat` again and again until the client goes away: an endless
    // answer, without a Content-Length.
    void repeatBody(const QByteArray &path, QByteArray repeat) { repeats.insert(path, std::move(repeat)); }
    // Announces `length` as the Content-Length of the answer, whatever its body, and closes after it.
    void claimLength(const QByteArray &path, qint64 length) { claimedLengths.insert(path, length); }
    // Answers "/proof" as a host that issued `token` and has the id `hostId` would.
    void answerProofs(const QString &token, const QString &hostId);
    // Passes every request whose path starts with `prefix` on to `target` + the rest of the path, as the
    // relay does for "/h/<id>".
    void forward(const QByteArray &prefix, const QString &target);
    // The values of every "authorization" header received, in order.
    QByteArrayList authorizations() const;
    QList<Request> requests;

private:
    void serve(QTcpSocket *socket);
    void write(QTcpSocket *socket, const Response &res, const QByteArray &repeat = {},
               std::optional<qint64> claimedLength = {});
    class Listener : public QTcpServer {
    public:
        std::function<void(qintptr)> arrived;

    protected:
        void incomingConnection(qintptr descriptor) override { arrived(descriptor); }
    };
    void accept(qintptr descriptor);
    Listener server;
    QHash<QByteArray, Response> responses;
    QHash<QByteArray, Handler> handlers;
    QHash<QByteArray, QByteArray> repeats;
    QHash<QByteArray, qint64> claimedLengths;
    QByteArray forwardPrefix;
    QString forwardTarget;
    QNetworkAccessManager network;
};
