// Downloads one large file over loopback with curl, from the host server and from nginx serving the same
// file on another port, taking turns, and prints the rate of each and their ratio.
//
//   bench_host_throughput [size in MiB, default 2048] [rounds, default 3]

#include "host_bench_support.h"
#include "sharing/host_protocol.h"

using namespace bench;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false")); // no request log lines
    const qint64 sizeMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 2048;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    const qint64 size = sizeMiB * 1024 * 1024;

    QTemporaryDir data;
    const QString folder = data.filePath(QStringLiteral("share"));
    QDir().mkpath(folder);
    say(QStringLiteral("Writing a %1 MiB file...").arg(sizeMiB));
    writePatternFile(folder + QStringLiteral("/big.bin"), size);

    Host host(folder);
    Nginx nginx(folder);
    const QString hostUrl =
        host.url(HostProtocol::path(protocol::RouteId::download, host.idOf(QStringLiteral("big.bin"))));
    const QString auth = QStringLiteral("Authorization: Bearer ") + host.token;

    const auto download = [&](const QString &url, bool withToken) {
        QStringList arguments{QStringLiteral("-s"),
                              QStringLiteral("-o"),
                              QStringLiteral("/dev/null"),
                              QStringLiteral("-w"),
                              QStringLiteral("%{http_code} %{size_download} %{time_total}"),
                              url};
        arguments << curlTls();
        if (withToken)
            arguments << QStringLiteral("-H") << auth;
        const QList<QByteArray> fields = run(QStringLiteral("curl"), arguments).split(' ');
        if (fields.size() != 3 || fields[0] != "200" || fields[1].toLongLong() != size) {
            say(QStringLiteral("download failed: ") + QString::fromUtf8(fields.join(' ')));
            std::exit(1);
        }
        return double(size) / (1024.0 * 1024.0) / fields[2].toDouble(); // MiB/s
    };

    // What curl -I sees of a download: the headers of the answer with a zero length.
    const QByteArray head =
        run(QStringLiteral("curl"),
            QStringList{QStringLiteral("-sI"), QStringLiteral("-H"), auth, hostUrl} << curlTls());
    sayTls(QStringLiteral("host"), host.url(HostProtocol::path(protocol::RouteId::ping)));
    sayTls(QStringLiteral("nginx"), nginx.url(QStringLiteral("/")));
    for (const QByteArray &line : head.split('\n'))
        if (line.startsWith("HTTP/") || line.toLower().startsWith("content-length"))
            say(QStringLiteral("curl -I: ") + QString::fromUtf8(line.trimmed()));

    // Both read the file once first, so that neither pays for the disk.
    download(hostUrl, true);
    download(nginx.url(QStringLiteral("/big.bin")), false);

    QList<double> ours, reference;
    for (int r = 0; r < rounds; ++r) {
        ours.append(download(hostUrl, true));
        reference.append(download(nginx.url(QStringLiteral("/big.bin")), false));
        say(QStringLiteral("round %1: host server %2 MiB/s, nginx %3 MiB/s")
                .arg(r + 1)
                .arg(ours.last(), 0, 'f', 0)
                .arg(reference.last(), 0, 'f', 0));
    }
    const double best = *std::max_element(ours.begin(), ours.end());
    const double bestReference = *std::max_element(reference.begin(), reference.end());
    say(QStringLiteral(
            "%1 MiB over loopback, best of %2 (median): host server %3 MiB/s (%4), nginx %5 MiB/s (%6)")
            .arg(sizeMiB)
            .arg(rounds)
            .arg(best, 0, 'f', 0)
            .arg(median(ours), 0, 'f', 0)
            .arg(bestReference, 0, 'f', 0)
            .arg(median(reference), 0, 'f', 0));
    say(QStringLiteral("ratio host server / nginx: best %1 %, median %2 % (target at least 90 %)")
            .arg(100.0 * best / bestReference, 0, 'f', 1)
            .arg(100.0 * median(ours) / median(reference), 0, 'f', 1));
    return 0;
}
