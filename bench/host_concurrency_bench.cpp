// Many parallel downloads of one file from the host server, with "/ping" requests timed while they run.
// The clients run in a child process (this program again, with --client), so that the peak memory
// printed is the host server's own.
//
//   bench_host_concurrency [downloads, default 200] [size in MiB, default 20]

#include "host_bench_support.h"
#include "sharing/host_protocol.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace bench;
using Clock = std::chrono::steady_clock;

namespace {

// One download on its own connection, hashed as it arrives.
class Download : public QObject {
public:
    // The handlers are connected before connectToHost, so no signal can be missed. The request is
    // captured by value because it is sent later, from the event loop.
    Download(quint16 port, const QByteArray &request, std::function<void()> done) : done(std::move(done)) {
        connect(&socket, &QTcpSocket::connected, this, [this, request] { socket.write(request); });
        connect(&socket, &QTcpSocket::readyRead, this, [this] { read(); });
        connect(&socket, &QTcpSocket::disconnected, this, [this] { finish(); });
        // The server closing the connection is the normal end of an answer here, and the
        // disconnected signal handles it. Other errors, such as a refused connection, may come
        // without that signal, so they finish the download themselves.
        connect(&socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                finish();
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    // Checks the announced length as well as the received one, so a cut-off answer fails, and so
    // does one without a Content-Length header, where `declared` is still -1.
    bool ok(qint64 size, const QByteArray &sha1) const {
        return status == 200 && declared == size && received == size && digest == sha1;
    }
    qint64 received = 0;

private:
    void read() {
        QByteArray bytes = socket.readAll();
        // The header can arrive in several pieces. They are collected until the blank line shows
        // up, and nothing is counted or hashed before that.
        if (!headerDone) {
            header += bytes;
            const qsizetype end = header.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            headerDone = true;
            // In "HTTP/1.1 200 OK" the status code is the three characters from position 9.
            status = header.mid(9, 3).toInt();
            // Header names may come in any letter case, so the comparison uses a lower-case copy.
            // The name with its colon is 15 characters long.
            for (const QByteArray &line : header.left(end).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    declared = line.mid(15).trimmed().toLongLong();
            // The piece that completes the header may already hold the start of the body, which
            // begins four characters after `end`.
            bytes = header.mid(end + 4);
            header.clear();
        }
        received += bytes.size();
        hash.addData(bytes);
    }
    // Can be reached twice, by an error and by the disconnect that follows it. The flag lets only
    // the first call through, so client() counts each download down once.
    void finish() {
        if (finished)
            return;
        finished = true;
        // Takes what the socket still has buffered before the digest is made; without it the last
        // bytes could be missing from the hash.
        read();
        digest = hash.result();
        done();
    }

    QTcpSocket socket;
    QByteArray header;
    bool headerDone = false;
    bool finished = false;
    int status = 0;
    qint64 declared = -1;
    QCryptographicHash hash{QCryptographicHash::Sha1};
    QByteArray digest;
    std::function<void()> done;
};

// The child process's part. The arguments are, in order, port, request path, token, number of
// downloads, SHA-1 in hex and file size, and they must match the list main() passes.
int client(const QStringList &args) {
    const quint16 port = quint16(args[0].toUInt());
    const QByteArray request = "GET " + args[1].toUtf8() +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + args[2].toUtf8() +
                               "\r\nConnection: close\r\n\r\n";
    const int count = args[3].toInt();
    const QByteArray sha1 = QByteArray::fromHex(args[4].toLatin1());
    const qint64 size = args[5].toLongLong();

    std::atomic<bool> stop{false};
    // Neither this list nor the failure counter has a lock: only the ping thread touches them
    // until it has been joined.
    QList<double> latencies;
    int pingFailures = 0;
    std::thread pinger([&] {
        while (!stop) {
            const double ms = bench::ping(port);
            if (ms < 0)
                ++pingFailures;
            else
                latencies.append(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    QEventLoop loop;
    int left = count;
    std::vector<std::unique_ptr<Download>> downloads;
    // The clock starts before the first connection, so the time covers connecting as well as
    // transferring.
    const auto start = Clock::now();
    // Every download shares the counter `left`, and the one that brings it to 0 ends the event
    // loop. Failed downloads count too, so an error does not leave the loop waiting.
    for (int i = 0; i < count; ++i)
        downloads.push_back(std::make_unique<Download>(port, request, [&] {
            if (--left == 0)
                loop.quit();
        }));
    loop.exec();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The thread sees the flag after its current ping and pause. Joining it comes before the
    // latencies are read below.
    stop = true;
    pinger.join();

    int good = 0;
    qint64 total = 0;
    for (const auto &download : downloads) {
        good += download->ok(size, sha1) ? 1 : 0;
        total += download->received;
    }
    // One line of eight fields separated by spaces: exact downloads, total bytes, seconds,
    // answered pings, failed pings, then median, 99th percentile and maximum in milliseconds.
    // main() reads them by position, so both ends must change together.
    std::printf("%d %lld %f %lld %d %f %f %f\n", good, static_cast<long long>(total), seconds,
                static_cast<long long>(latencies.size()), pingFailures, percentile(latencies, 50),
                percentile(latencies, 99),
                latencies.isEmpty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false")); // no request log lines
    const QStringList args = app.arguments().mid(1);
    if (!args.isEmpty() && args[0] == QStringLiteral("--client"))
        return client(args.mid(1));

    const int count = !args.isEmpty() ? args[0].toInt() : 200;
    const qint64 sizeMiB = args.size() > 1 ? args[1].toLongLong() : 20;
    const qint64 size = sizeMiB * 1024 * 1024;

    QTemporaryDir data;
    const QString folder = data.filePath(QStringLiteral("share"));
    QDir().mkpath(folder);
    // The file must exist before the host is created, because the constructor below indexes the
    // folder.
    const QByteArray sha1 = writePatternFile(folder + QStringLiteral("/file.bin"), size);
    Host host(folder);
    // This is a high-water mark that never falls, so it includes the memory used for writing the
    // file and indexing.
    const qint64 idleRss = peakRssKiB();

    // This call keeps the event loop of this process running, which lets the server here answer
    // the child it is waiting for.
    const QList<QByteArray> fields =
        run(app.applicationFilePath(),
            {QStringLiteral("--client"), QString::number(host.server->port()),
             HostProtocol::path(protocol::RouteId::download, host.idOf(QStringLiteral("file.bin"))),
             host.token, QString::number(count), QString::fromLatin1(sha1.toHex()), QString::number(size)})
            .trimmed()
            .split(' ');
    if (fields.size() != 8) {
        say(QStringLiteral("the client failed"));
        return 1;
    }
    const qint64 peak = peakRssKiB();
    const double seconds = fields[2].toDouble();
    // The rate is the sum over all downloads: 200 files of 20 MiB in 4 seconds are 4000 MiB, or
    // 1000 MiB/s.
    say(QStringLiteral("%1 parallel downloads of %2 MiB: %3 byte-exact, %4 MiB in %5 s = %6 MiB/s")
            .arg(count)
            .arg(sizeMiB)
            .arg(QString::fromUtf8(fields[0]))
            .arg(fields[1].toLongLong() / (1024 * 1024))
            .arg(seconds, 0, 'f', 2)
            .arg(double(fields[1].toLongLong()) / (1024.0 * 1024.0) / seconds, 0, 'f', 0));
    say(QStringLiteral("/ping during the downloads: %1 answered, %2 failed, p50 %3 ms, p99 %4 ms, max %5 ms "
                       "(target p99 under 50 ms)")
            .arg(QString::fromUtf8(fields[3]), QString::fromUtf8(fields[4]))
            .arg(fields[5].toDouble(), 0, 'f', 2)
            .arg(fields[6].toDouble(), 0, 'f', 2)
            .arg(fields[7].toDouble(), 0, 'f', 2));
    say(QStringLiteral(
            "host server process peak memory: %1 MiB (%2 MiB before the downloads; target under 100 MB)")
            .arg(double(peak) / 1024.0, 0, 'f', 1)
            .arg(double(idleRss) / 1024.0, 0, 'f', 1));
    // Only a download that is not byte-exact makes the bench fail; the latency and memory targets
    // are just printed.
    return fields[0].toInt() == count ? 0 : 1;
}
