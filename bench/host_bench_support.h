#pragma once

// Shared pieces of the host server benchmarks: a host server over a real file index in this process, nginx
// as the reference server, and child processes run while the event loop keeps serving.

#include "index/file_index.h"
#include "settings/settings_service.h"
#include "sharing/host_identity.h"
#include "sharing/host_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <qcoro/qcorotask.h>
#include <unistd.h>

namespace bench {

inline void say(const QString &line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// The host server as the application runs it, sharing `folder` under the label "Share".
struct Host {
    QTemporaryDir config;
    std::unique_ptr<SettingsService> settings;
    std::unique_ptr<FileIndex> index;
    std::unique_ptr<HostServer> server;
    QString token;

    explicit Host(const QString &folder) {
        settings = QCoro::waitFor(SettingsService::create({config.path(), SecretStore::Backend::file}));
        index = std::make_unique<FileIndex>();
        QCoro::waitFor(index->setFolders({MonitoredFolder{folder, QStringLiteral("Share"), {}}}));
        token = QCoro::waitFor(settings->issueToken(QStringLiteral("be7c4000"), QStringLiteral("Bench")));
        server = std::make_unique<HostServer>(index.get(), settings.get());
        server->setPreferredPort(0);
        // Every client of a bench comes from the loopback address.
        HostServer::Limits limits;
        limits.connectionsPerAddress = limits.totalConnections;
        server->setLimits(limits);
        QCoro::waitFor(server->start());
    }
    ~Host() {
        QCoro::waitFor(server->stop());
        index->dispose();
    }

    QString url(const QString &path) const {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(server->port()).arg(path);
    }
    QString idOf(const QString &name) const {
        for (const SharedFile &file : index->files())
            if (file.name == name)
                return file.id;
        return {};
    }
};

// Runs a program to its end while this process's event loop keeps running (the host server answers from
// it). Returns its standard output.
inline QByteArray run(const QString &program, const QStringList &arguments, int *exitCode = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        say(QStringLiteral("could not start ") + program);
        std::exit(1);
    }
    // Sleeps in the event loop until the program ends: polling it in a loop would keep a core busy and
    // take it from the server being measured.
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    if (process.state() != QProcess::NotRunning)
        loop.exec();
    if (exitCode)
        *exitCode = process.exitCode();
    return process.readAllStandardOutput();
}

inline quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// nginx serving `root` on a loopback port, with its own configuration and temporary files.
class Nginx {
public:
    explicit Nginx(const QString &root) {
        port = freePort();
        const QString d = work.path();
        // A key of the host's kind (ECDSA P-256) in a self-signed certificate, as the host has.
        const std::optional<HostIdentity> identity = HostIdentity::generate();
        for (const auto &[name, pem] : {std::pair(QStringLiteral("/cert.pem"), identity->certificatePem),
                                        std::pair(QStringLiteral("/key.pem"), identity->keyPem)}) {
            QFile file(d + name);
            file.open(QIODevice::WriteOnly);
            file.write(pem);
        }
        QFile conf(d + QStringLiteral("/nginx.conf"));
        conf.open(QIODevice::WriteOnly);
        QTextStream out(&conf);
        if (::geteuid() == 0)
            out << "user root;\n"; // the files live in a folder only their owner may enter
        out << "worker_processes 1;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
            << "/error.log;\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  default_type "
               "application/octet-stream;\n"
            << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
            << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
            << "  scgi_temp_path " << d << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n    root " << root << ";\n"
            << "    ssl_certificate " << d << "/cert.pem;\n    ssl_certificate_key " << d << "/key.pem;\n"
            << "    ssl_protocols TLSv1.2 TLSv1.3;\n  }\n}\n";
        out.flush();
        conf.close();
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral("/usr/sbin/nginx"),
                      {QStringLiteral("-p"), d, QStringLiteral("-e"), d + QStringLiteral("/error.log"),
                       QStringLiteral("-c"), conf.fileName()});
        // Ready once it accepts connections.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10000) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(200))
                return;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        }
        say(QStringLiteral("nginx did not start; see ") + d + QStringLiteral("/error.log"));
        std::exit(1);
    }
    ~Nginx() {
        process.terminate();
        process.waitForFinished(5000);
    }
    QString url(const QString &path) const {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(port).arg(path);
    }

private:
    QTemporaryDir work;
    QProcess process;
    quint16 port = 0;
};

// Peak resident memory of this process so far, in KiB.
inline qint64 peakRssKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// curl's options for both servers: their certificates are self-signed, and both get one TLS 1.3 suite.
inline QStringList curlTls() {
    return {QStringLiteral("-k"), QStringLiteral("--tlsv1.3"), QStringLiteral("--tls13-ciphers"),
            QStringLiteral("TLS_AES_128_GCM_SHA256")};
}

// Prints the protocol, suite and key type that `url` was served with, as curl reports them.
inline void sayTls(const QString &who, const QString &url) {
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               QStringList{QStringLiteral("-sv"), QStringLiteral("-o"), QStringLiteral("/dev/null")}
                   << curlTls() << url);
    QEventLoop loop;
    QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
    if (curl.state() != QProcess::NotRunning)
        loop.exec();
    QString connection;
    for (const QByteArray &line : curl.readAllStandardError().split('\n'))
        if (line.contains("SSL connection using"))
            connection = QString::fromUtf8(line.mid(line.indexOf("using") + 6).trimmed());
    say(who + QStringLiteral(": ") + connection + QStringLiteral(", ECDSA P-256 key (self-signed)"));
}

inline double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

inline double percentile(QList<double> values, double p) {
    std::sort(values.begin(), values.end());
    if (values.isEmpty())
        return 0;
    const qsizetype at = std::min<qsizetype>(values.size() - 1, qsizetype(p / 100.0 * double(values.size())));
    return values[at];
}

// Writes `size` bytes of a fixed pseudo-random pattern in 1 MiB pieces, so that the writer never holds the
// file in memory. Returns the SHA-1 of the content.
QByteArray writePatternFile(const QString &path, qint64 size);

// A blocking "/ping" on a fresh connection; milliseconds until the whole answer is in, or -1. Safe to call
// from a thread of its own while the event loop serves.
double ping(quint16 port);

// User plus system CPU seconds a process has used so far; -1 when it can't be read.
double cpuSeconds(qint64 pid);

} // namespace bench
