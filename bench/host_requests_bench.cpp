// Many thumbnail requests in a row from one client: on one kept-alive connection, and on a fresh
// connection each (as when every answer closes its connection). The cost of giving up keep-alive.
//
//   bench_host_requests [requests, default 2000] [rounds, default 3]

#include "host_bench_support.h"
#include "sharing/host_protocol.h"

using namespace bench;

namespace {

// Times one whole curl process in milliseconds, so its start, its config parsing and its
// handshakes are all in the figure and get spread over the requests. With closeEach, the added
// header asks for the connection to be closed after each answer, which forces curl to connect
// again for the next URL. A failed run ends the program, since its time would spoil the median.
double runCurl(const QString &configPath, bool closeEach) {
    QStringList arguments{QStringLiteral("-s"), QStringLiteral("--fail"), QStringLiteral("-K"), configPath};
    arguments << curlTls();
    if (closeEach)
        arguments << QStringLiteral("-H") << QStringLiteral("Connection: close");
    QElapsedTimer timer;
    timer.start();
    int exitCode = 0;
    run(QStringLiteral("curl"), arguments, &exitCode);
    if (exitCode != 0) {
        say(QStringLiteral("curl failed: %1").arg(exitCode));
        std::exit(1);
    }
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false")); // no request log lines
    const int requests = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;

    QTemporaryDir data;
    const QString folder = data.filePath(QStringLiteral("share"));
    QDir().mkpath(folder);
    // The 16 KiB here is also written out in the text that report prints, so change both together.
    writePatternFile(folder + QStringLiteral("/small.jpg"), 16 * 1024);
    Host host(folder);
    const QString id = host.idOf(QStringLiteral("small.jpg"));

    Nginx nginx(folder);
    // Repeats one URL `requests` times in a curl config, so that a single process fetches them in
    // turn and can reuse its connection. Each url needs its own output line. The header is written
    // once and holds for all of them; an empty token leaves it out, as for nginx.
    const auto writeConfig = [&](const QString &name, const QString &url, const QString &token) {
        QFile config(data.filePath(name));
        config.open(QIODevice::WriteOnly);
        QTextStream out(&config);
        if (!token.isEmpty())
            out << "header = \"Authorization: Bearer " << token << "\"\n";
        for (int i = 0; i < requests; ++i)
            out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
        // On return the stream is destroyed before the file, so its buffered text reaches the file
        // before curl reads it.
        return config.fileName();
    };
    const QString ours =
        writeConfig(QStringLiteral("host.conf"),
                    host.url(HostProtocol::path(protocol::RouteId::thumbnail, id)), host.token);
    const QString reference =
        writeConfig(QStringLiteral("nginx.conf"), nginx.url(QStringLiteral("/small.jpg")), {});

    sayTls(QStringLiteral("host"), host.url(HostProtocol::path(protocol::RouteId::ping)));
    sayTls(QStringLiteral("nginx"), nginx.url(QStringLiteral("/small.jpg")));
    const auto report = [&](const QString &who, const QString &config) {
        QList<double> kept, fresh;
        // Kept and fresh runs alternate, so a slow spell of the machine touches both lists.
        for (int r = 0; r < rounds; ++r) {
            kept << runCurl(config, false);
            fresh << runCurl(config, true);
        }
        // Medians are milliseconds per run: 500 ms over 2000 requests prints as 250 us each.
        const double k = median(kept), f = median(fresh);
        say(QStringLiteral(
                "%1, %2 answers of a 16 KiB picture: kept-alive %3 us each, fresh connections %4 us each, "
                "fresh / kept %5")
                .arg(who)
                .arg(requests)
                .arg(k * 1000 / requests, 0, 'f', 0)
                .arg(f * 1000 / requests, 0, 'f', 0)
                .arg(f / k, 0, 'f', 2));
        return f * 1000 / requests;
    };
    const double hostFresh = report(QStringLiteral("host"), ours);
    const double nginxFresh = report(QStringLiteral("nginx"), reference);
    say(QStringLiteral("fresh connection, host / nginx: %1").arg(hostFresh / nginxFresh, 0, 'f', 2));
    return 0;
}
