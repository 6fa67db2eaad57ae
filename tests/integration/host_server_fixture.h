/*
 * Gives each integration test a running host server over a temporary share, and ways to talk to
 * it. setUp() builds folder, settings, index and server in that order, and tearDown() takes them
 * apart in reverse. Tests then use send() for ordinary HTTP requests or rawExchange() for
 * hand-written bytes. Over TLS, both accept the server only if its certificate digest equals
 * server->fingerprint(). LogCapture and DeafWatcher stand apart and replace the log output and the
 * folder watching.
 */
#pragma once

#include "index/file_index.h"
#include "settings/settings_service.h"
#include "sharing/host_server.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// What send() got back. `status` stays 0 when no HTTP answer arrived; `error` then tells more.
struct Reply {
    int status = 0;
    QByteArray body;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QNetworkReply::NetworkError error = QNetworkReply::NoError;

    // Ask with a lower-case name. A missing header and an empty one both give an empty value here;
    // has() tells them apart.
    QByteArray header(const char *name) const { return headers.value(QByteArray(name)); }
    bool has(const char *name) const { return headers.contains(QByteArray(name)); }
};

// The forms of Authorization header that authHeader() can build, well-formed and not.
enum class Auth { none, valid, lowerCaseScheme, unknownToken, noSpace };

// The explicit length keeps the zero byte and the one after it; without it the array would end at
// the first zero, after 19 bytes.
inline const QByteArray picture("\xff\xd8\xff\xe0 picture bytes \x00\x01", 21);

// The fixed seed makes the content the same in every run. The generator fills whole 32-bit words,
// so the tail is set by hand: for size 10, two words cover 8 bytes and bytes 8 and 9 get their own
// index.
inline QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(42);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        bytes[i] = char(i);
    return bytes;
}

// Captures debug output while alive; the listener's thread may log too.
class LogCapture {
public:
    // Starts from an empty list, so one capture should be alive at a time. Captured messages are
    // not passed on to the previous handler.
    LogCapture() {
        std::lock_guard lock(mutex());
        all().clear();
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            std::lock_guard lock(mutex());
            all().append(text);
        });
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    // Returns a copy made under the lock, so a test can go through it while other threads still
    // log. The lines remain until the next capture starts.
    static QStringList lines() {
        std::lock_guard lock(mutex());
        return all();
    }

private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    // Static because a Qt message handler is a plain function pointer: the lambda can't capture an
    // instance to store into.
    static QStringList &all() {
        static QStringList list;
        return list;
    }
    QtMessageHandler previous;
};

// Lets the tests change the disk behind the index's back, as happens between a change and its event.
class DeafWatcher : public DirectoryWatcher {
public:
    // Reports success, so its user takes the folder as watched although no change will be noticed.
    bool start(const QString &) override { return true; }
    void stop() override {}
};

// Lets Auth be held in a QVariant, which Qt Test's data columns need.
Q_DECLARE_METATYPE(Auth)

// A host server on loopback sharing a temporary folder of five files, with one paired device.
class HostServerFixture : public QObject {
protected:
    // The order counts: members are destroyed from last to first, so the server goes before the
    // index and settings it was given raw pointers to, and the folder goes after them.
    std::unique_ptr<QTemporaryDir> dir;
    QString shareDir;
    std::unique_ptr<SettingsService> settings;
    std::unique_ptr<FileIndex> index;
    std::unique_ptr<HostServer> server;
    QNetworkAccessManager network;
    QString token;

    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(server->port()); }
    QString clearBase() const { return QStringLiteral("http://127.0.0.1:%1").arg(server->port()); }

    // The host's self-signed certificate is accepted when it is the one the server serves, as a paired
    // client pins it.
    void trustHost(QNetworkAccessManager &manager) {
        // The server is looked up at each error, so the check follows a restart. On another digest
        // nothing is ignored and the request fails. The lambda holds `this`, so the fixture must
        // outlive the manager's use.
        QObject::connect(&manager, &QNetworkAccessManager::sslErrors, &manager,
                         [this](QNetworkReply *reply, const QList<QSslError> &) {
                             if (server && server->fingerprint() &&
                                 reply->sslConfiguration().peerCertificate().digest(
                                     QCryptographicHash::Sha256) == *server->fingerprint())
                                 reply->ignoreSslErrors();
                         });
    }

    // An unknown name gives an id made up for the purpose, so a test can still send a request with
    // it. If several files share a name, the first listed wins.
    QString idOf(const QString &name) const {
        for (const SharedFile &file : index->files())
            if (file.name == name)
                return file.id;
        return QStringLiteral("no-such-file");
    }

    QByteArray authHeader(Auth auth) const {
        switch (auth) {
        case Auth::none:
            return {};
        case Auth::valid:
            return "Bearer " + token.toUtf8();
        case Auth::lowerCaseScheme:
            return "bearer " + token.toUtf8();
        case Auth::unknownToken:
            return "Bearer 0123456789abcdef01234567";
        case Auth::noSpace:
            return "Bearer" + token.toUtf8();
        }
        // Reached only for a value outside the enum.
        return {};
    }

    // Blocks the test but keeps the event loop running while it waits, up to 30 seconds. `via`
    // replaces the fixture's own manager, for instance to get separate connections.
    Reply send(const QByteArray &method, const QString &path, Auth auth = Auth::none,
               const QByteArray &body = {}, const QList<std::pair<QByteArray, QByteArray>> &extra = {},
               QNetworkAccessManager *via = nullptr) {
        QNetworkRequest request{QUrl(base() + path)};
        const QByteArray authorization = authHeader(auth);
        if (!authorization.isEmpty())
            request.setRawHeader("Authorization", authorization);
        // Set after Authorization, so an extra header of that name replaces the one made from
        // `auth`.
        for (const auto &[name, value] : extra)
            request.setRawHeader(name, value);
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        QNetworkAccessManager *manager = via ? via : &network;
        // The mark is kept on the manager itself, so repeated calls with it connect the
        // certificate check only once.
        if (via && !via->property("hostTrusted").toBool()) {
            trustHost(*via);
            via->setProperty("hostTrusted", true);
        }
        QNetworkReply *reply =
            method == "HEAD" ? manager->head(request) : manager->sendCustomRequest(request, method, body);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // A reply that finished before the spy was attached won't signal again, and waiting would
        // take the full 30 seconds.
        if (!reply->isFinished())
            finished.wait(30000);
        Reply out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.error = reply->error();
        // Names are lowered here because Reply looks them up in lower case.
        for (const auto &[name, value] : reply->rawHeaderPairs())
            out.headers.insert(name.toLower(), value);
        reply->deleteLater();
        return out;
    }

    // The pin is a QJsonValue so that tests can also send one of the wrong JSON type.
    QByteArray pairBody(const QJsonValue &pin) const {
        return QJsonDocument(QJsonObject{{"pin", pin}, {"deviceId", "0a1b2c3d"}, {"deviceName", "Tablet"}})
            .toJson(QJsonDocument::Compact);
    }

    bool peerClosed = false; // set by rawExchange

    // A connection to the host over TLS, its certificate checked by digest; nothing when the handshake
    // fails.
    std::unique_ptr<QSslSocket> connectEncrypted() {
        auto socket = std::make_unique<QSslSocket>();
        // A self-signed certificate can't pass the usual chain check, so that is turned off and
        // the digest comparison below takes its place.
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(server->port()));
        if (!socket->waitForEncrypted(5000) || !server->fingerprint() ||
            socket->peerCertificate().digest(QCryptographicHash::Sha256) != *server->fingerprint())
            return nullptr;
        return socket;
    }

    enum class Transport { tls, clear };

    // A fresh connection to the server in `transport`; null when it could not be made.
    std::unique_ptr<QTcpSocket> connectWith(Transport transport) {
        if (transport == Transport::tls)
            return connectEncrypted();
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, quint16(server->port()));
        if (!socket->waitForConnected(5000))
            return nullptr;
        return socket;
    }

    // Sends raw bytes on a fresh connection and collects what comes back until the peer closes or the time
    // is up.
    QByteArray rawExchange(const QByteArray &request, int waitMs = 10000,
                           Transport transport = Transport::tls) {
        // Reset first, so a failed connection doesn't leave the result of an earlier exchange.
        peerClosed = false;
        std::unique_ptr<QTcpSocket> connected = connectWith(transport);
        if (!connected)
            return "not connected";
        QTcpSocket &socket = *connected;
        socket.write(request);
        QByteArray received;
        QElapsedTimer timer;
        timer.start();
        // The event loop must run: the answers are made there.
        while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < waitMs) {
            QTest::qWait(10);
            received += socket.readAll();
        }
        // Picks up bytes that were still buffered when the loop ended, or when the peer closed
        // before it began.
        received += socket.readAll();
        // Tells a close by the peer from running out of time, which leaves the socket connected.
        peerClosed = socket.state() != QAbstractSocket::ConnectedState;
        return received;
    }

    // A failed QCOMPARE returns from this helper only; the calling test is marked failed but runs
    // on.
    void checkCrossOriginHeaders(const Reply &reply) {
        QCOMPARE(reply.header("access-control-allow-origin"), QByteArray("*"));
        QCOMPARE(reply.header("access-control-allow-methods"), QByteArray("GET, POST, OPTIONS"));
        QCOMPARE(reply.header("access-control-allow-headers"), QByteArray("Authorization, Content-Type"));
    }

    // The port may differ afterwards, so build URLs with base() again after the call.
    void restartWith(const HostServer::Limits &limits) {
        waitFor(server->stop());
        server->setLimits(limits);
        waitFor(server->start());
    }

    void setUp() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        shareDir = dir->filePath(QStringLiteral("share"));
        // The files must exist before setFolders(), since DeafWatcher won't report later ones. A
        // file added here also changes the count checked below.
        writeFile(shareDir + QStringLiteral("/Café menu.pdf"), "%PDF-1.4 menu");
        writeFile(shareDir + QStringLiteral("/clip.MP4"), "not really a video");
        writeFile(shareDir + QStringLiteral("/IMG.JPG"), picture);
        writeFile(shareDir + QStringLiteral("/docs/notes.txt"), "some notes\n");
        writeFile(shareDir + QStringLiteral("/b.txt"), "bee");
        // Kept beside the share, not in it, so the settings files don't count as shared files.
        settings = makeTestSettings(dir->filePath(QStringLiteral("config")));
        index = std::make_unique<FileIndex>([] { return std::make_unique<DeafWatcher>(); });
        waitFor(index->setFolders({MonitoredFolder{shareDir, QStringLiteral("Share"), {}}}));
        QCOMPARE(index->fileCount(), 5);
        token = waitFor(settings->issueToken(QStringLiteral("d00dfeed"), QStringLiteral("Phone")));
        server = std::make_unique<HostServer>(index.get(), settings.get());
        // The real port is known only once the server has started; the fixture reads it from
        // server->port().
        server->setPreferredPort(0);
        waitFor(server->start());
        trustHost(network);
        QVERIFY(server->isListening());
        QVERIFY(server->port() > 0);
    }

    // Also has to cope with a setUp() that stopped at a failed check, hence the null tests. The
    // server is stopped and destroyed before the index and settings it points to.
    void tearDown() {
        if (server)
            waitFor(server->stop());
        server.reset();
        if (index)
            index->dispose();
        index.reset();
        settings.reset();
        // Drops kept-alive connections, so that a later test doesn't reuse one to the stopped
        // server.
        network.clearConnectionCache();
        dir.reset();
    }
};
