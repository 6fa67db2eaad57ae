// Times the "/files" answer with 100,000 indexed files: the handler alone in this process, and the whole
// answer fetched with curl. For reference, nginx serves a static file of the same body in the same run.
//
//   bench_host_files [files, default 100000] [rounds, default 5]

#include "host_bench_support.h"
#include "sharing/host_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>

using namespace bench;

namespace {

// Creates empty files, 100 to a folder, as only their names and metadata matter for the listing.
// File 250 becomes "folder 2/IMG_250.jpg". `root` must exist already.
void buildTree(const QString &root, int files) {
    const QByteArray base = QFile::encodeName(root);
    for (int i = 0; i < files; ++i) {
        const QByteArray dir = base + "/folder " + QByteArray::number(i / 100);
        // Files are numbered in order, so the first of each hundred creates the folder for the
        // other 99.
        if (i % 100 == 0)
            ::mkdir(dir.constData(), 0755);
        const QByteArray path = dir + "/IMG_" + QByteArray::number(i) + ".jpg";
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) {
            std::perror(path.constData());
            std::exit(1);
        }
        ::close(fd);
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false")); // no request log lines
    const int files = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;

    QTemporaryDir data;
    const QString folder = data.filePath(QStringLiteral("share"));
    QDir().mkpath(folder);
    say(QStringLiteral("Creating %1 files...").arg(files));
    buildTree(folder, files);
    // Times the whole construction of the host, which includes its settings and the server start
    // besides the indexing.
    QElapsedTimer timer;
    timer.start();
    Host host(folder);
    say(QStringLiteral("indexed %1 files in %2 s")
            .arg(host.index->fileCount())
            .arg(timer.elapsed() / 1000.0, 0, 'f', 2));

    // The request chain alone, without the network.
    QList<double> handler;
    QByteArray body;
    // The rounds are not alike: the first one meets a freshly built index, and the report lists it
    // apart from the later ones.
    for (int r = 0; r < rounds; ++r) {
        HostRequest request;
        request.method = "GET";
        request.target = HostProtocol::path(protocol::RouteId::files).toLatin1();
        request.authorization = "Bearer " + host.token.toUtf8();
        timer.restart();
        HostAnswer answer = QCoro::waitFor(host.server->respond(request));
        handler.append(double(timer.nsecsElapsed()) / 1e6);
        // The last body is kept for two uses: it becomes the file nginx serves, and its size is
        // what each fetch must deliver.
        body = answer.body;
    }

    // The two parts of a first answer after a change: the sorted listing from the index (rescanned here so
    // that its own cache is gone), and the JSON text.
    QList<double> listing, writing;
    for (int r = 0; r < rounds; ++r) {
        // The rescan runs before the timer is restarted, so its own cost is not part of the
        // listing time.
        QCoro::waitFor(host.index->refresh());
        timer.restart();
        const QList<SharedFile> all = host.index->files();
        listing.append(double(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        QByteArray text;
        for (const SharedFile &file : all)
            file.appendClientJson(text);
        writing.append(double(timer.nsecsElapsed()) / 1e6);
    }

    // The static copy for nginx.
    const QString staticFolder = data.filePath(QStringLiteral("static"));
    QDir().mkpath(staticFolder);
    QFile copy(staticFolder + QStringLiteral("/files.json"));
    copy.open(QIODevice::WriteOnly);
    copy.write(body);
    // Closing writes out the buffered data, so nginx finds the complete file.
    copy.close();
    Nginx nginx(staticFolder);

    // Fetches a URL once and returns the total time in milliseconds. curl prints three fields, so
    // "200 12345678 0.085" gives 85 ms. Any other status or size ends the bench, which keeps an
    // error page or a partial answer out of the timings.
    const auto fetch = [&](const QString &url, bool withToken) {
        QStringList arguments{QStringLiteral("-s"),
                              QStringLiteral("-o"),
                              QStringLiteral("/dev/null"),
                              QStringLiteral("-w"),
                              QStringLiteral("%{http_code} %{size_download} %{time_total}"),
                              url};
        arguments << curlTls();
        if (withToken)
            arguments << QStringLiteral("-H") << QStringLiteral("Authorization: Bearer ") + host.token;
        // curl runs while the event loop keeps going, as the host under test answers from this
        // same process.
        const QList<QByteArray> fields = run(QStringLiteral("curl"), arguments).split(' ');
        if (fields.size() != 3 || fields[0] != "200" || fields[1].toLongLong() != body.size()) {
            say(QStringLiteral("fetch failed: ") + QString::fromUtf8(fields.join(' ')));
            std::exit(1);
        }
        return fields[2].toDouble() * 1000.0;
    };
    QList<double> ours, reference;
    // The two servers take turns, so a change in the machine's load during the run affects both in
    // a similar way.
    for (int r = 0; r < rounds; ++r) {
        ours.append(fetch(host.url(HostProtocol::path(protocol::RouteId::files)), true));
        reference.append(fetch(nginx.url(QStringLiteral("/files.json")), false));
    }
    say(QStringLiteral("/files with %1 files, %2 MiB of JSON, median of %3:")
            .arg(files)
            .arg(double(body.size()) / (1024.0 * 1024.0), 0, 'f', 1)
            .arg(rounds));
    say(QStringLiteral("  first answer after a change, handler alone: %1 ms; listing %2 ms and JSON %3 ms "
                       "(medians of %4 rescans)")
            .arg(handler.first(), 0, 'f', 1)
            .arg(median(listing), 0, 'f', 1)
            .arg(median(writing), 0, 'f', 1)
            .arg(rounds));
    // Leaves out the first round, reported above. With a single round nothing remains, and the
    // median of an empty list prints as 0.
    say(QStringLiteral("  later answers, handler alone: %1 ms").arg(median(handler.mid(1)), 0, 'f', 1));
    say(QStringLiteral("  whole answer with curl %1 ms (best %2 ms; target under 300 ms)")
            .arg(median(ours), 0, 'f', 1)
            .arg(*std::min_element(ours.begin(), ours.end()), 0, 'f', 1));
    // The ratio compares medians: 90 ms against 45 ms for nginx prints 2.0, meaning the host took
    // twice as long for the same number of bytes.
    say(QStringLiteral("  nginx, same body as a static file: %1 ms; ratio %2")
            .arg(median(reference), 0, 'f', 1)
            .arg(median(ours) / median(reference), 0, 'f', 1));
    return 0;
}
