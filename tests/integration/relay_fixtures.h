#pragma once

// The pieces the relay's integration tests share: the real relay program on a free loopback port, a host
// played with a plain WebSocket, and a stand-in for the host's HTTP server.

#include "../support/wire_paths.h"
#include "protocol/routes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>
#include <QtEndian>
#include <csignal>
#include <functional>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

inline const QString hostId = QStringLiteral("1a2b3c4d");
inline const QString keyA = QString(64, QLatin1Char('a'));
inline const QString keyB = QString(64, QLatin1Char('b'));

inline qint64 ridOf(const QJsonObject &message) {
    return message.value(QLatin1String("rid")).toInteger();
}

// The real relay program on a free loopback port.
class RelayProcess {
public:
    explicit RelayProcess(QStringList extraArgs = {}, QString dataFile = {}) : args(std::move(extraArgs)) {
        data = dataFile.isEmpty() ? dir.filePath(QStringLiteral("bindings.sqlite")) : dataFile;
    }
    ~RelayProcess() { stop(); }

    bool start() {
        process.setProgram(QStringLiteral(SENDWICK_RELAY_BINARY));
        process.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                                         QStringLiteral("--data"), data, QStringLiteral("--threads"),
                                         QStringLiteral("2")} +
                             args);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start();
        if (!process.waitForStarted(10000))
            return false;
        static const QRegularExpression listening(QStringLiteral("listening on [^:]+:(\\d+)"));
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            process.waitForReadyRead(200);
            out += process.readAllStandardOutput();
            if (const auto match = listening.match(QString::fromUtf8(out)); match.hasMatch()) {
                port = match.captured(1).toInt();
                return true;
            }
            if (process.state() != QProcess::Running)
                return false;
        }
        return false;
    }

    void stop() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
        errors += process.readAllStandardError();
    }

    // Runs the relay to its end when it refuses to start; its exit code, -1 while it runs.
    int exitCode() {
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(10000))
            return -1;
        errors += process.readAllStandardError();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    void signal(int number) { ::kill(pid_t(process.processId()), number); }
    bool running() const { return process.state() == QProcess::Running; }
    qint64 pid() const { return process.processId(); }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    // The relay's open descriptors: its listener, tunnels, clients' connections and a few of its own.
    int openDescriptors() const {
        return int(QDir(QStringLiteral("/proc/%1/fd").arg(process.processId()))
                       .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                       .size());
    }
    QString dataFile() const { return data; }
    QByteArray log() {
        errors += process.readAllStandardError();
        return errors;
    }

    int port = 0;

private:
    QTemporaryDir dir;
    QStringList args;
    QString data;
    QProcess process;
    QByteArray errors;
};

// A host at the far end of the tunnel, played with a plain WebSocket.
// Under the tunnel extension it offers the subprotocol, keeps the body frames it receives and sends
// answer bodies as frames within the window the relay grants.
class FakeHost : public QObject {
public:
    QWebSocket socket;
    QList<QJsonObject> received;
    std::function<void(const QJsonObject &)> onRequest;
    bool offerExtension = false;
    QList<QByteArray> frames;          // binary frames as received
    QHash<qint64, QByteArray> uploads; // request body data per rid
    QHash<qint64, qint64> windows;     // answer bytes this host may still send
    QHash<qint64, QByteArray> unsent;  // answer bytes waiting for window
    QSet<qint64> ending;               // "end" goes once `unsent` is empty

    FakeHost() {
        connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            received.append(message);
            const QString t = message.value(QLatin1String("t")).toString();
            if (t == QLatin1String("req"))
                windows[ridOf(message)] = message.value(QLatin1String("win")).toInteger();
            if (t == QLatin1String("win")) {
                windows[ridOf(message)] += message.value(QLatin1String("n")).toInteger();
                pump(ridOf(message));
            }
            if (t == QLatin1String("req") && onRequest)
                onRequest(message);
        });
        connect(&socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &frame) {
            frames.append(frame);
            if (frame.size() >= 9 && frame[0] == testWire::dataFrameKind)
                uploads[qFromBigEndian<qint64>(frame.constData() + 1)] += frame.mid(9);
        });
    }

    // True when the relay accepted the tunnel.
    bool open(const RelayProcess &relay, const QString &id, const QString &key, const QString &secret = {},
              const QByteArray &forwardedFor = {}) {
        QNetworkRequest request(
            QUrl(QStringLiteral("ws://127.0.0.1:%1%2?id=%3")
                     .arg(relay.port)
                     .arg(QString::fromStdString(std::string(protocol::relay::tunnelPath)))
                     .arg(id)));
        request.setRawHeader(testWire::hostKeyHeader(), key.toUtf8());
        if (!secret.isEmpty())
            request.setRawHeader(testWire::secretHeader(), secret.toUtf8());
        if (!forwardedFor.isEmpty())
            request.setRawHeader("X-Forwarded-For", forwardedFor);
        QSignalSpy connected(&socket, &QWebSocket::connected);
        QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
        QWebSocketHandshakeOptions options;
        if (offerExtension)
            options.setSubprotocols({testWire::text(protocol::tunnel::tunnelProtocol)});
        socket.open(request, options);
        QElapsedTimer clock;
        clock.start();
        while (connected.isEmpty() && disconnected.isEmpty() && clock.elapsed() < 10000)
            QTest::qWait(10);
        return !connected.isEmpty() && socket.state() == QAbstractSocket::ConnectedState;
    }

    void send(const QJsonObject &message) {
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    void head(qint64 rid, int status, const QJsonObject &headers) {
        send({{"t", "head"}, {"rid", rid}, {"status", status}, {"headers", headers}});
    }
    void chunk(qint64 rid, const QByteArray &bytes) {
        send({{"t", "chunk"}, {"rid", rid}, {"b64", QString::fromLatin1(bytes.toBase64())}});
    }
    void end(qint64 rid) { send({{"t", "end"}, {"rid", rid}}); }
    void frame(char kind, qint64 rid, const QByteArray &data) {
        QByteArray bytes(9, '\0');
        bytes[0] = kind;
        qToBigEndian<qint64>(rid, bytes.data() + 1);
        socket.sendBinaryMessage(bytes + data);
    }
    // Sends an answer body as data frames, as far as the window allows, then "end".
    void stream(qint64 rid, const QByteArray &body) {
        unsent[rid] += body;
        ending.insert(rid);
        pump(rid);
    }
    void pump(qint64 rid) {
        QByteArray &rest = unsent[rid];
        while (!rest.isEmpty() && windows.value(rid) > 0) {
            const qint64 n = std::min<qint64>({65536, windows.value(rid), rest.size()});
            frame(testWire::dataFrameKind, rid, rest.left(n));
            rest.remove(0, n);
            windows[rid] -= n;
        }
        if (rest.isEmpty() && ending.remove(rid))
            end(rid);
    }

    QList<QJsonObject> requests() const { return ofKind(QStringLiteral("req")); }
    QList<QJsonObject> ofKind(const QString &kind) const {
        QList<QJsonObject> out;
        for (const QJsonObject &m : received)
            if (m.value(QLatin1String("t")).toString() == kind)
                out.append(m);
        return out;
    }
};

// `size` bytes of the test pattern, starting at `offset` in it.
inline QByteArray pattern(qint64 size, qint64 offset = 0) {
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char(((offset + i) * 7 + (offset + i) / 4096) % 256);
    return out;
}

// Answers every request with a small JSON body.
inline void answerOk(FakeHost &host) {
    host.onRequest = [&host](const QJsonObject &req) {
        const QByteArray body = R"({"ok":true})";
        host.head(ridOf(req), 200,
                  {{"content-type", "application/json"}, {"content-length", QString::number(body.size())}});
        if (host.offerExtension)
            host.frame(testWire::dataFrameKind, ridOf(req), body);
        else
            host.chunk(ridOf(req), body);
        host.end(ridOf(req));
    };
}

// Makes `dir` refuse changes, also to the superuser (a read-only bind mount in a private mount namespace
// when running as root); false when that can't be done here.
inline bool makeReadOnly(const QString &dir) {
    const QByteArray path = QFile::encodeName(dir);
    if (geteuid() != 0)
        return chmod(path.constData(), 0555) == 0;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    return mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

inline void makeWritable(const QString &dir) {
    const QByteArray path = QFile::encodeName(dir);
    if (geteuid() != 0)
        chmod(path.constData(), 0755);
    else
        umount2(path.constData(), MNT_DETACH);
}
