// Download throughput and memory of the receiving side, directly from the host server and through the
// relay, against curl fetching the same file in the same run.
//
//   bench_transfer direct [MiB]   client download vs curl from the host server (default 2048 MiB)
//   bench_transfer relay [MiB]    direct vs relayed vs nginx-proxied download (default 1024 MiB):
//                                 throughput, relay CPU per GiB against nginx, host CPU per GiB relayed
//                                 against direct, relay and host peak memory with a fast and a slow reader
//   bench_transfer resume [MiB]   a download cut at 90 % and resumed (default 1024 MiB): bytes the host
//                                 sent after the break, and the time to completion against a fresh
//                                 download of the last 10 % by curl, in the same run
//   bench_transfer clients [MiB]  curl -C -, wget -c and aria2c -x8 each fetch a file cut short by
//                                 their own first attempt, with their own range logic (default 200 MiB)
//   bench_transfer host <file>    (internal) a host process serving one file, optionally tunnelled
#include "index/file_index.h"
#include "models/monitored_folder.h"
#include "protocol/tunnel_wire.h"
#include "receiving/client_service.h"
#include "settings/settings_service.h"
#include "sharing/host_protocol.h"
#include "sharing/host_server.h"
#include "tunnel/relay_client.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <qcoro/qcorotask.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Lets synchronous code wait for a coroutine by spinning a nested event loop, so sockets and
// timers keep working meanwhile. The result is kept in an optional because T need not be
// default-constructible, and an engaged optional also marks completion.
template <typename T> T run(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<T> result;
    // The driver takes everything as parameters and captures nothing: a coroutine frame holds its
    // parameters, whereas captures would live in the lambda object. The two references point at
    // locals of this function, which stays on the stack until the driver has finished.
    auto driver = [](QCoro::Task<T> t, std::optional<T> &out, QEventLoop &l) -> QCoro::Task<void> {
        out.emplace(co_await std::move(t));
        l.quit();
    };
    driver(std::move(task), result, loop);
    // A task that never suspends has already filled the result here. Its quit() came before exec()
    // and had no effect, so entering the loop then would wait forever.
    if (!result)
        loop.exec();
    return std::move(*result);
}

// The same wait for tasks without a value; the flag takes the place of the optional as the sign
// that the task ended before the loop was entered.
void run(QCoro::Task<void> task) {
    QEventLoop loop;
    bool done = false;
    auto driver = [](QCoro::Task<void> t, bool &d, QEventLoop &l) -> QCoro::Task<void> {
        co_await std::move(t);
        d = true;
        l.quit();
    };
    driver(std::move(task), done, loop);
    if (!done)
        loop.exec();
}

// Reads the kernel's high-water mark of resident memory. For a line "VmHWM:   51200 kB", mid(6)
// drops the label, trimming leaves "51200 kB", and the first field gives 51200. Returns -1 when
// the process is gone or has no such line.
long peakKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// On Linux ru_maxrss is already in KiB. It covers the whole life of this process, so in directMode
// it includes creating the payload as well as downloading it.
long selfPeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Returns the rest of the first line that starts with the prefix. Lines before it are thrown away,
// so callers must ask for lines in the order the child prints them. If none turns up in time,
// qFatal ends the benchmark.
QString readLine(QProcess &process, const QString &prefix, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    QByteArray seen;
    while (timer.elapsed() < timeoutMs) {
        if (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (line.startsWith(prefix))
                return line.mid(prefix.size()).trimmed();
            // Lines that arrived together are used up before waiting again, since waitForReadyRead
            // reports only new data.
            continue;
        }
        // Waiting in short slices lets the loop check the overall deadline about five times a
        // second.
        process.waitForReadyRead(200);
    }
    qFatal("no line starting with %s", qPrintable(prefix));
}

// The TLS 1.3 suite curl is told to use: the one the client negotiates with the host (see startHost), so
// that the host encrypts the same way for both.
QString curlSuite = QStringLiteral("TLS_AES_128_GCM_SHA256");

double curlSeconds(const QString &url, const QString &token, const QString &out,
                   const QStringList &extra = {}) {
    QProcess curl;
    // The host's certificate is self-signed.
    QStringList args{QStringLiteral("-sS"),
                     QStringLiteral("-k"),
                     QStringLiteral("--tls13-ciphers"),
                     curlSuite,
                     QStringLiteral("-o"),
                     out,
                     QStringLiteral("-H"),
                     QStringLiteral("Authorization: Bearer ") + token};
    args << extra << url;
    QElapsedTimer timer;
    timer.start();
    curl.start(QStringLiteral("curl"), args);
    curl.waitForFinished(-1);
    return timer.elapsed() / 1000.0;
}

// A child host process together with what it reported on its READY line. QProcess cannot be
// copied, so this is passed by reference.
struct Host {
    QProcess process;
    int port = 0;
    QString token, fileId, deviceId;
};

// The suite the client's TLS settings (the library's defaults, as its requests have them) get from the
// host: the host takes the client's order, which need not be the one a curl default would offer.
QString clientSuite(int port) {
    QSslSocket probe;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    probe.setSslConfiguration(tls);
    probe.connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(port));
    if (!probe.waitForEncrypted(5000))
        qFatal("no TLS session with the host: %s", qPrintable(probe.errorString()));
    return probe.sessionCipher().name();
}

void startHost(Host &host, const QString &file, const QString &relayUrl = QString()) {
    QStringList args{QStringLiteral("host"), file};
    if (!relayUrl.isEmpty())
        args << relayUrl;
    host.process.setStandardErrorFile(QProcess::nullDevice());
    host.process.setReadChannel(QProcess::StandardOutput);
    host.process.start(QCoreApplication::applicationFilePath(), args);
    const QStringList fields = readLine(host.process, QStringLiteral("READY")).split(QLatin1Char(' '));
    host.port = fields.value(0).toInt();
    host.token = fields.value(1);
    host.fileId = fields.value(2);
    host.deviceId = fields.value(3);
    curlSuite = clientSuite(host.port);
    if (!relayUrl.isEmpty())
        readLine(host.process, QStringLiteral("TUNNEL"));
}

// Closing the pipe makes the child's read on standard input return 0, which ends its event loop
// and lets it shut down in order. It is killed only if that takes more than 5 seconds.
void stopHost(Host &host) {
    host.process.closeWriteChannel();
    if (!host.process.waitForFinished(5000))
        host.process.kill();
}

// The payload gets a subfolder to itself because hostMode indexes the file's whole folder and
// offers the first entry. Downloads and the relay database go to the parent folder and so stay out
// of the index.
QString makeFile(const QTemporaryDir &dir, qint64 mib) {
    const QString path = dir.filePath(QStringLiteral("share/payload.bin"));
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, '\0');
    // The cast keeps the low byte: for i = 200, 26200 ^ 1 = 26201, stored as 89. The product alone
    // would repeat every 256 bytes; mixing in i >> 7 stretches the period to 32768.
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 131) ^ (i >> 7));
    for (qint64 i = 0; i < mib; ++i)
        f.write(block);
    f.close();
    return path;
}

// Times one download by the application's own client. The file description is filled in by hand
// from the READY data, so no listing is requested first. The base address decides the route:
// direct, relay or nginx.
double clientSeconds(ClientService &client, const QString &base, const Host &host, qint64 size,
                     const QString &out) {
    SharedFile file;
    file.id = host.fileId;
    file.name = QStringLiteral("payload.bin");
    file.size = size;
    run(client.proveHost(base, host.token, host.deviceId)); // once per address, outside the timing
    QElapsedTimer timer;
    timer.start();
    run(client.download(base, host.token, file, out, [](double) {}));
    return timer.elapsed() / 1000.0;
}

int hostMode(const QString &file, const QString &relayUrl) {
    QTemporaryDir config;
    auto settings = run(SettingsService::create({config.path(), SecretStore::Backend::file}));
    FileIndex index;
    const QString folder = QFileInfo(file).absolutePath();
    run(index.setFolders({MonitoredFolder{folder, QFileInfo(folder).fileName(), {}}}));
    HostServer server(&index, settings.get());
    server.setPreferredPort(0);
    server.setClearLoopback(true); // nginx's proxy_pass reaches the host in clear
    run(server.start());
    const QString token = run(settings->issueToken(QStringLiteral("bench0001"), QStringLiteral("Bench")));
    std::printf("READY %d %s %s %s\n", server.port(), qPrintable(token),
                qPrintable(index.files().value(0).id), qPrintable(settings->deviceId()));
    std::fflush(stdout);
    std::unique_ptr<RelayClient> relay;
    if (!relayUrl.isEmpty()) {
        relay = std::make_unique<RelayClient>(
            settings->deviceId(), settings->hostKey(),
            [&server](HostRequest request) { return server.respondRelayed(std::move(request)); });
        QObject::connect(relay.get(), &RelayClient::statusChanged, [&] {
            if (relay->status() == RelayStatus::connected) {
                std::printf("TUNNEL up\nPROTOCOL %s\n",
                            relay->extended() ? "binary extension" : "plain JSON");
                std::fflush(stdout);
            }
        });
        run(relay->start(relayUrl, QString()));
    }
    // Serve until the parent closes our input.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            QCoreApplication::quit();
    });
    const int code = QCoreApplication::exec();
    if (relay)
        relay->dispose();
    run(server.stop());
    return code;
}

// User plus system CPU seconds a process has used so far.
double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(sysconf(_SC_CLK_TCK));
    // The split starts at the process state, the third field of the stat line, so indexes 11 and
    // 12 are fields 14 and 15, user and system time. With 100 ticks per second, 250 + 50 ticks
    // make 3 seconds.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
}

// A TCP forwarder on loopback that counts what the host sends through it: the bytes on the wire (TLS
// records and the answer's head included), since the host's own process counters miss socket sends. Each
// accepted connection gets two threads, one per way; the host's way is counted.
class CountingForwarder {
public:
    explicit CountingForwarder(int hostPort) : hostPort(hostPort) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            qFatal("no forwarder: %s", std::strerror(errno));
        port = ntohs(address.sin_port);
        acceptor = std::thread([this] { acceptAll(); });
    }
    ~CountingForwarder() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        acceptor.join();
        for (std::thread &t : pumps)
            t.join();
    }
    int port = 0;
    std::atomic<qint64> fromHost{0};

private:
    void acceptAll() {
        for (;;) {
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer < 0)
                return;
            const int host = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(quint16(hostPort));
            if (::connect(host, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                ::close(peer);
                ::close(host);
                continue;
            }
            // Each way ends with a shutdown of the other end's sending; the host's way closes both.
            pumps.emplace_back([peer, host] { pump(peer, host, nullptr); });
            pumps.emplace_back([this, peer, host] {
                pump(host, peer, &fromHost);
                ::close(peer);
                ::close(host);
            });
        }
    }
    static void pump(int from, int to, std::atomic<qint64> *counted) {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            if (counted)
                *counted += got;
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t n = ::send(to, buffer.data() + sent, size_t(got - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent += n;
            }
        }
        ::shutdown(to, SHUT_WR);
    }
    int hostPort;
    int listener = -1;
    std::thread acceptor;
    std::vector<std::thread> pumps;
};

// The client's own download path, the one the transfers use: into a part, resumable.
double partSeconds(ClientService &client, const QString &base, const Host &host, qint64 size,
                   const QString &part, const QByteArray &tag = {}, QByteArray *answeredTag = nullptr) {
    SharedFile file;
    file.id = host.fileId;
    file.name = QStringLiteral("payload.bin");
    file.size = size;
    run(client.proveHost(base, host.token, host.deviceId)); // once per address, outside the timing
    ClientService::PartCallbacks callbacks;
    callbacks.onStarted = [answeredTag](const QByteArray &t) {
        if (answeredTag)
            *answeredTag = t;
    };
    QElapsedTimer timer;
    timer.start();
    run(client.downloadPart(base, host.token, file, part, tag, callbacks));
    return timer.elapsed() / 1000.0;
}

// User plus system CPU seconds of the children that have ended (the curl runs; the host still runs).
double endedChildrenSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One figure per run for each side, the two sides taking turns so that a slow spell of the machine
// falls on both; best and median printed, since a single run swings with whatever else runs.
int directMode(qint64 mib) {
    constexpr int rounds = 5;
    QTemporaryDir dir;
    const QString file = makeFile(dir, mib);
    const qint64 size = QFileInfo(file).size();
    Host host;
    startHost(host, file);
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(host.port);
    const QString url = base + HostProtocol::path(protocol::RouteId::download, host.fileId);
    ClientService client;
    const QString out = dir.filePath(QStringLiteral("out.bin"));
    curlSeconds(url, host.token, out); // page cache warm-up
    QFile::remove(out);
    const double gib = size / 1073741824.0;
    QList<double> curlTimes, clientTimes, curlCpu, clientCpu, curlOwn, clientOwn;
    for (int round = 0; round < rounds; ++round) {
        double cpu = cpuSeconds(host.process.processId());
        double own = endedChildrenSeconds();
        curlTimes << curlSeconds(url, host.token, out);
        curlCpu << (cpuSeconds(host.process.processId()) - cpu) / gib;
        curlOwn << (endedChildrenSeconds() - own) / gib;
        QFile::remove(out);
        QFile(out).open(QIODevice::WriteOnly);
        cpu = cpuSeconds(host.process.processId());
        own = cpuSeconds(QCoreApplication::applicationPid());
        clientTimes << partSeconds(client, base, host, size, out);
        clientCpu << (cpuSeconds(host.process.processId()) - cpu) / gib;
        clientOwn << (cpuSeconds(QCoreApplication::applicationPid()) - own) / gib;
        QFile::remove(out);
    }
    const double mb = size / 1048576.0;
    const double bestCurl = *std::min_element(curlTimes.begin(), curlTimes.end());
    const double bestClient = *std::min_element(clientTimes.begin(), clientTimes.end());
    std::printf("file: %.0f MiB, %d runs each, taking turns; TLS suite %s for both\n", mb, rounds,
                qPrintable(curlSuite));
    std::printf("curl:   best %8.1f MiB/s, median %8.1f MiB/s, host CPU median %.2f s/GiB (lowest %.2f)\n",
                mb / bestCurl, mb / median(curlTimes), median(curlCpu),
                *std::min_element(curlCpu.begin(), curlCpu.end()));
    std::printf("client: best %8.1f MiB/s, median %8.1f MiB/s, host CPU median %.2f s/GiB (lowest %.2f)\n",
                mb / bestClient, mb / median(clientTimes), median(clientCpu),
                *std::min_element(clientCpu.begin(), clientCpu.end()));
    std::printf("client / curl: best %.0f %%, median %.0f %% (target >= 90 %%)\n",
                100.0 * bestCurl / bestClient, 100.0 * median(curlTimes) / median(clientTimes));
    std::printf("host CPU, client / curl: %.2fx (target <= 1.5x)\n", median(clientCpu) / median(curlCpu));
    // The receiver's own cost, which bounds its throughput when the host is not the slower side.
    std::printf("receiver's own CPU median: client %.2f s/GiB, curl %.2f s/GiB\n", median(clientOwn),
                median(curlOwn));
    std::printf("client peak memory: %.1f MiB (target < 100 MiB)\n", selfPeakKiB() / 1024.0);
    stopHost(host);
    return 0;
}

// A download cut at 90 % (the client stops reading and drops the connection) and resumed, against curl
// fetching the same last 10 % afresh.
int resumeMode(qint64 mib) {
    QTemporaryDir dir;
    const QString file = makeFile(dir, mib);
    const qint64 size = QFileInfo(file).size();
    Host host;
    startHost(host, file);
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(host.port);
    const QString url = base + HostProtocol::path(protocol::RouteId::download, host.fileId);
    const QString part = dir.filePath(QStringLiteral("payload.bin.part"));
    curlSeconds(url, host.token, part); // page cache warm-up
    QFile::resize(part, 0);
    ClientService client;
    SharedFile listed;
    listed.id = host.fileId;
    listed.name = QStringLiteral("payload.bin");
    listed.size = size;
    run(client.proveHost(base, host.token, host.deviceId));
    const qint64 cut = size / 10 * 9;
    QByteArray tag;
    auto *stopper = new QObject;
    ClientService::PartCallbacks callbacks;
    callbacks.onStarted = [&tag](const QByteArray &t) { tag = t; };
    callbacks.onReceived = [&](qint64 received) {
        if (received >= cut && stopper) {
            delete stopper;
            stopper = nullptr;
        }
    };
    {
        QEventLoop loop;
        bool done = false;
        [](ClientService &c, QString b, QString t, SharedFile f, QString p, ClientService::PartCallbacks cb,
           QPointer<QObject> stop, bool &d, QEventLoop &l) -> QCoro::Task<void> {
            try {
                co_await c.downloadPart(b, t, f, p, QByteArray(), cb, stop);
            } catch (const std::exception &) {
                // the cut
            }
            d = true;
            l.quit();
        }(client, base, host.token, listed, part, callbacks, stopper, done, loop);
        if (!done)
            loop.exec();
    }
    delete stopper;
    const qint64 held = QFileInfo(part).size();
    // Both the resume and curl's tail go through the same forwarder, so their times compare.
    CountingForwarder forwarder(host.port);
    const QString counted = QStringLiteral("https://127.0.0.1:%1").arg(forwarder.port);
    const double resumed = partSeconds(client, counted, host, size, part, tag);
    const qint64 after = forwarder.fromHost.load();
    const bool whole = QFileInfo(part).size() == size;
    const QString tail = dir.filePath(QStringLiteral("tail.bin"));
    const double fresh = curlSeconds(counted + HostProtocol::path(protocol::RouteId::download, host.fileId),
                                     host.token, tail, {QStringLiteral("-r"), QString::number(held) + "-"});
    std::printf("file: %.0f MiB, cut at %.1f %% (%lld bytes held)\n", size / 1048576.0, 100.0 * held / size,
                static_cast<long long>(held));
    std::printf("host sent after the break (on the wire: the token proof, the answer's head and TLS "
                "included): %lld bytes for %lld left (%+lld)\n",
                static_cast<long long>(after), static_cast<long long>(size - held),
                static_cast<long long>(after - (size - held)));
    std::printf("resume to completion: %.3f s; curl fetching the same tail afresh: %.3f s (%.0f %%)\n",
                resumed, fresh, 100.0 * fresh / resumed);
    std::printf("resumed file whole: %s\n", whole ? "yes" : "NO");
    stopHost(host);
    return whole ? 0 : 1;
}

// Independent clients resume with their own range logic: each gets the first half by itself (a range
// request of its own, or a truncated copy), then is asked to continue; each result must be the file.
int clientsMode(qint64 mib) {
    QTemporaryDir dir;
    const QString file = makeFile(dir, mib);
    const qint64 size = QFileInfo(file).size();
    Host host;
    startHost(host, file);
    const QString url = QStringLiteral("https://127.0.0.1:%1").arg(host.port) +
                        HostProtocol::path(protocol::RouteId::download, host.fileId);
    const QString auth = QStringLiteral("Authorization: Bearer ") + host.token;
    QFile source(file);
    source.open(QIODevice::ReadOnly);
    const QByteArray digest = QCryptographicHash::hash(source.readAll(), QCryptographicHash::Sha256);
    int failures = 0;
    struct Tool {
        QString name;
        QString program;
        QStringList args;
    };
    const QList<Tool> tools{
        {QStringLiteral("curl -C -"),
         QStringLiteral("curl"),
         {QStringLiteral("-sS"), QStringLiteral("-k"), QStringLiteral("-C"), QStringLiteral("-"),
          QStringLiteral("-H"), auth, QStringLiteral("-o")}},
        {QStringLiteral("wget -c"),
         QStringLiteral("wget"),
         {QStringLiteral("-q"), QStringLiteral("--no-check-certificate"), QStringLiteral("-c"),
          QStringLiteral("--header"), auth, QStringLiteral("-O")}},
        {QStringLiteral("aria2c -x8"),
         QStringLiteral("aria2c"),
         // The host's certificate is its own (self-signed); these tools check ranges, not identity.
         {QStringLiteral("-q"), QStringLiteral("--check-certificate=false"), QStringLiteral("-x8"),
          QStringLiteral("-s8"), QStringLiteral("--allow-overwrite=false"),
          QStringLiteral("--auto-file-renaming=false"), QStringLiteral("--header"), auth,
          QStringLiteral("-d"), dir.path(), QStringLiteral("-o")}},
    };
    for (const Tool &tool : tools) {
        const QString name = QStringLiteral("by-") + tool.program + QStringLiteral(".bin");
        const QString out = dir.filePath(name);
        // The first half, as an interrupted first attempt leaves it.
        {
            QFile half(out);
            half.open(QIODevice::WriteOnly);
            source.seek(0);
            half.write(source.read(size / 2));
        }
        QProcess process;
        QStringList args = tool.args;
        args << (tool.program == QLatin1String("aria2c") ? name : out);
        if (tool.program == QLatin1String("aria2c"))
            args.prepend(QStringLiteral("-c"));
        args << url;
        QElapsedTimer timer;
        timer.start();
        process.start(tool.program, args);
        if (!process.waitForStarted(5000)) {
            std::printf("%-12s not installed\n", qPrintable(tool.name));
            ++failures;
            continue;
        }
        process.waitForFinished(-1);
        const double seconds = timer.elapsed() / 1000.0;
        QFile got(out);
        got.open(QIODevice::ReadOnly);
        const bool same = QCryptographicHash::hash(got.readAll(), QCryptographicHash::Sha256) == digest;
        std::printf("%-12s exit %d, %.2f s, %s\n", qPrintable(tool.name), process.exitCode(), seconds,
                    same ? "byte-exact" : "DIFFERS");
        failures += same ? 0 : 1;
    }
    stopHost(host);
    return failures == 0 ? 0 : 1;
}

// Starts the peak resident size of a process afresh, so each phase shows its own peak.
void resetPeak(qint64 pid) {
    // Writing 5 sets VmHWM back to the current resident size, not to zero, so memory still held
    // counts towards the next phase.
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Port 0 lets the system pick one. The listener closes when the probe goes out of scope, which
// leaves the number for nginx, whose configuration needs it in advance.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// nginx as a plain reverse proxy in front of the host server, in one process so its CPU is one figure.
bool startNginx(QProcess &nginx, const QTemporaryDir &dir, quint16 port, int hostPort) {
    const QString root = dir.filePath(QStringLiteral("nginx"));
    QDir().mkpath(root + QStringLiteral("/logs"));
    QFile conf(root + QStringLiteral("/nginx.conf"));
    if (!conf.open(QIODevice::WriteOnly))
        return false;
    // With daemon off and no master process, the pid QProcess knows is the one doing the proxying,
    // as measure() needs. The temp paths keep nginx inside the benchmark's folder, and a zero temp
    // file size stops it spooling responses to disk.
    conf.write(QStringLiteral("daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\n"
                              "error_log %1/logs/error.log;\npid %1/nginx.pid;\nevents {}\nhttp {\n"
                              "  access_log off;\n  proxy_max_temp_file_size 0;\n"
                              "  client_body_temp_path %1/body;\n  proxy_temp_path %1/proxy;\n"
                              "  fastcgi_temp_path %1/fastcgi;\n  uwsgi_temp_path %1/uwsgi;\n"
                              "  scgi_temp_path %1/scgi;\n"
                              "  server {\n    listen 127.0.0.1:%2;\n"
                              "    location / { proxy_pass http://127.0.0.1:%3; proxy_http_version 1.1; }\n"
                              "  }\n}\n")
                   .arg(root)
                   .arg(port)
                   .arg(hostPort)
                   .toUtf8());
    conf.close();
    nginx.setStandardErrorFile(QProcess::nullDevice());
    nginx.setStandardOutputFile(QProcess::nullDevice());
    nginx.start(QStringLiteral("nginx"), {QStringLiteral("-p"), root, QStringLiteral("-c"), conf.fileName()});
    if (!nginx.waitForStarted(5000))
        return false;
    QTcpSocket probe;
    // A started process is not yet a listening one, so the port is tried until it accepts. Fifty
    // rounds of up to 100 ms connecting and 100 ms sleeping bound the wait at about 10 seconds.
    for (int i = 0; i < 50; ++i) {
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(100))
            return true;
        QThread::msleep(100);
    }
    return false;
}

// The cost of one download: wall time, plus CPU seconds spent by the host and by the proxy during
// it. The proxy figure stays 0 when there is none.
struct Leg {
    double seconds = 0;
    double hostCpu = 0;
    double proxyCpu = 0;
    bool complete = false;
};

// CPU use is the difference between two readings of a running total. The readings enclose all of
// clientSeconds, so the CPU figures include proving the host, while the seconds do not. A proxyPid
// of 0 means no proxy.
Leg measure(ClientService &client, const QString &base, const Host &host, qint64 proxyPid, qint64 size,
            const QString &out) {
    Leg leg;
    const double hostBefore = cpuSeconds(host.process.processId());
    const double proxyBefore = proxyPid ? cpuSeconds(proxyPid) : 0;
    leg.seconds = clientSeconds(client, base, host, size, out);
    leg.hostCpu = cpuSeconds(host.process.processId()) - hostBefore;
    leg.proxyCpu = proxyPid ? cpuSeconds(proxyPid) - proxyBefore : 0;
    // Completeness is judged by size alone, and must be read before the copy is removed.
    leg.complete = QFileInfo(out).size() == size;
    QFile::remove(out);
    return leg;
}

// CPU the relay spends on 100,000 pings sent in one burst on one host's tunnel (the tunnel may be closed
// for sending too many); also how many were answered.
std::pair<double, int> pingFlood(qint64 relayPid, const QString &listening) {
    QTcpSocket socket;
    const QStringList parts = listening.split(QLatin1Char(':'));
    socket.connectToHost(parts.value(0), quint16(parts.value(1).toUInt()));
    if (!socket.waitForConnected(5000))
        return {0, 0};
    socket.write("GET " + QByteArray::fromStdString(std::string(protocol::relay::tunnelPath)) +
                 "?id=f100df100d HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                 QByteArray::fromStdString(std::string(protocol::tunnel::hostKeyHeader)) + ": " +
                 QByteArray(64, 'f') + "\r\n\r\n");
    QByteArray in;
    while (!in.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
        in += socket.readAll();
    if (!in.startsWith("HTTP/1.1 101"))
        return {0, 0};
    in.remove(0, in.indexOf("\r\n\r\n") + 4);
    constexpr int pings = 100000;
    const QByteArray ping("\x89\x80\x01\x02\x03\x04", 6); // masked, empty
    const double before = cpuSeconds(relayPid);
    socket.write(ping.repeated(pings));
    QElapsedTimer clock;
    clock.start();
    while (in.size() < 2 * pings && socket.state() == QAbstractSocket::ConnectedState &&
           clock.elapsed() < 30000) {
        socket.waitForReadyRead(200);
        in += socket.readAll();
    }
    // Until the relay has worked through what it was sent.
    QThread::msleep(200);
    return {cpuSeconds(relayPid) - before, int(in.count("\x8a\x00"))};
}

int relayMode(qint64 mib) {
    QTemporaryDir dir;
    const QString file = makeFile(dir, mib);
    const qint64 size = QFileInfo(file).size();
    const double gib = size / double(1ll << 30);
    QProcess relay;
    relay.setStandardErrorFile(QProcess::nullDevice());
    relay.setReadChannel(QProcess::StandardOutput);
    relay.start(QStringLiteral(SENDWICK_RELAY_BINARY),
                {QStringLiteral("--address"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                 QStringLiteral("0"), QStringLiteral("--data"), dir.filePath(QStringLiteral("relay.db"))});
    const QString listening = readLine(relay, QStringLiteral("sendwick-relay listening on"));
    const QString relayUrl = QStringLiteral("http://") + listening;
    QObject::connect(&relay, &QProcess::readyReadStandardOutput, [&relay] { relay.readAllStandardOutput(); });
    Host host;
    startHost(host, file, relayUrl);
    const QString tunnel = readLine(host.process, QStringLiteral("PROTOCOL"));
    QProcess nginx;
    const quint16 nginxPort = freePort();
    const bool haveNginx = startNginx(nginx, dir, nginxPort, host.port);

    const QString direct = QStringLiteral("https://127.0.0.1:%1").arg(host.port);
    const QString relayed =
        relayUrl + QString::fromStdString(protocol::relay::hostBase(host.deviceId.toStdString()));
    const QString proxied = QStringLiteral("http://127.0.0.1:%1").arg(nginxPort);
    ClientService client;
    measure(client, direct, host, 0, size, dir.filePath(QStringLiteral("warm.bin"))); // page cache warm-up
    const Leg d = measure(client, direct, host, 0, size, dir.filePath(QStringLiteral("d.bin")));
    resetPeak(relay.processId());
    resetPeak(host.process.processId());
    const Leg r =
        measure(client, relayed, host, relay.processId(), size, dir.filePath(QStringLiteral("r.bin")));
    const double fastRelayPeak = peakKiB(relay.processId()) / 1024.0;
    const double fastHostPeak = peakKiB(host.process.processId()) / 1024.0;
    Leg n;
    if (haveNginx)
        n = measure(client, proxied, host, nginx.processId(), size, dir.filePath(QStringLiteral("n.bin")));

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("relay threads: %u (its default, one per processor); load average %.2f %.2f %.2f\n",
                std::thread::hardware_concurrency(), load[0], load[1], load[2]);
    std::printf("file: %.0f MiB; tunnel: %s; copies complete: direct %s, relayed %s, nginx %s\n",
                size / 1048576.0, qPrintable(tunnel), d.complete ? "yes" : "NO", r.complete ? "yes" : "NO",
                !haveNginx   ? "not run"
                : n.complete ? "yes"
                             : "NO");
    std::printf("throughput: direct %.1f MiB/s, relayed %.1f MiB/s, through nginx %.1f MiB/s\n",
                size / 1048576.0 / d.seconds, size / 1048576.0 / r.seconds,
                haveNginx ? size / 1048576.0 / n.seconds : 0.0);
    std::printf("relayed / direct throughput: %.0f %% (target >= 50 %%)\n", 100.0 * d.seconds / r.seconds);
    if (haveNginx)
        std::printf("proxy CPU per GiB: relay %.2f s, nginx %.2f s; relay / nginx %.2f (target <= 1.0)\n",
                    r.proxyCpu / gib, n.proxyCpu / gib, r.proxyCpu / n.proxyCpu);
    std::printf("host CPU per GiB: relayed %.2f s, direct %.2f s; relayed / direct %.2f (target <= 3)\n",
                r.hostCpu / gib, d.hostCpu / gib, r.hostCpu / d.hostCpu);
    const auto [pingCpu, pongs] = pingFlood(relay.processId(), listening);
    std::printf("ping flood: 100000 pings on one tunnel cost the relay %.2f CPU s (%d answered)\n", pingCpu,
                pongs);

    // A client that reads at 5 MiB/s for 8 seconds: the relay and the host must not buffer the file.
    resetPeak(relay.processId());
    resetPeak(host.process.processId());
    curlSeconds(relayed + HostProtocol::path(protocol::RouteId::download, host.fileId), host.token,
                QStringLiteral("/dev/null"),
                {QStringLiteral("--limit-rate"), QStringLiteral("5M"), QStringLiteral("--max-time"),
                 QStringLiteral("8")});
    std::printf("peak memory        fast reader   slow reader (5 MiB/s)\n");
    std::printf("  relay            %8.1f MiB  %8.1f MiB   (target < 50 MiB)\n", fastRelayPeak,
                peakKiB(relay.processId()) / 1024.0);
    std::printf("  host             %8.1f MiB  %8.1f MiB   (target < 100 MiB)\n", fastHostPeak,
                peakKiB(host.process.processId()) / 1024.0);
    stopHost(host);
    if (haveNginx) {
        nginx.terminate();
        nginx.waitForFinished(5000);
    }
    relay.terminate();
    relay.waitForFinished(5000);
    return d.complete && r.complete ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1, QStringLiteral("direct"));
    if (mode == QLatin1String("host"))
        return hostMode(args.value(2), args.value(3));
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    if (mode == QLatin1String("relay"))
        return relayMode(args.value(2, QStringLiteral("1024")).toLongLong());
    if (args.value(1) == QLatin1String("resume"))
        return resumeMode(args.value(2, QStringLiteral("1024")).toLongLong());
    if (args.value(1) == QLatin1String("clients"))
        return clientsMode(args.value(2, QStringLiteral("200")).toLongLong());
    return directMode(args.value(2, QStringLiteral("2048")).toLongLong());
}
