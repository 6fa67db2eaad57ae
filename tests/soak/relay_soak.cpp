// A bounded soak of the relay: the real sendwick-relay on loopback with a small memory budget, two real
// hosts (host server, file index and tunnel client, each in a child process of this program) sharing
// files of varied sizes, and for the given time, all at once:
//   - fast clients downloading whole files and checking them byte for byte (SHA-256 of the source),
//   - slow readers (a few hundred KiB/s), some of which abandon their download half-way,
//   - listing, thumbnail, ping and HEAD traffic,
//   - hostile clients: oversized headers and bodies, bodies sent to /healthz and unknown routes, slowloris
//     heads, unknown host ids, bad tokens, floods of connections closed at once, broken WebSocket upgrades
//     and claims with wrong keys on the hosts' ids, garbage bytes, resets in the middle of an answer,
//   - one host's tunnel cut (both ends reset) a few times; its client reconnects by itself.
// The relay's resident memory and open descriptors are sampled every two seconds and /healthz is asked
// each time. At the end a summary is printed; the exit status is 1 when a completed download was not
// byte-exact, memory was not flat, the relay died or stopped answering, a hostile probe got a wrong answer,
// or a well-behaved request failed other than by a cut tunnel.
//
//   relay_soak [seconds]                       the soak (default 600)
//   relay_soak host <folder> <relay url> <bind address>
//                                              (internal) one host, its tunnel through a cuttable link
#include "index/file_index.h"
#include "models/monitored_folder.h"
#include "protocol/routes.h"
#include "protocol/tunnel_wire.h"
#include "settings/settings_service.h"
#include "sharing/host_server.h"
#include "tunnel/relay_client.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <qcoro/qcorotask.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using protocol::RouteId;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <typename T> T run(QCoro::Task<T> task) {
    return QCoro::waitFor(std::move(task));
}
void run(QCoro::Task<void> task) {
    QCoro::waitFor(std::move(task));
}

// ---------------------------------------------------------------------------------------------------------
// Host mode: a real host whose tunnel goes through a link this process can cut on request.

// Forwards each connection of the tunnel client to the relay, from `bindAddress`. "drop" on standard input
// resets both ends of every link at once, as a network failure would.
class CuttableLink : public QObject {
public:
    CuttableLink(quint16 relayPort, QString bindAddress) : relayPort(relayPort), bindAddress(bindAddress) {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *inner = server.nextPendingConnection())
                join(inner);
        });
    }
    quint16 port() const { return server.serverPort(); }

    void cut() {
        // Aborting a socket reports its disconnection at once, which edits `links`: work on a copy.
        const auto cutting = std::exchange(links, {});
        for (auto &[inner, outer] : cutting) {
            reset(inner);
            reset(outer);
        }
    }

private:
    static void reset(QTcpSocket *socket) {
        linger hard{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        socket->abort();
        socket->deleteLater();
    }

    void join(QTcpSocket *inner) {
        auto *outer = new QTcpSocket(this);
        inner->setParent(this);
        outer->bind(QHostAddress(bindAddress), 0);
        links.emplace_back(inner, outer);
        auto waiting = std::make_shared<QByteArray>();
        connect(inner, &QTcpSocket::readyRead, outer, [inner, outer, waiting] {
            if (outer->state() == QAbstractSocket::ConnectedState)
                outer->write(inner->readAll());
            else
                waiting->append(inner->readAll());
        });
        connect(outer, &QTcpSocket::connected, inner, [outer, waiting] {
            outer->write(*waiting);
            waiting->clear();
        });
        connect(outer, &QTcpSocket::readyRead, inner, [inner, outer] { inner->write(outer->readAll()); });
        const auto close = [this, inner, outer] {
            for (auto it = links.begin(); it != links.end(); ++it)
                if (it->first == inner) {
                    links.erase(it);
                    inner->disconnectFromHost();
                    outer->disconnectFromHost();
                    inner->deleteLater();
                    outer->deleteLater();
                    return;
                }
        };
        connect(inner, &QTcpSocket::disconnected, this, close);
        connect(outer, &QTcpSocket::disconnected, this, close);
        connect(outer, &QTcpSocket::errorOccurred, this, close);
        outer->connectToHost(QHostAddress::LocalHost, relayPort);
    }

    QTcpServer server;
    quint16 relayPort;
    QString bindAddress;
    std::vector<std::pair<QTcpSocket *, QTcpSocket *>> links;
};

int hostMode(const QString &folder, const QString &relayUrl, const QString &bindAddress) {
    QTemporaryDir config;
    auto settings = run(SettingsService::create({config.path(), SecretStore::Backend::file}));
    FileIndex index;
    run(index.setFolders({MonitoredFolder{folder, QStringLiteral("Share"), {}}}));
    HostServer server(&index, settings.get());
    server.setPreferredPort(0);
    run(server.start());
    CuttableLink link(quint16(QUrl(relayUrl).port()), bindAddress);
    std::printf("READY %d %s %s\n", server.port(), qPrintable(settings->pin()),
                qPrintable(settings->deviceId()));
    std::fflush(stdout);
    RelayClient relay(settings->deviceId(), settings->hostKey(),
                      [&server](HostRequest request) { return server.respondRelayed(std::move(request)); });
    QObject::connect(&relay, &RelayClient::statusChanged, [&relay] {
        std::printf("TUNNEL %s\n", relay.status() == RelayStatus::connected ? "up" : "down");
        std::fflush(stdout);
    });
    run(relay.start(QStringLiteral("http://127.0.0.1:%1").arg(link.port()), QString()));
    // Serve until the parent closes our input; "drop" cuts the tunnel.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray commands;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        commands.append(buffer, n);
        for (qsizetype end; (end = commands.indexOf('\n')) >= 0; commands.remove(0, end + 1))
            if (commands.left(end) == "drop")
                link.cut();
    });
    const int code = QCoreApplication::exec();
    relay.dispose();
    run(server.stop());
    index.dispose();
    return code;
}

// ---------------------------------------------------------------------------------------------------------
// Soak mode.

std::atomic<bool> stopping{false};
Clock::time_point started;

double now() {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

void say(const std::string &line) {
    static std::mutex printing;
    std::lock_guard lock(printing);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string format(const char *pattern, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// A plain blocking TCP connection to the relay from a chosen loopback address, so each kind of client
// counts against the relay's per-address limits on its own.
class Conn {
public:
    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn() { close(); }

    bool open(const std::string &from, int port, int timeoutSeconds = 30, int receiveBuffer = 0) {
        close();
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        setTimeout(timeoutSeconds);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(quint16(port));
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
            close();
            return false;
        }
        return true;
    }
    void setTimeout(int seconds) {
        timeval limit{seconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    bool isOpen() const { return fd >= 0; }
    // Something arrived (or the connection ended) within `ms` milliseconds.
    bool readable(int ms) const {
        pollfd wait{fd, POLLIN, 0};
        return ::poll(&wait, 1, ms) > 0;
    }
    void close(bool reset = false) {
        if (fd < 0)
            return;
        if (reset) {
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(fd);
        fd = -1;
        buffer.clear();
    }
    bool sendAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data.remove_prefix(std::size_t(n));
        }
        return true;
    }
    // Reads more into `buffer`; 0 at the end of the stream, -1 on an error or time-out (see `timedOut`).
    ssize_t fill(std::size_t most = 64 * 1024) {
        const std::size_t had = buffer.size();
        buffer.resize(had + most);
        const ssize_t n = ::recv(fd, buffer.data() + had, most, 0);
        buffer.resize(had + std::size_t(std::max<ssize_t>(n, 0)));
        timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return n;
    }

    std::string buffer; // received and not yet taken
    bool timedOut = false;

private:
    int fd = -1;
};

std::string request(std::string_view method, std::string_view target, int port,
                    const std::vector<std::string> &headers = {}) {
    std::string text = std::string(method) + " " + std::string(target) +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto &header : headers)
        text += header + "\r\n";
    return text + "\r\n";
}

// One answer as a client saw it.
struct Reply {
    int status = 0;         // 0: no head arrived
    double headSeconds = 0; // from the start of reading until the head was in
    bool complete = false;  // the whole body arrived as announced
    bool abandoned = false; // the reader gave up on purpose
    bool timedOut = false;  // nothing arrived for the socket's time limit
    bool keepAlive = false; // the connection may carry another request
    std::map<std::string, std::string> headers;
    std::uint64_t bytes = 0;
    QByteArray sha256;
    QByteArray body; // kept only when asked for
};

struct ReadOptions {
    bool headRequest = false;
    bool keepBody = false;
    bool hash = false;
    double bytesPerSecond = 0; // 0: as fast as it comes
    std::int64_t abandonAfter = -1;
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Reads one HTTP/1.1 answer: the head, then a body by Content-Length, chunks or until the stream ends.
Reply readReply(Conn &conn, const ReadOptions &options) {
    Reply reply;
    const auto asked = Clock::now();
    std::size_t headEnd;
    while ((headEnd = conn.buffer.find("\r\n\r\n")) == std::string::npos) {
        if (conn.buffer.size() > 64 * 1024 || conn.fill() <= 0) {
            reply.timedOut = conn.timedOut;
            return reply;
        }
    }
    reply.headSeconds = std::chrono::duration<double>(Clock::now() - asked).count();
    const std::string head = conn.buffer.substr(0, headEnd);
    conn.buffer.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12)
        return reply;
    reply.status = std::atoi(statusLine.c_str() + 9);
    reply.keepAlive = statusLine.rfind("HTTP/1.1", 0) == 0;
    while (lineEnd != std::string::npos) {
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line =
            head.substr(lineEnd + 2, next == std::string::npos ? next : next - lineEnd - 2);
        lineEnd = next;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers[lower(line.substr(0, colon))] = value;
    }
    if (lower(reply.headers["connection"]) == "close")
        reply.keepAlive = false;
    if (reply.status == 100) { // an interim answer: the real one follows
        return readReply(conn, options);
    }

    QCryptographicHash hash(QCryptographicHash::Sha256);
    const auto bodyStart = Clock::now();
    // Hands `n` bytes from the front of the buffer to the body; false when the reader gives up.
    const auto take = [&](std::size_t n) {
        if (options.hash)
            hash.addData(QByteArrayView(conn.buffer.data(), qsizetype(n)));
        if (options.keepBody)
            reply.body.append(conn.buffer.data(), qsizetype(n));
        conn.buffer.erase(0, n);
        reply.bytes += n;
        if (options.abandonAfter >= 0 && std::int64_t(reply.bytes) >= options.abandonAfter) {
            reply.abandoned = true;
            return false;
        }
        if (options.bytesPerSecond > 0) {
            if (stopping) {
                reply.abandoned = true;
                return false;
            }
            const auto due =
                bodyStart + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(double(reply.bytes) / options.bytesPerSecond));
            std::this_thread::sleep_until(due);
        }
        return true;
    };
    const std::size_t piece = options.bytesPerSecond > 0 ? 16 * 1024 : 256 * 1024;
    const auto more = [&] {
        const ssize_t n = conn.fill(piece);
        reply.timedOut = conn.timedOut;
        return n > 0;
    };
    // Reads and hands on `left` bytes of body; false when the connection ends or the reader gives up first.
    const auto takeBody = [&](std::uint64_t left) {
        while (left > 0) {
            if (conn.buffer.empty() && !more())
                return false;
            const std::size_t n = std::size_t(std::min<std::uint64_t>(left, conn.buffer.size()));
            left -= n;
            if (!take(n))
                return false;
        }
        return true;
    };

    const bool bodyless = options.headRequest || reply.status == 204 || reply.status == 304 ||
                          (reply.status >= 100 && reply.status < 200);
    const auto length = reply.headers.find("content-length");
    if (bodyless) {
        reply.complete = true;
    } else if (length != reply.headers.end()) {
        if (!takeBody(std::strtoull(length->second.c_str(), nullptr, 10)))
            return reply;
        reply.complete = true;
    } else if (lower(reply.headers["transfer-encoding"]).find("chunked") != std::string::npos) {
        for (;;) {
            std::size_t eol;
            while ((eol = conn.buffer.find("\r\n")) == std::string::npos)
                if (!more())
                    return reply;
            std::uint64_t left = std::strtoull(conn.buffer.c_str(), nullptr, 16);
            conn.buffer.erase(0, eol + 2);
            if (left == 0) {
                while (conn.buffer.find("\r\n") == std::string::npos)
                    if (!more())
                        return reply;
                conn.buffer.erase(0, conn.buffer.find("\r\n") + 2);
                break;
            }
            if (!takeBody(left))
                return reply;
            while (conn.buffer.size() < 2)
                if (!more())
                    return reply;
            conn.buffer.erase(0, 2);
        }
        reply.complete = true;
    } else {
        reply.keepAlive = false;
        for (;;) {
            if (conn.buffer.empty() && !more()) {
                reply.complete = !reply.timedOut;
                break;
            }
            if (!take(conn.buffer.size()))
                return reply;
        }
    }
    if (options.hash)
        reply.sha256 = hash.result();
    return reply;
}

// ---------------------------------------------------------------------------------------------------------
// What the soak keeps: the hosts and their files, the tunnel cuts, the counts per class.

struct SourceFile {
    QString id, name;
    qint64 size = 0;
    QByteArray sha256;
    bool image = false;
};

struct HostSide {
    QString id, token, pin;
    std::vector<SourceFile> files;
    QProcess *process = nullptr;
    QByteArray output;
};

std::vector<HostSide> hosts;
int relayPort = 0;

// The times a host's tunnel was cut and came back; a cut still open has no end.
struct Cut {
    double from = 0;
    std::optional<double> back;
};
std::mutex cutsMutex;
std::map<int, std::vector<Cut>> cuts;

// After a cut the client reconnects and the relay learns of it; answers already under way when it came
// back may still fail for a moment.
constexpr double cutGrace = 3.0;

struct ClassCounts {
    std::uint64_t requests = 0, bytes = 0, completed = 0, verified = 0, mismatches = 0, abandoned = 0;
    std::uint64_t cutFailures = 0, failures = 0;
    std::map<int, std::uint64_t> serverErrors;     // 5xx by status
    std::map<std::string, std::uint64_t> outcomes; // hostile probes: what each one got
    std::vector<double> answerSeconds;             // until the head arrived, answered requests
};

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p / 100.0 * double(values.size())))];
}

std::mutex countsMutex;
std::map<std::string, ClassCounts> counts;
std::map<int, double> lastSuccess; // per host: when a well-behaved request last completed
std::vector<std::string> problems;

void problem(const std::string &text) {
    std::lock_guard lock(countsMutex);
    if (problems.size() < 40)
        problems.push_back(format("%7.1fs ", now()) + text);
    else if (problems.size() == 40)
        problems.push_back("(further problems not listed)");
}

std::string describe(const Reply &reply) {
    if (reply.status == 0)
        return reply.timedOut ? "no answer within the time limit" : "connection closed before an answer";
    if (!reply.complete)
        return format("status %d, then %s after %llu body bytes", reply.status,
                      reply.timedOut ? "a stall" : "the connection closed", (unsigned long long)reply.bytes);
    return format("status %d", reply.status);
}

// Judges a well-behaved request: `expect` is the status it must get, `sha256` (when given) its body's.
// A failure that overlaps a cut of its host's tunnel is expected when it is clean: 502 before the answer
// started, or a connection closed during it.
bool judge(const std::string &kind, int host, double from, const Reply &reply, int expect,
           const QByteArray &sha256 = {}) {
    const double to = now();
    std::lock_guard lock(countsMutex);
    ClassCounts &c = counts[kind];
    ++c.requests;
    c.bytes += reply.bytes;
    if (reply.status >= 500)
        ++c.serverErrors[reply.status];
    if (reply.status == expect)
        c.answerSeconds.push_back(reply.headSeconds);
    if (reply.abandoned) {
        ++c.abandoned;
        return true;
    }
    if (reply.status == expect && reply.complete) {
        ++c.completed;
        lastSuccess[host] = to;
        if (sha256.isEmpty())
            return true;
        if (reply.sha256 == sha256) {
            ++c.verified;
            return true;
        }
        ++c.mismatches;
        if (problems.size() < 40)
            problems.push_back(format("%7.1fs %s: MISMATCH: body of %llu bytes differs from the source", to,
                                      kind.c_str(), (unsigned long long)reply.bytes));
        return false;
    }
    const bool clean = reply.status == 502 || (reply.status == expect && !reply.complete && !reply.timedOut);
    std::lock_guard cutsLock(cutsMutex);
    bool duringCut = false;
    for (const Cut &cut : cuts[host])
        if (from <= (cut.back ? *cut.back + cutGrace : 1e18) && to >= cut.from - 0.5)
            duringCut = true;
    if (duringCut && clean) {
        ++c.cutFailures;
        return false;
    }
    ++c.failures;
    if (problems.size() < 40)
        problems.push_back(format("%7.1fs %s (host %d, started %.1fs): %s%s", to, kind.c_str(), host, from,
                                  describe(reply).c_str(), duringCut ? " during a tunnel cut" : ""));
    return false;
}

// Records what a hostile probe got; `fine` says whether that is an acceptable answer.
void hostile(const std::string &probe, const std::string &got, bool fine, std::uint64_t bytes = 0) {
    std::lock_guard lock(countsMutex);
    ClassCounts &c = counts["hostile"];
    ++c.requests;
    c.bytes += bytes;
    ++c.outcomes[probe + " -> " + got];
    if (got.size() >= 3 && got[0] == '5' && std::isdigit(static_cast<unsigned char>(got[1])))
        ++c.serverErrors[std::atoi(got.c_str())];
    if (!fine) {
        ++c.failures;
        if (problems.size() < 40)
            problems.push_back(format("%7.1fs hostile %s: unexpected %s", now(), probe.c_str(), got.c_str()));
    }
}

std::string statusText(const Reply &reply) {
    if (reply.status == 0)
        return reply.timedOut ? "timeout" : "closed";
    return std::to_string(reply.status);
}

// "/ws?id=<id>": a tunnel upgrade's target (the id as given).
std::string tunnelTarget(const std::string &id) {
    return std::string(protocol::relay::tunnelPath) + "?" + std::string(protocol::relay::hostIdParameter) +
           "=" + id;
}
std::string path(int host, const std::string &rest) {
    return protocol::relay::hostBase(hosts[host].id.toStdString()) + rest;
}
std::string bearer(int host) {
    return "Authorization: Bearer " + hosts[host].token.toStdString();
}

// Loopback addresses by role: every client thread has its own.
std::string address(int role, int index) {
    return format("127.0.%d.%d", role, index + 1);
}

// ---------------------------------------------------------------------------------------------------------
// The clients.

void fastClient(int number) {
    std::mt19937 random(1000 + number);
    Conn conn;
    int uses = 0;
    while (!stopping) {
        const int host = int(random() % hosts.size());
        const auto &files = hosts[host].files;
        const SourceFile &file = files[random() % files.size()];
        if (!conn.isOpen() || uses >= 6) {
            uses = 0;
            if (!conn.open(address(10, number), relayPort)) {
                problem("fast: cannot connect to the relay");
                std::this_thread::sleep_for(1s);
                continue;
            }
        }
        ++uses;
        const double from = now();
        Reply reply;
        if (conn.sendAll(request("GET",
                                 path(host, protocol::hostPath(RouteId::download, file.id.toStdString())),
                                 relayPort, {bearer(host)})))
            reply = readReply(conn, {.hash = true});
        judge("fast", host, from, reply, 200, file.sha256);
        if (!reply.complete || !reply.keepAlive)
            conn.close();
    }
}

void slowClient(int number) {
    std::mt19937 random(2000 + number);
    Conn conn;
    while (!stopping) {
        const int host = int(random() % hosts.size());
        std::vector<const SourceFile *> sized;
        for (const SourceFile &file : hosts[host].files)
            if (file.size >= 64 * 1024 && file.size <= 4 * 1024 * 1024)
                sized.push_back(&file);
        const SourceFile &file = *sized[random() % sized.size()];
        ReadOptions options{.hash = true, .bytesPerSecond = double(200 + random() % 400) * 1024};
        const bool abandon = random() % 3 == 0;
        if (abandon)
            options.abandonAfter = std::int64_t(random() % std::uint64_t(file.size));
        if (!conn.isOpen() && !conn.open(address(20, number), relayPort, 30, 32 * 1024)) {
            problem("slow: cannot connect to the relay");
            std::this_thread::sleep_for(1s);
            continue;
        }
        const double from = now();
        Reply reply;
        if (conn.sendAll(request("GET",
                                 path(host, protocol::hostPath(RouteId::download, file.id.toStdString())),
                                 relayPort, {bearer(host)})))
            reply = readReply(conn, options);
        judge("slow", host, from, reply, 200, file.sha256);
        if (reply.abandoned || !reply.complete || !reply.keepAlive)
            conn.close(reply.abandoned && random() % 2 == 0);
    }
}

// Listing, thumbnails, pings and HEAD requests, each checked for what it must hold.
void chattyClient(int number) {
    std::mt19937 random(3000 + number);
    Conn conn;
    while (!stopping) {
        const int host = int(random() % hosts.size());
        const HostSide &side = hosts[host];
        if (!conn.isOpen() && !conn.open(address(30, number), relayPort)) {
            problem("chatty: cannot connect to the relay");
            std::this_thread::sleep_for(1s);
            continue;
        }
        const double from = now();
        Reply reply;
        const auto exchange = [&](const std::string &method, const std::string &target, ReadOptions options,
                                  std::vector<std::string> headers) {
            if (conn.sendAll(request(method, target, relayPort, headers)))
                reply = readReply(conn, options);
        };
        switch (random() % 4) {
        case 0: {
            exchange("GET", path(host, protocol::hostPath(RouteId::files)), {.keepBody = true},
                     {bearer(host)});
            if (judge("list", host, from, reply, 200)) {
                const QJsonArray listed =
                    QJsonDocument::fromJson(reply.body).object().value(QLatin1String("files")).toArray();
                if (listed.size() != qsizetype(side.files.size()))
                    problem(format("list: %d files listed, %d shared", int(listed.size()),
                                   int(side.files.size())));
            }
            break;
        }
        case 1: {
            const auto image = std::find_if(side.files.begin(), side.files.end(),
                                            [](const SourceFile &f) { return f.image; });
            exchange("GET", path(host, protocol::hostPath(RouteId::thumbnail, image->id.toStdString())),
                     {.hash = true}, {bearer(host)});
            judge("thumbnail", host, from, reply, 200, image->sha256);
            break;
        }
        case 2: {
            exchange("GET", path(host, protocol::hostPath(RouteId::ping)), {.keepBody = true}, {});
            if (judge("ping", host, from, reply, 200)) {
                const QJsonObject ping = QJsonDocument::fromJson(reply.body).object();
                if (ping.value(QLatin1String("app")).toString() != QLatin1String("sendwick") ||
                    ping.value(QLatin1String("id")).toString() != side.id)
                    problem("ping: wrong identity " + reply.body.toStdString());
            }
            break;
        }
        default: {
            const SourceFile &file = side.files[random() % side.files.size()];
            exchange("HEAD", path(host, protocol::hostPath(RouteId::download, file.id.toStdString())),
                     {.headRequest = true}, {bearer(host)});
            judge("head", host, from, reply, 200);
            break;
        }
        }
        if (!reply.complete || !reply.keepAlive)
            conn.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    }
}

// One hostile probe after another, each on a connection of its own.
void hostileClient(int number) {
    std::mt19937 random(4000 + number);
    const int host = 1; // host-routed probes go to the host whose tunnel is never cut
    int round = 0;
    while (!stopping) {
        Conn conn;
        if (!conn.open(address(40, int(random() % 200)), relayPort, 20)) {
            problem("hostile: cannot connect to the relay");
            std::this_thread::sleep_for(1s);
            continue;
        }
        Reply reply;
        switch (round++ % 13) {
        case 0: { // headers over the limit
            conn.sendAll(request("GET", path(host, protocol::hostPath(RouteId::files)), relayPort,
                                 {bearer(host), "X-Padding: " + std::string(20000, 'p')}));
            reply = readReply(conn, {});
            hostile("oversized header", statusText(reply), reply.status == 431);
            break;
        }
        case 1: { // a body sent to /healthz: answered without reading it
            conn.sendAll(request("POST", std::string(protocol::relay::healthPath), relayPort,
                                 {"Content-Length: 1048576"}) +
                         std::string(64 * 1024, 'x'));
            reply = readReply(conn, {});
            conn.sendAll(std::string(256 * 1024, 'y'));
            hostile("body to /healthz", statusText(reply), reply.status == 200);
            break;
        }
        case 2: { // a body sent to an unknown route
            conn.sendAll(request("PUT", "/upload/everything", relayPort, {"Content-Length: 4000000"}) +
                         std::string(32 * 1024, 'z'));
            reply = readReply(conn, {});
            hostile("body to unknown route", statusText(reply), reply.status == 404);
            break;
        }
        case 3: { // an id no host holds
            conn.sendAll(request("GET",
                                 protocol::relay::hostBase("0badc0de") + protocol::hostPath(RouteId::files),
                                 relayPort, {bearer(host)}));
            reply = readReply(conn, {});
            hostile("unknown host id", statusText(reply), reply.status == 502);
            break;
        }
        case 4: { // a token the host never issued
            conn.sendAll(request("GET", path(host, protocol::hostPath(RouteId::files)), relayPort,
                                 {"Authorization: Bearer not-a-token"}));
            reply = readReply(conn, {});
            hostile("bad token", statusText(reply), reply.status == 401);
            break;
        }
        case 5: { // a declared body over the relay's limit
            conn.sendAll(request("POST", path(host, protocol::hostPath(RouteId::pair)), relayPort,
                                 {"Content-Type: application/json", "Content-Length: 17825792"}) +
                         std::string(16 * 1024, '{'));
            reply = readReply(conn, {});
            hostile("declared body over limit", statusText(reply), reply.status == 413);
            break;
        }
        case 6: { // a chunked body that grows past the limit (now and then: it is 17 MiB)
            if (round % 4 != 3) {
                conn.sendAll("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage that is no HTTP\r\n\r\n");
                reply = readReply(conn, {});
                hostile("garbage bytes", statusText(reply), reply.status == 400 || reply.status == 0);
                break;
            }
            bool sent =
                conn.sendAll(request("POST", path(host, protocol::hostPath(RouteId::pair)), relayPort,
                                     {"Content-Type: application/json", "Transfer-Encoding: chunked"}));
            const std::string chunk = "10000\r\n" + std::string(65536, 'q') + "\r\n";
            for (int i = 0; sent && i < 272 && !stopping; ++i)
                sent = conn.sendAll(chunk);
            if (stopping)
                break; // cut short: the relay still waits for the rest
            reply = readReply(conn, {});
            hostile("chunked body over limit", statusText(reply), reply.status == 413);
            break;
        }
        case 7: { // a WebSocket upgrade without a key
            conn.sendAll(
                request("GET", tunnelTarget(hosts[host].id.toStdString()), relayPort,
                        {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                         std::string(protocol::tunnel::hostKeyHeader) + ": " + std::string(64, 'e')}));
            reply = readReply(conn, {});
            hostile("upgrade without key", statusText(reply),
                    (reply.status >= 400 && reply.status < 500) || reply.status == 0);
            break;
        }
        case 8: { // a proper upgrade claiming a held id with the wrong host key
            const int target = int(random() % hosts.size());
            conn.sendAll(request("GET", tunnelTarget(hosts[target].id.toStdString()), relayPort,
                                 {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                  "Sec-WebSocket-Protocol: " + std::string(protocol::tunnel::tunnelProtocol),
                                  std::string(protocol::tunnel::hostKeyHeader) + ": " +
                                      std::string(64, "0123456789abcdef"[random() % 16])}));
            reply = readReply(conn, {});
            hostile("claim with wrong key", statusText(reply), reply.status == 403);
            break;
        }
        case 9: { // upgrades with a missing or malformed id
            const std::string target =
                random() % 2 ? std::string(protocol::relay::tunnelPath) : tunnelTarget("../../etc%2Fpasswd");
            conn.sendAll(
                request("GET", target, relayPort,
                        {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                         std::string(protocol::tunnel::hostKeyHeader) + ": " + std::string(64, 'f')}));
            reply = readReply(conn, {});
            hostile("upgrade with bad id", statusText(reply), reply.status >= 400 && reply.status < 500);
            break;
        }
        case 10: { // a reset in the middle of an answer
            const auto &files = hosts[host].files;
            const SourceFile &big = *std::max_element(files.begin(), files.end(),
                                                      [](auto &a, auto &b) { return a.size < b.size; });
            conn.sendAll(request("GET",
                                 path(host, protocol::hostPath(RouteId::download, big.id.toStdString())),
                                 relayPort, {bearer(host)}));
            reply = readReply(conn, {.abandonAfter = std::int64_t(random() % (2 * 1024 * 1024))});
            conn.close(true);
            hostile("reset mid-answer", reply.abandoned ? "200 cut" : statusText(reply),
                    reply.abandoned && reply.status == 200, reply.bytes);
            break;
        }
        case 11: { // a target that is no path
            conn.sendAll("GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
            reply = readReply(conn, {});
            hostile("bad target", statusText(reply), reply.status == 400 || reply.status == 404);
            break;
        }
        default: { // a request line and then silence, closed before the relay answers
            conn.sendAll("GET " + path(host, protocol::hostPath(RouteId::files)) + " HTTP/1.1\r\n");
            conn.close(random() % 2 == 0);
            hostile("half a head, then gone", "closed", true);
            break;
        }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 80));
    }
}

// Heads sent a byte a second: the relay must close each within its handshake time limit.
void slowlorisClient(int number) {
    std::mt19937 random(5000 + number);
    const std::string head =
        "GET " + path(1, protocol::hostPath(RouteId::files)) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    while (!stopping) {
        Conn conn;
        if (!conn.open(address(50, number), relayPort, 1)) {
            std::this_thread::sleep_for(1s);
            continue;
        }
        const double from = now();
        bool closed = false;
        for (std::size_t i = 0; !stopping && !closed; ++i) {
            if (!conn.sendAll(std::string_view(&head[i % head.size()], 1))) {
                closed = true;
                break;
            }
            // Waits a second for an answer or the close.
            const ssize_t n = conn.fill(1024);
            if (n == 0 || (n < 0 && !conn.timedOut))
                closed = true;
            if (now() - from > 40)
                break;
        }
        if (stopping && !closed)
            break;
        const double held = now() - from;
        hostile("slowloris head", closed ? (held <= 25 ? "closed in time" : "closed late") : "held over 40 s",
                closed && held <= 25);
    }
}

// Bursts of connections that close at once, some with a reset, some after a few bytes.
void floodClient() {
    std::mt19937 random(6000);
    int burst = 0;
    while (!stopping) {
        std::vector<std::unique_ptr<Conn>> open;
        const std::string from = address(60, burst++ % 100);
        for (int i = 0; i < 30; ++i) {
            auto conn = std::make_unique<Conn>();
            if (conn->open(from, relayPort, 2)) {
                if (i % 3 == 0)
                    conn->sendAll("GET " + std::string(protocol::relay::clientPrefix));
                open.push_back(std::move(conn));
            }
        }
        for (std::size_t i = 0; i < open.size(); ++i)
            open[i]->close(i % 2 == 0);
        hostile("connection flood", format("%d of 30 opened", int(open.size())), !open.empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(1500 + random() % 1000));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Set-up and the watch.

QByteArray writeFile(const QString &path, qint64 size, std::uint64_t seed) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::mt19937_64 random(seed);
    QByteArray block;
    for (qint64 left = size; left > 0;) {
        block.resize(qsizetype(std::min<qint64>(left, 1 << 20)));
        auto *words = reinterpret_cast<unsigned char *>(block.data());
        for (qsizetype i = 0; i < block.size(); ++i)
            words[i] = static_cast<unsigned char>(random() >> 29);
        file.write(block);
        hash.addData(block);
        left -= block.size();
    }
    return hash.result();
}

QString readLine(QProcess &process, QByteArray &seen, const QByteArray &prefix, int timeoutMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        seen += process.readAllStandardOutput();
        for (qsizetype end; (end = seen.indexOf('\n')) >= 0;) {
            const QByteArray line = seen.left(end).trimmed();
            seen.remove(0, end + 1);
            if (line.startsWith(prefix))
                return QString::fromUtf8(line.mid(prefix.size()).trimmed());
        }
        if (process.state() == QProcess::NotRunning)
            break;
        process.waitForReadyRead(100);
    }
    qFatal("no line starting with %s", prefix.constData());
}

long statusField(qint64 pid, const char *field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLong();
    return -1;
}

int openDescriptors(qint64 pid) {
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                   .size());
}

// One plain request on a fresh connection, for set-up and health checks.
Reply ask(const std::string &method, const std::string &target, const std::vector<std::string> &headers = {},
          const std::string &body = {}, int timeoutSeconds = 5) {
    Conn conn;
    if (!conn.open(address(70, 0), relayPort, timeoutSeconds))
        return {};
    std::vector<std::string> all = headers;
    if (!body.empty())
        all.push_back("Content-Length: " + std::to_string(body.size()));
    if (!conn.sendAll(request(method, target, relayPort, all) + body))
        return {};
    return readReply(conn, {.keepBody = true});
}

// How many downloads the relay takes on at once before its memory budget turns one away: each is held
// open, answered or still waiting for its host (the relay reserves a request's memory before passing it
// on, and the host's tunnel client replays only a few requests at once). A refusal comes at once. Run
// before and after the load, the two counts must match, or reservations leaked. `holding` is called
// while all of them are held.
int budgetCapacity(const std::function<void()> &holding) {
    std::vector<std::unique_ptr<Conn>> held;
    int capacity = -1;
    for (int i = 0; i < 120 && capacity < 0; ++i) {
        const int host = i % 2;
        const auto &files = hosts[std::size_t(host)].files;
        const SourceFile &big =
            *std::max_element(files.begin(), files.end(), [](auto &a, auto &b) { return a.size < b.size; });
        auto conn = std::make_unique<Conn>();
        Reply reply;
        if (!conn->open(address(90 + i / 60, i % 60), relayPort, 10, 4096) ||
            !conn->sendAll(request("GET",
                                   path(host, protocol::hostPath(RouteId::download, big.id.toStdString())),
                                   relayPort, {bearer(host)}))) {
            capacity = i;
            break;
        }
        if (!conn->readable(300)) {
            held.push_back(std::move(conn));
            continue;
        }
        reply = readReply(*conn, {.abandonAfter = 0});
        if (reply.status == 200)
            held.push_back(std::move(conn));
        else if (reply.status == 503 || (reply.status == 0 && !reply.timedOut))
            capacity = i;
        else {
            problem("budget probe: " + describe(reply));
            capacity = i;
        }
    }
    holding();
    for (auto &conn : held)
        conn->close(true);
    return capacity;
}

struct Sample {
    double at;
    long rssKiB;
    int descriptors;
};

int soak(int seconds) {
    started = Clock::now();
    QTemporaryDir work;
    // SENDWICK_SOAK_KEEP=1 keeps the files, the relay's log and the hosts' logs for a look afterwards.
    if (qEnvironmentVariableIntValue("SENDWICK_SOAK_KEEP")) {
        work.setAutoRemove(false);
        say("work folder kept: " + work.path().toStdString());
    }
    const std::size_t budget = 16u << 20;
    say(format("relay soak: %d s, memory budget %zu MiB", seconds, budget >> 20));

    // The relay, with a small budget; its log goes to a file, shown when something went wrong.
    QProcess relay;
    const QString relayLog = work.filePath(QStringLiteral("relay.log"));
    relay.setStandardErrorFile(relayLog);
    relay.start(QStringLiteral(SENDWICK_RELAY_BINARY),
                {QStringLiteral("--address"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                 QStringLiteral("0"), QStringLiteral("--data"), work.filePath(QStringLiteral("relay.sqlite")),
                 QStringLiteral("--threads"), QStringLiteral("2"), QStringLiteral("--memory-budget"),
                 QString::number(budget)});
    QByteArray relayOut;
    const QString listening = readLine(relay, relayOut, "sendwick-relay listening on");
    relayPort = listening.section(QLatin1Char(':'), -1).toInt();
    const qint64 relayPid = relay.processId();

    // Two hosts sharing files of varied sizes: empty, around slice and window edges, a few MiB, tens of MiB.
    const std::vector<std::pair<QString, qint64>> shared = {
        {QStringLiteral("empty.txt"), 0},
        {QStringLiteral("one.bin"), 1},
        {QStringLiteral("page.bin"), 4095},
        {QStringLiteral("slice.bin"), 65536},
        {QStringLiteral("slice-plus.bin"), 65537},
        {QStringLiteral("window.bin"), 262144 + 7},
        {QStringLiteral("Größe ü/notes #1.bin"), (1 << 20) + 333},
        {QStringLiteral("three.bin"), 3 << 20},
        {QStringLiteral("nine.bin"), (9 << 20) + 5},
        {QStringLiteral("big.bin"), 24 << 20},
        {QStringLiteral("photo.jpg"), 150 * 1024},
    };
    hosts.resize(2);
    for (int h = 0; h < 2; ++h) {
        HostSide &side = hosts[std::size_t(h)];
        const QString folder = work.filePath(QStringLiteral("share%1").arg(h));
        std::map<QString, std::pair<qint64, QByteArray>> sources;
        for (std::size_t i = 0; i < shared.size(); ++i) {
            const QString file = folder + QLatin1Char('/') + shared[i].first;
            QDir().mkpath(QFileInfo(file).absolutePath());
            sources[QFileInfo(file).fileName()] = {shared[i].second,
                                                   writeFile(file, shared[i].second, 77 * (h + 1) + i)};
        }
        side.process = new QProcess(&relay);
        side.process->setStandardErrorFile(work.filePath(QStringLiteral("host%1.log").arg(h)));
        side.process->start(QCoreApplication::applicationFilePath(),
                            {QStringLiteral("host"), folder,
                             QStringLiteral("http://127.0.0.1:%1").arg(relayPort),
                             QString::fromStdString(address(80, h))});
        const QStringList ready = readLine(*side.process, side.output, "READY").split(QLatin1Char(' '));
        side.pin = ready.value(1);
        side.id = ready.value(2);
        readLine(*side.process, side.output, "TUNNEL up");
        // Pairs through the relay, as a client far away would.
        const Reply paired =
            ask("POST", path(h, protocol::hostPath(RouteId::pair)), {"Content-Type: application/json"},
                QJsonDocument(QJsonObject{{"pin", side.pin},
                                          {"deviceId", QStringLiteral("50a1c0%1").arg(h)},
                                          {"deviceName", QStringLiteral("Soak")}})
                    .toJson(QJsonDocument::Compact)
                    .toStdString());
        side.token = QJsonDocument::fromJson(paired.body).object().value(QLatin1String("token")).toString();
        if (paired.status != 200 || side.token.isEmpty())
            qFatal("pairing with host %d through the relay failed: %d %s", h, paired.status,
                   paired.body.constData());
        const Reply listed = ask("GET", path(h, protocol::hostPath(RouteId::files)), {bearer(h)});
        for (const QJsonValue &value :
             QJsonDocument::fromJson(listed.body).object().value(QLatin1String("files")).toArray()) {
            const QJsonObject entry = value.toObject();
            SourceFile file;
            file.id = entry.value(QLatin1String("id")).toString();
            file.name = entry.value(QLatin1String("name")).toString();
            file.size = entry.value(QLatin1String("size")).toInteger();
            file.sha256 = sources[file.name].second;
            file.image = file.name.endsWith(QLatin1String(".jpg"));
            if (sources[file.name].first != file.size)
                qFatal("host %d lists %s with %lld bytes", h, qPrintable(file.name), file.size);
            side.files.push_back(file);
        }
        if (side.files.size() != shared.size())
            qFatal("host %d lists %d of %d files", h, int(side.files.size()), int(shared.size()));
    }
    say(format("relay on port %d; hosts %s and %s paired through it", relayPort, qPrintable(hosts[0].id),
               qPrintable(hosts[1].id)));

    std::vector<Sample> samples;
    const auto sample = [&] {
        samples.push_back({now(), statusField(relayPid, "VmRSS:"), openDescriptors(relayPid)});
    };
    sample();
    const int baselineDescriptors = samples.back().descriptors;
    const long baselineRss = samples.back().rssKiB;
    const auto waitForIdle = [&] {
        QElapsedTimer settle;
        settle.start();
        while (openDescriptors(relayPid) > baselineDescriptors + 2 && settle.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    };
    const int capacityBefore = budgetCapacity(sample);
    say(format("%7.1fs the budget takes %d held downloads at once; relay RSS %.1f MiB while they are held",
               now(), capacityBefore, samples.back().rssKiB / 1024.0));
    waitForIdle();

    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        clients.emplace_back(fastClient, i);
    for (int i = 0; i < 4; ++i)
        clients.emplace_back(slowClient, i);
    for (int i = 0; i < 2; ++i)
        clients.emplace_back(chattyClient, i);
    for (int i = 0; i < 2; ++i)
        clients.emplace_back(hostileClient, i);
    for (int i = 0; i < 6; ++i)
        clients.emplace_back(slowlorisClient, i);
    clients.emplace_back(floodClient);

    // Host 0's tunnel is cut at a few points spread over the run, each after it has been up a while.
    std::vector<double> cutTimes;
    const int cutCount = seconds >= 300 ? 4 : seconds >= 60 ? 2 : 1;
    for (int i = 0; i < cutCount; ++i)
        cutTimes.push_back(seconds * (0.25 + 0.6 * i / std::max(1, cutCount - 1)));
    std::size_t nextCut = 0;

    bool relayDied = false;
    int healthFailures = 0;
    double nextSample = 2;
    while (now() < seconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        hosts[0].output += hosts[0].process->readAllStandardOutput();
        for (qsizetype end; (end = hosts[0].output.indexOf('\n')) >= 0;) {
            const QByteArray line = hosts[0].output.left(end).trimmed();
            hosts[0].output.remove(0, end + 1);
            if (line == "TUNNEL up") {
                std::lock_guard lock(cutsMutex);
                if (!cuts[0].empty() && !cuts[0].back().back) {
                    cuts[0].back().back = now();
                    say(format("%7.1fs host 0's tunnel is back after %.1f s", now(),
                               now() - cuts[0].back().from));
                }
            }
        }
        if (nextCut < cutTimes.size() && now() >= cutTimes[nextCut]) {
            {
                std::lock_guard lock(cutsMutex);
                cuts[0].push_back({now(), std::nullopt});
            }
            hosts[0].process->write("drop\n");
            hosts[0].process->waitForBytesWritten(1000);
            say(format("%7.1fs cut host 0's tunnel", now()));
            ++nextCut;
        }
        if (relay.state() != QProcess::Running) {
            relayDied = true;
            break;
        }
        if (now() >= nextSample) {
            nextSample += 2;
            sample();
            const Reply health = ask("GET", std::string(protocol::relay::healthPath));
            if (health.status != 200) {
                ++healthFailures;
                problem("/healthz: " + describe(health));
            }
            if (samples.size() % 15 == 1)
                say(format("%7.1fs relay RSS %.1f MiB, %d descriptors", now(), samples.back().rssKiB / 1024.0,
                           samples.back().descriptors));
        }
    }

    stopping = true;
    for (std::thread &client : clients)
        client.join();
    // Every client connection is closed now: the relay should be back to its tunnels and listener.
    QElapsedTimer settle;
    settle.start();
    int quietDescriptors = openDescriptors(relayPid);
    while (!relayDied && quietDescriptors > baselineDescriptors + 2 && settle.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
        quietDescriptors = openDescriptors(relayPid);
    }
    const long quietRss = statusField(relayPid, "VmRSS:");
    const int capacityAfter = relayDied ? -1 : budgetCapacity(sample);
    const bool budgetWhole = capacityAfter == capacityBefore && capacityBefore > 0;
    relayDied = relayDied || relay.state() != QProcess::Running;

    // Memory is flat when the highest sample of the last third of the run (after a warm-up of a fifth of
    // it) is no more than 2 MiB or 5 % above the highest of the first third. The load is the same mix
    // throughout, so equal stretches see the same peaks; a leak shows as a later peak above an earlier one.
    std::vector<Sample> steady;
    for (const Sample &s : samples)
        if (s.at >= seconds * 0.2 && s.at <= seconds) // not the budget probe after the load
            steady.push_back(s);
    const std::size_t third = std::max<std::size_t>(1, steady.size() / 3);
    long firstMax = 0, lastMax = 0, peak = 0, low = std::numeric_limits<long>::max();
    for (std::size_t i = 0; i < steady.size(); ++i) {
        if (i < third)
            firstMax = std::max(firstMax, steady[i].rssKiB);
        if (i >= steady.size() - third)
            lastMax = std::max(lastMax, steady[i].rssKiB);
    }
    for (const Sample &s : samples) {
        peak = std::max(peak, s.rssKiB);
        low = std::min(low, s.rssKiB);
    }
    const long margin = std::max<long>(2048, firstMax / 20);
    const bool flat = !steady.empty() && lastMax <= firstMax + margin;
    // Resident memory may exceed what the budget reserves by the program itself (code, libraries, the
    // binding store, thread stacks, the allocator's slack): a fixed 48 MiB.
    const long overheadKiB = 48 * 1024;
    const bool underBudget = peak <= long(budget / 1024) + overheadKiB;
    const bool descriptorsBack = quietDescriptors <= baselineDescriptors + 2;

    // The relay must still stop cleanly.
    bool stoppedCleanly = false;
    if (!relayDied) {
        relay.terminate();
        stoppedCleanly = relay.waitForFinished(20000) && relay.exitStatus() == QProcess::NormalExit &&
                         relay.exitCode() == 0;
    }
    for (HostSide &side : hosts) {
        side.process->closeWriteChannel();
        if (!side.process->waitForFinished(5000))
            side.process->kill();
    }
    // Each cut tunnel came back soon, and the host answered again after the last one.
    bool hostBack = true;
    {
        std::lock_guard lock(cutsMutex);
        for (const Cut &cut : cuts[0])
            hostBack = hostBack && cut.back && *cut.back - cut.from < 35;
        if (hostBack && !cuts[0].empty())
            hostBack = lastSuccess[0] > *cuts[0].back().back + cutGrace;
    }

    // The summary.
    say("");
    say("class        requests  completed  verified  mismatch  abandoned  cut-fail  failed   MiB    5xx");
    std::uint64_t mismatches = 0, failures = 0, hostileFailures = 0;
    for (const auto &[kind, c] : counts) {
        std::string errors;
        for (const auto &[status, n] : c.serverErrors)
            errors += format("%d:%llu ", status, (unsigned long long)n);
        say(format("%-12s %8llu %10llu %9llu %9llu %10llu %9llu %7llu %7.0f  %s", kind.c_str(),
                   (unsigned long long)c.requests, (unsigned long long)c.completed,
                   (unsigned long long)c.verified, (unsigned long long)c.mismatches,
                   (unsigned long long)c.abandoned, (unsigned long long)c.cutFailures,
                   (unsigned long long)c.failures, c.bytes / 1048576.0,
                   errors.empty() ? "-" : errors.c_str()));
        mismatches += c.mismatches;
        (kind == "hostile" ? hostileFailures : failures) += c.failures;
    }
    say("");
    say("time until the answer's head, well-behaved requests: median / 99th percentile / max, seconds");
    for (const auto &[kind, c] : counts)
        if (kind != "hostile")
            say(format("  %-10s %6.3f / %6.3f / %6.3f", kind.c_str(), percentile(c.answerSeconds, 50),
                       percentile(c.answerSeconds, 99), percentile(c.answerSeconds, 100)));
    say("");
    say("hostile probes and what they got:");
    for (const auto &[outcome, n] : counts["hostile"].outcomes)
        say(format("  %-48s %llu", outcome.c_str(), (unsigned long long)n));
    say("");
    {
        std::lock_guard lock(cutsMutex);
        for (const Cut &cut : cuts[0])
            say(cut.back ? format("tunnel cut at %.1f s, back after %.1f s", cut.from, *cut.back - cut.from)
                         : format("tunnel cut at %.1f s, NEVER back", cut.from));
        say(format("host 0 last answered a well-behaved request at %.1f s: %s", lastSuccess[0],
                   hostBack ? "served again after its cuts" : "NOT served again after its cuts"));
    }
    say(format("relay RSS: %zu samples, first %.1f MiB, min %.1f, max %.1f, last %.1f MiB; after the clients "
               "left %.1f MiB",
               samples.size(), baselineRss / 1024.0, low / 1024.0, peak / 1024.0,
               samples.back().rssKiB / 1024.0, quietRss / 1024.0));
    say(format("memory flat: max of the last third %.1f MiB vs first third %.1f MiB + margin %.1f MiB: %s",
               lastMax / 1024.0, firstMax / 1024.0, margin / 1024.0, flat ? "yes" : "NO"));
    say(format("peak %.1f MiB within budget %zu MiB + overhead %ld MiB: %s", peak / 1024.0, budget >> 20,
               overheadKiB / 1024, underBudget ? "yes" : "NO"));
    say(format("memory budget: %d held downloads fit before the load, %d after: %s", capacityBefore,
               capacityAfter, budgetWhole ? "nothing leaked" : "NOT the same"));
    say(format("relay descriptors: %d with tunnels only, %d after the clients left: %s", baselineDescriptors,
               quietDescriptors, descriptorsBack ? "back" : "NOT back"));
    say(format("relay: %s; /healthz failures: %d; stopped on SIGTERM with status 0: %s",
               relayDied ? "DIED" : "alive", healthFailures, stoppedCleanly ? "yes" : "NO"));
    if (!problems.empty()) {
        say("");
        say("problems:");
        for (const std::string &line : problems)
            say("  " + line);
    }
    const bool ok = mismatches == 0 && failures == 0 && hostileFailures == 0 && flat && underBudget &&
                    budgetWhole && descriptorsBack && !relayDied && healthFailures == 0 && stoppedCleanly &&
                    hostBack;
    if (!ok) {
        QFile log(relayLog);
        log.open(QIODevice::ReadOnly);
        QByteArray lines;
        for (const QByteArray &line : log.readAll().split('\n'))
            if (!line.contains(" access "))
                lines += line + '\n';
        say("");
        say("relay log without access lines (last 4 KiB):");
        say(lines.right(4096).toStdString());
    }
    say("");
    say(ok ? "soak: PASSED" : "soak: FAILED");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("host"))
        return hostMode(args.value(2), args.value(3), args.value(4));
    bool number = false;
    const int seconds = args.value(1, QStringLiteral("600")).toInt(&number);
    if (!number || seconds < 10) {
        std::fprintf(stderr, "usage: relay_soak [seconds, at least 10]\n");
        return 2;
    }
    return soak(seconds);
}
