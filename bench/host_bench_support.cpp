/*
 * Creates repeatable test files with their checksum, times a single raw HTTP request, and reads a
 * process's CPU time from /proc. The three functions share no state and can be called in any
 * order. The request timing uses plain blocking sockets instead of Qt's, so it needs no event loop
 * on the calling thread.
 */
#include "host_bench_support.h"
#include "protocol/routes.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

QByteArray writePatternFile(const QString &path, qint64 size) {
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        say(QStringLiteral("cannot write ") + path);
        std::exit(1);
    }
    for (qint64 written = 0; written < size;) {
        // Vary each block a little so that no two are alike.
        block[0] = char(written >> 20);
        // The last piece may be shorter: 2.5 MiB is written as 1, 1 and 0.5 MiB. The hash takes
        // exactly the bytes written.
        const qint64 n = std::min<qint64>(block.size(), size - written);
        file.write(block.constData(), n);
        hash.addData(QByteArrayView(block.constData(), n));
        written += n;
    }
    file.close();
    return hash.result();
}

// A blocking "/ping" on a fresh connection; milliseconds until the whole answer is in, or -1.
double ping(quint16 port) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // "Connection: close" makes the server end the connection after its answer, which is what ends
    // the receive loop below.
    const std::string text = "GET " + protocol::hostPath(protocol::RouteId::ping) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const char *request = text.c_str();
    if (::send(fd, request, text.size(), 0) < 0) {
        ::close(fd);
        return -1;
    }
    char buffer[4096];
    QByteArray answer;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, n);
    ::close(fd);
    if (!answer.startsWith("HTTP/1.1 200"))
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The cut text starts at the state, the third field of the line, so indexes 11 and 12 are
    // fields 14 and 15: user and system time in clock ticks. At 100 ticks a second, 150 and 50
    // ticks make 2.0 seconds.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

} // namespace bench
