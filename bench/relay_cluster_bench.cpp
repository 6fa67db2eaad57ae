// The relay cluster (scripts/relay-cluster: Redis, three relays, HAProxy) against one relay, in one run.
//
//   bench_relay_cluster tunnels [N]   N idle host tunnels (default 10000): one relay (SQLite in memory),
//                                     then spread over the three instances (bindings in Redis), then as
//                                     many as HAProxy can hold here through it; memory per tunnel and
//                                     time to accept them, with ratios against the single relay
//   bench_relay_cluster download [MiB] a download through HAProxy against the same download straight from
//                                     the relay holding the host (default 1024 MiB), HAProxy CPU per GiB
#include "protocol/routes.h"
#include "protocol/tunnel_wire.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Resident memory of a process. A line such as "VmRSS:  20480 kB" is cut to "20480" and divided by
// 1024, giving 20 MiB. A process that is gone, or a pid of 0, counts as 0.
double rssMiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// User plus system time used so far, so callers take the difference of two readings. With 100
// clock ticks per second, 250 user and 50 system ticks make 3 seconds.
double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The command name stands in parentheses and may itself hold spaces or parentheses, so
    // splitting starts after the last one. Skipping two characters makes the process state field
    // 0, which puts user time at 11 and system time at 12.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// All listeners stay open until the function returns, so the system cannot give out the same port
// twice. They close on return, which lets the cluster bind those ports.
QList<int> freePorts(int count) {
    std::vector<std::unique_ptr<QTcpServer>> servers;
    QList<int> ports;
    for (int i = 0; i < count; ++i) {
        servers.push_back(std::make_unique<QTcpServer>());
        servers.back()->listen(QHostAddress::LocalHost, 0);
        ports.append(servers.back()->serverPort());
    }
    return ports;
}

// Relay options for many tunnels from one address: no per-address limits, and a budget that counts
// each tunnel's frame buffer reservation without turning tunnels away.
const QString relayOptions = QStringLiteral("--claims-per-hour 0 --max-connections-per-address 0 "
                                            "--memory-budget 8589934592");

// Drives the cluster script with ports and a directory chosen once, so that "stop" gets the same
// settings as "start" did. The destructor stops the cluster even after a failed start, and its
// body runs before the members are destroyed, so the directory with the pid files still exists at
// that point.
class Cluster {
public:
    Cluster() {
        const QList<int> ports = freePorts(5);
        front = ports[0];
        // Of the five ports, the first is the front, the next three belong to the relays and the
        // last to Redis.
        relayPorts = ports.mid(1, 3);
        redisPort = ports[4];
    }
    ~Cluster() { script(QStringLiteral("stop")); }
    bool script(const QString &command) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SENDWICK_CLUSTER_PORT"), QString::number(front));
        env.insert(QStringLiteral("SENDWICK_CLUSTER_RELAY_PORTS"),
                   QStringLiteral("%1 %2 %3").arg(relayPorts[0]).arg(relayPorts[1]).arg(relayPorts[2]));
        env.insert(QStringLiteral("SENDWICK_CLUSTER_REDIS_PORT"), QString::number(redisPort));
        env.insert(QStringLiteral("SENDWICK_RELAY_BINARY"), QStringLiteral(SENDWICK_RELAY_BINARY));
        env.insert(QStringLiteral("SENDWICK_CLUSTER_RELAY_OPTIONS"), relayOptions);
        process.setProcessEnvironment(env);
        // Lets the script's error messages through to the terminal, while its normal output is
        // captured.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(SENDWICK_SOURCE_DIR "/scripts/relay-cluster"), {command, dir.path()});
        // True only if the script ended within two minutes with exit code 0.
        return process.waitForFinished(120000) && process.exitCode() == 0;
    }
    // Gives 0 when the pid file cannot be opened, which rssMiB and cpuSeconds in turn report as 0.
    qint64 pid(const QString &name) const {
        QFile file(dir.filePath(name + QStringLiteral(".pid")));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }
    QTemporaryDir dir;
    int front = 0;
    QList<int> relayPorts;
    int redisPort = 0;
};

// Opens tunnels as a host would (WebSocket upgrade on /ws?id=), at most 256 handshakes at a time, and
// keeps them open and idle. Returns how many were accepted (101).
class Tunnels {
public:
    ~Tunnels() { closeAll(); }
    // Drives all handshakes from one thread with epoll. Tunnel i gets the id idBase + i, so calls
    // whose ranges do not overlap never claim the same id. A tunnel leaves `waiting` once it is
    // accepted, refused or broken, and that makes room for the next one.
    int open(const std::vector<int> &ports, int count, int idBase) {
        const int poller = epoll_create1(0);
        int next = 0, waiting = 0, accepted = 0;
        std::vector<std::string> replies(static_cast<std::size_t>(count));
        const auto start = [&](int i) {
            // Non-blocking, so connect returns at once and the loop learns from EPOLLOUT when the
            // attempt is over.
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            // Spreads the tunnels in turn: with three ports, tunnels 0, 3 and 6 go to the first.
            address.sin_port = htons(quint16(ports[std::size_t(i) % ports.size()]));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            epoll_event event{};
            event.events = EPOLLOUT | EPOLLIN;
            // Carries the tunnel's index in the upper half and its descriptor in the lower, so an
            // event leads to both without a lookup. Index 5 on descriptor 9 is 0x0000000500000009.
            event.data.u64 = (std::uint64_t(i) << 32) | std::uint32_t(fd);
            epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
            // Stored before the outcome is known, so closeAll also closes sockets that were
            // refused or never answered.
            fds.push_back(fd);
            ++waiting;
        };
        std::vector<bool> sent(static_cast<std::size_t>(count), false);
        while (next < count || waiting > 0) {
            while (next < count && waiting < 256)
                start(next++);
            epoll_event events[256];
            // A minute without any event, or an error, gives up on what is left; the missing
            // tunnels then show as a lower accepted count.
            const int n = epoll_wait(poller, events, 256, 60000);
            if (n <= 0)
                break;
            for (int e = 0; e < n; ++e) {
                const int i = int(events[e].data.u64 >> 32);
                const int fd = int(events[e].data.u64 & 0xffffffff);
                // The first EPOLLOUT means the connect attempt has ended. If it failed, the write
                // below fails as well and the tunnel is dropped there.
                if (!sent[std::size_t(i)] && (events[e].events & EPOLLOUT)) {
                    char id[16];
                    // Eight hex digits: base 0x10000000 and index 5 give "10000005".
                    std::snprintf(id, sizeof id, "%08x", unsigned(idBase + i));
                    const std::string request = "GET " + std::string(protocol::relay::tunnelPath) +
                                                "?id=" + id +
                                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                                "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                                std::string(protocol::tunnel::hostKeyHeader) + ": " +
                                                std::string(64, 'a') + "\r\n\r\n";
                    // A partial write counts as a failure too, since nothing here would send the
                    // rest. `waiting` must drop on this path as well, or the outer loop would sit
                    // out its timeout.
                    if (::write(fd, request.data(), request.size()) != ssize_t(request.size())) {
                        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                        --waiting;
                        continue;
                    }
                    sent[std::size_t(i)] = true;
                    // From here only input is watched. An idle socket is nearly always writable,
                    // so leaving EPOLLOUT set would wake epoll_wait over and over.
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data = events[e].data;
                    epoll_ctl(poller, EPOLL_CTL_MOD, fd, &event);
                    continue;
                }
                // The answer may come in pieces, so it is gathered until the blank line that ends
                // the headers, or until the peer closes. Only a status of 101 counts as accepted.
                if (events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                    char buffer[512];
                    const ssize_t got = ::read(fd, buffer, sizeof buffer);
                    if (got > 0)
                        replies[std::size_t(i)].append(buffer, std::size_t(got));
                    if (got <= 0 || replies[std::size_t(i)].find("\r\n\r\n") != std::string::npos) {
                        if (replies[std::size_t(i)].rfind("HTTP/1.1 101", 0) == 0)
                            ++accepted;
                        // Stops watching the socket but leaves it open: this is the idle tunnel
                        // being measured.
                        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                        --waiting;
                    }
                }
            }
        }
        ::close(poller);
        return accepted;
    }
    void closeAll() {
        for (const int fd : fds)
            ::close(fd);
        // Cleared so that a second call, such as the destructor's, does not close descriptor
        // numbers that may belong to something else by then.
        fds.clear();
    }

private:
    std::vector<int> fds;
};

struct Leg {
    int accepted = 0;
    double seconds = 0;
    double mib = 0; // memory the relays (and HAProxy, where named) grew by
};

// Sums the memory of the given processes before and after opening the tunnels. The tunnels are a
// local object, so they are still open at the second reading and close on return, which frees the
// descriptors for the next leg.
Leg measure(const std::vector<int> &ports, const QList<qint64> &pids, int count, int idBase) {
    double before = 0;
    for (const qint64 pid : pids)
        before += rssMiB(pid);
    Tunnels tunnels;
    QElapsedTimer clock;
    clock.start();
    Leg leg;
    leg.accepted = tunnels.open(ports, count, idBase);
    // Taken before the pause below, so the settling time is not counted.
    leg.seconds = clock.elapsed() / 1000.0;
    ::usleep(500000); // let the last handshakes settle
    double after = 0;
    for (const qint64 pid : pids)
        after += rssMiB(pid);
    leg.mib = after - before;
    return leg;
}

// Runs three legs one after another: the single relay, the three relays directly, and the three
// through HAProxy. The result is 0 only if each leg got all the tunnels it asked for.
int tunnelsMode(int count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit to the hard one. Processes started later inherit it, so this has to
    // come before the relay and the cluster are launched.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Each tunnel takes one descriptor in this process; the 200 leave room for everything else it
    // has open.
    if (rlim_t(count) + 200 > limit.rlim_max) {
        std::fprintf(stderr, "ulimit -Hn %lu is too low for %d tunnels\n", limit.rlim_max, count);
        return 1;
    }

    // Reference: one relay, bindings in an in-memory SQLite database. On disk every first claim waits
    // for its own sync, which would measure the disk rather than the relay.
    QTemporaryDir dir;
    QProcess relay;
    // Its log goes nowhere: a pipe nobody reads while tunnels open would stall it after a few hundred lines.
    relay.setStandardErrorFile(QProcess::nullDevice());
    relay.start(QStringLiteral(SENDWICK_RELAY_BINARY),
                QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"),
                            QStringLiteral(":memory:")} +
                    relayOptions.split(QLatin1Char(' ')));
    QByteArray out;
    static const QRegularExpression listening(QStringLiteral("listening on [^:]+:(\\d+)"));
    // The relay is started with port 0, so its real port has to be read from its output. Output is
    // gathered because the line may arrive in pieces; the loop gives up when the relay ends or
    // stays silent for 20 seconds.
    while (!listening.match(QString::fromUtf8(out)).hasMatch() && relay.waitForReadyRead(20000))
        out += relay.readAllStandardOutput();
    const int relayPort = listening.match(QString::fromUtf8(out)).captured(1).toInt();
    const Leg single = measure({relayPort}, {relay.processId()}, count, 0x10000000);
    // Ended before the cluster starts, so that it does not compete with the later legs for CPU and
    // memory.
    relay.terminate();
    relay.waitForFinished(10000);

    Cluster cluster;
    if (!cluster.script(QStringLiteral("start"))) {
        std::fprintf(stderr, "the cluster did not start\n");
        return 1;
    }
    const QList<qint64> relays{cluster.pid(QStringLiteral("relay1")), cluster.pid(QStringLiteral("relay2")),
                               cluster.pid(QStringLiteral("relay3"))};
    const Leg spread = measure({cluster.relayPorts[0], cluster.relayPorts[1], cluster.relayPorts[2]}, relays,
                               count, 0x20000000);
    // HAProxy needs two descriptors per tunnel, so it holds fewer than a relay under the same limit.
    const int throughCount = std::min<int>(count, int(limit.rlim_max - 200) / 2 - 100);
    const qint64 haproxy = cluster.pid(QStringLiteral("haproxy"));
    const double haproxyBefore = rssMiB(haproxy);
    const Leg through = measure({cluster.front}, relays, throughCount, 0x30000000);
    const double haproxyMiB = rssMiB(haproxy) - haproxyBefore;

    // A growth of 200 MiB over 10000 accepted tunnels is 20.48 KiB each. No accepted tunnel gives
    // 0 and avoids a division by zero.
    const auto kib = [](const Leg &leg) { return leg.accepted ? leg.mib * 1024.0 / leg.accepted : 0.0; };
    std::printf("idle tunnels: %d asked\n", count);
    std::printf("  one relay (SQLite in memory):          %5d accepted in %6.2f s, %6.1f KiB per tunnel\n",
                single.accepted, single.seconds, kib(single));
    std::printf("  three relays (Redis), direct:      %5d accepted in %6.2f s, %6.1f KiB per tunnel\n",
                spread.accepted, spread.seconds, kib(spread));
    // The relays reuse what the previous leg's closed tunnels freed: only HAProxy's growth counts here.
    std::printf(
        "  three relays through HAProxy:      %5d accepted in %6.2f s, %6.1f KiB per tunnel (HAProxy)\n",
        through.accepted, through.seconds, through.accepted ? haproxyMiB * 1024.0 / through.accepted : 0.0);
    // The direct leg asks for as many tunnels as the single relay, so total times are compared.
    // The HAProxy leg may ask for fewer, so its time is first divided by the tunnels accepted.
    if (single.seconds > 0 && single.accepted)
        std::printf("ratios against one relay: accept time %.2f (direct), %.2f (HAProxy, per tunnel); "
                    "relay memory per tunnel %.2f\n",
                    spread.seconds / single.seconds,
                    (through.seconds / std::max(1, through.accepted)) / (single.seconds / single.accepted),
                    kib(single) > 0 ? kib(spread) / kib(single) : 0.0);
    // The HAProxy leg is held to its own reduced count, not to the one asked for on the command
    // line.
    return single.accepted == count && spread.accepted == count && through.accepted == throughCount ? 0 : 1;
}

// Gives the rest of the first line that starts with the prefix and drops the lines before it, so
// callers must ask for lines in the order they are printed. The result is empty after 60 seconds
// or when the process has ended, and also when nothing follows the prefix.
QString readLine(QProcess &process, const QString &prefix) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000) {
        // Buffered lines are tried before waiting. If READY and TUNNEL arrive together, the first
        // call returns at READY and the second finds TUNNEL in the buffer, where no new data would
        // announce it.
        if (process.canReadLine() || process.waitForReadyRead(200)) {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                if (line.startsWith(prefix))
                    return line.mid(prefix.size()).trimmed();
            }
        }
        if (process.state() == QProcess::NotRunning)
            break;
    }
    return {};
}

// Seconds for curl to fetch `url`, and the bytes it got.
std::pair<double, qint64> curlDownload(const QString &url, const QString &token) {
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                QStringLiteral("-w"), QStringLiteral("%{size_download}"), QStringLiteral("-H"),
                QStringLiteral("Authorization: Bearer ") + token, url});
    // No time limit, because the size comes from the command line. The time includes starting
    // curl.
    curl.waitForFinished(-1);
    return {clock.elapsed() / 1000.0, curl.readAllStandardOutput().toLongLong()};
}

int downloadMode(qint64 mib) {
    // Declared first and so destroyed last: on every return the host process goes away before the
    // cluster is stopped.
    Cluster cluster;
    if (!cluster.script(QStringLiteral("start"))) {
        std::fprintf(stderr, "the cluster did not start\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("share/payload.bin"));
    QDir().mkpath(dir.filePath(QStringLiteral("share")));
    {
        // The inner scope closes the file, so all of it is written before the host process is
        // started on it.
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((i * 131) ^ (i >> 7));
        for (qint64 i = 0; i < mib; ++i)
            f.write(block);
    }
    // The host: the transfer benchmark's host process, its tunnel through HAProxy.
    QProcess host;
    host.setStandardErrorFile(QProcess::nullDevice());
    host.start(QStringLiteral(BENCH_TRANSFER_BINARY),
               {QStringLiteral("host"), path, QStringLiteral("http://127.0.0.1:%1").arg(cluster.front)});
    // The fields after the prefix are used by position: 1 is the token, 2 the file id, 3 the
    // device id. TUNNEL is awaited next, as no download can pass before the tunnel is up.
    const QStringList ready = readLine(host, QStringLiteral("READY")).split(QLatin1Char(' '));
    if (ready.size() < 4 || readLine(host, QStringLiteral("TUNNEL")).isEmpty()) {
        std::fprintf(stderr, "the host did not connect\n");
        return 1;
    }
    const QString token = ready[1], fileId = ready[2], deviceId = ready[3];
    const QString path2 =
        QString::fromStdString(protocol::relay::hostBase(deviceId.toStdString()) +
                               protocol::hostPath(protocol::RouteId::download, fileId.toStdString()));
    // The host connected through HAProxy, so which relay holds its tunnel is not known here. Each
    // relay is asked for the host's file list, and a 502 rules it out. The request carries no
    // token, so a refusal still marks the holder.
    int holder = -1;
    for (int i = 0; i < 3 && holder < 0; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(cluster.relayPorts[i]));
        socket.waitForConnected(2000);
        socket.write(QByteArray::fromStdString("GET " + protocol::relay::hostBase(deviceId.toStdString()) +
                                               protocol::hostPath(protocol::RouteId::files) +
                                               " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        QByteArray answer;
        while (!answer.contains("\r\n") && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        // The second word of the status line is the code: "HTTP/1.1 502 Bad Gateway" gives "502".
        if (answer.split(' ').value(1) != "502")
            holder = i;
    }
    const QString direct = QStringLiteral("http://127.0.0.1:%1").arg(cluster.relayPorts[holder]) + path2;
    const QString through = QStringLiteral("http://127.0.0.1:%1").arg(cluster.front) + path2;
    curlDownload(direct, token); // page cache and connection warm-up
    const auto [directSeconds, directBytes] = curlDownload(direct, token);
    const qint64 haproxy = cluster.pid(QStringLiteral("haproxy"));
    // Read just before and just after the download through HAProxy, so the direct ones are not
    // charged to it.
    const double cpuBefore = cpuSeconds(haproxy);
    const auto [throughSeconds, throughBytes] = curlDownload(through, token);
    const double haproxyCpu = cpuSeconds(haproxy) - cpuBefore;
    const double gib = double(mib) / 1024.0;
    // mib << 20 is the size in bytes, 1073741824 for 1024 MiB; any other count from curl prints
    // NO.
    std::printf("download of %lld MiB (complete: direct %s, through HAProxy %s)\n", mib,
                directBytes == mib << 20 ? "yes" : "NO", throughBytes == mib << 20 ? "yes" : "NO");
    std::printf("  straight from the relay: %8.1f MiB/s (%.2f s)\n", double(mib) / directSeconds,
                directSeconds);
    std::printf("  through HAProxy:         %8.1f MiB/s (%.2f s)\n", double(mib) / throughSeconds,
                throughSeconds);
    // Both runs move the same bytes, so the throughput ratio is the inverse of the times: 2.0 s
    // direct and 2.5 s through HAProxy give 80 %.
    std::printf("through HAProxy / straight throughput: %.0f %%\n", 100.0 * directSeconds / throughSeconds);
    std::printf("HAProxy CPU per GiB: %.2f s\n", haproxyCpu / gib);
    // Closing its input asks the host process to end; it is killed if that takes over five
    // seconds.
    host.closeWriteChannel();
    if (!host.waitForFinished(5000))
        host.kill();
    return directBytes == mib << 20 && throughBytes == mib << 20 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    // value() gives an empty mode when there are no arguments, which falls through to the usage
    // text and exit code 2.
    const QString mode = args.value(0);
    if (mode == QLatin1String("tunnels"))
        return tunnelsMode(args.value(1, QStringLiteral("10000")).toInt());
    if (mode == QLatin1String("download"))
        return downloadMode(args.value(1, QStringLiteral("1024")).toLongLong());
    std::fprintf(stderr, "usage: bench_relay_cluster tunnels [N] | download [MiB]\n");
    return 2;
}
