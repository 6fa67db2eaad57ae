// The event loop while the client reads the largest file list it accepts. A loopback server on its own
// thread answers "/proof" as the paired host and "/files" with a list of 200,000 entries just under the
// 64 MiB limit; while ClientService::listFiles reads and turns it into records, a 10 ms timer on the loop
// records how late it fires (what a key press or any other event would wait). The reference, measured in
// the same run, is the same answer read from the same server without being parsed; beside it, how long
// the same parse would hold the loop if it ran there.
//
//   bench_client_list [rounds]

#include "receiving/client_service.h"
#include "receiving/host_answers.h"
#include "sharing/host_protocol.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotask.h>

using namespace std::chrono_literals;

namespace {

const QString token = QStringLiteral("0123456789abcdef01234567");
const QString hostId = QStringLiteral("be7c4000");
constexpr int entryCount = 200000;

void say(const QString &line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

qint64 peakRssKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// A host's answer as hosts write it, every entry padded to the same length so that the list fills the
// limit with the most entries the client takes.
QByteArray fileListAnswer() {
    const qsizetype room = (ClientService::maxFileListBytes - 64) / entryCount - 1; // one comma each
    QByteArray out = "{\"files\":[";
    out.reserve(ClientService::maxFileListBytes);
    for (int i = 0; i < entryCount; ++i) {
        SharedFile file;
        file.name = QStringLiteral("IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
        file.id = SharedFile::idForPath(QStringLiteral("/srv/") + file.name);
        file.size = 1000000 + i;
        file.modified = Instant::fromMillis(1'700'000'000'000 + qint64(i) * 7919);
        file.path = QStringLiteral("Share/") + file.name;
        const qsizetype pad = room - file.toClientJson().size();
        file.path = QStringLiteral("Share/") + QString(pad, QLatin1Char('x')) + QLatin1Char('/') + file.name;
        file.path.remove(6 + pad - 1, 1); // the separator took one byte of the padding
        if (i)
            out += ',';
        file.appendClientJson(out);
    }
    out += "]}";
    return out;
}

// Answers one request per connection, blocking, on its own thread, so that serving costs the measured
// loop nothing.
class AnswerServer : public QThread {
public:
    explicit AnswerServer(QByteArray list) : body(std::move(list)) {}
    quint16 port = 0;
    QSemaphore ready;

protected:
    void run() override {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost);
        port = server.serverPort();
        ready.release();
        while (!isInterruptionRequested()) {
            if (!server.waitForNewConnection(100))
                continue;
            std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
            serve(*socket);
        }
    }

private:
    void serve(QTcpSocket &socket) {
        QByteArray request;
        qsizetype headEnd = -1;
        while ((headEnd = request.indexOf("\r\n\r\n")) < 0) {
            if (!socket.waitForReadyRead(5000))
                return;
            request += socket.readAll();
        }
        qint64 length = 0;
        for (const QByteArray &line : request.left(headEnd).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        while (request.size() < headEnd + 4 + length && socket.waitForReadyRead(5000))
            request += socket.readAll();
        const QByteArray target = request.left(request.indexOf('\n')).split(' ').value(1);
        QByteArray answer;
        if (target == HostProtocol::path(protocol::RouteId::proof).toLatin1()) {
            const QJsonObject asked = QJsonDocument::fromJson(request.mid(headEnd + 4)).object();
            const QString nonce = asked.value(QStringLiteral("nonce")).toString();
            answer = "{\"mac\":\"" + HostProtocol::proofMac(token, nonce, hostId).toLatin1() + "\"}";
        } else {
            answer = body;
        }
        socket.write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
            QByteArray::number(answer.size()) + "\r\n\r\n");
        socket.write(answer);
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
        }
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(5000);
    }
    QByteArray body;
};

// How late a 10 ms timer on the loop fires, at worst, while it runs.
class StallMeter {
public:
    StallMeter() {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            worst = std::max(worst, double(last.nsecsElapsed()) / 1e6 - 10.0);
            last.restart();
        });
    }
    void start() {
        worst = 0;
        last.start();
        timer.start();
    }
    double stop() {
        // The last stretch counts too: it may have ended with the stall itself.
        worst = std::max(worst, double(last.nsecsElapsed()) / 1e6 - 10.0);
        timer.stop();
        return worst;
    }

private:
    QTimer timer;
    QElapsedTimer last;
    double worst = 0;
};

struct Round {
    double stall = 0;
    double took = 0;
    qsizetype count = 0;
};

QCoro::Task<Round> readRaw(QNetworkAccessManager &network, QString url) {
    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    meter.start();
    QNetworkRequest request{QUrl(url)};
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    // Read as the client reads, in the same pieces.
    reply->setReadBufferSize(1 << 20);
    qsizetype bytes = 0;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, [&] { bytes += reply->readAll().size(); });
    co_await reply.get();
    bytes += reply->readAll().size();
    Round round;
    round.stall = meter.stop();
    round.took = double(clock.nsecsElapsed()) / 1e6;
    round.count = bytes;
    co_return round;
}

QCoro::Task<Round> listOnce(ClientService &client, QString base) {
    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    meter.start();
    const QList<SharedFile> files = co_await client.listFiles(base, token, 60s);
    Round round;
    round.stall = meter.stop();
    round.took = double(clock.nsecsElapsed()) / 1e6;
    round.count = files.size();
    co_return round;
}

double worstOf(const QList<Round> &rounds) {
    double worst = 0;
    for (const Round &round : rounds)
        worst = std::max(worst, round.stall);
    return worst;
}

QString stalls(const QList<Round> &rounds) {
    QStringList each;
    for (const Round &round : rounds)
        each << QString::number(round.stall, 'f', 1);
    return each.join(QStringLiteral(", "));
}

double medianTook(QList<Round> rounds) {
    std::sort(rounds.begin(), rounds.end(), [](const Round &a, const Round &b) { return a.took < b.took; });
    return rounds.at(rounds.size() / 2).took;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const QByteArray answer = fileListAnswer();
    say(QStringLiteral("/files answer: %1 MiB (limit %2), %3 entries")
            .arg(double(answer.size()) / double(1 << 20), 0, 'f', 2)
            .arg(HostAnswers::limitText(ClientService::maxFileListBytes))
            .arg(entryCount));

    AnswerServer server(answer);
    server.start();
    server.ready.acquire();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port);

    ClientService client;
    QNetworkAccessManager network;
    QCoro::waitFor(client.proveHost(base, token, hostId));

    QList<Round> raw, listed;
    for (int i = 0; i < rounds; ++i) {
        raw.append(QCoro::waitFor(readRaw(network, base + QStringLiteral("/raw"))));
        listed.append(QCoro::waitFor(listOnce(client, base)));
        if (raw.last().count != answer.size() || listed.last().count != entryCount) {
            say(QStringLiteral("wrong answer: %1 bytes, %2 files")
                    .arg(raw.last().count)
                    .arg(listed.last().count));
            return 1;
        }
    }
    QElapsedTimer onLoop;
    onLoop.start();
    const qsizetype parsed = HostAnswers::fileList(answer).size();
    const double parseOnLoop = double(onLoop.nsecsElapsed()) / 1e6;

    say(QStringLiteral("%1 rounds; a stall is the longest a 10 ms timer on the loop fired late").arg(rounds));
    say(QStringLiteral("reference, the answer read without parsing: longest stall %1 ms (rounds: %2), median "
                       "%3 ms in all")
            .arg(worstOf(raw), 0, 'f', 1)
            .arg(stalls(raw))
            .arg(medianTook(raw), 0, 'f', 0));
    say(QStringLiteral("listFiles, read and parsed into %1 records: longest stall %2 ms (rounds: %3), median "
                       "%4 ms in all")
            .arg(entryCount)
            .arg(worstOf(listed), 0, 'f', 1)
            .arg(stalls(listed))
            .arg(medianTook(listed), 0, 'f', 0));
    say(QStringLiteral("the same parse on the loop would hold it for %1 ms (%2 records)")
            .arg(parseOnLoop, 0, 'f', 0)
            .arg(parsed));
    say(QStringLiteral("longest stall, listFiles against the reference: %1 ms more; goal: below 100 ms")
            .arg(worstOf(listed) - worstOf(raw), 0, 'f', 1));
    say(QStringLiteral("peak resident memory: %1 MiB").arg(double(peakRssKiB()) / 1024.0, 0, 'f', 0));

    server.requestInterruption();
    server.wait();
    client.dispose();
    return worstOf(listed) < 100.0 ? 0 : 1;
}
