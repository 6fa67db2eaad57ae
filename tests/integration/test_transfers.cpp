#include "host_server_fixture.h"
#include "receiving/client_service.h"
#include "receiving/peer_addressing.h"
#include "receiving/transfers_service.h"

#include <QProcess>
#include <QTcpServer>

using namespace std::chrono_literals;

// Between the client and the host: passes bytes both ways and counts what the host sends. At a chosen
// number of host bytes it breaks the link the way a test asks: closing it, or holding it (the bytes
// stop, the connection stays, as when a cable is pulled).
class LinkProxy : public QObject {
public:
    enum class Break { none, close, hold };

    explicit LinkProxy(quint16 upstream) : upstreamPort(upstream) {
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = server.nextPendingConnection())
                adopt(client);
        });
    }
    quint16 port() const { return server.serverPort(); }
    void setUpstream(quint16 value) { upstreamPort = value; }

    // Breaks the link once `hostBytes` have passed from the host; new connections pass again.
    void breakAt(qint64 hostBytes, Break how) {
        breakPoint = hostBytes;
        breakKind = how;
        broken = false;
    }
    bool hasBroken() const { return broken; }
    qint64 hostBytes() const { return fromHost; }
    qint64 hostBytesAfterBreak() const { return afterBreak; }
    // Holds every connection from now on, new ones too, until release.
    void holdAll() { holding = true; }
    void release() {
        holding = false;
        for (auto &pair : pairs)
            if (pair.host && pair.client && !pair.held)
                pump(pair);
    }

private:
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> host;
        bool held = false;   // this one was held at the break: it never moves again
        bool closed = false; // one side went: nothing more passes
    };

    void adopt(QTcpSocket *client) {
        auto *host = new QTcpSocket(this);
        client->setParent(this);
        pairs.append(Pair{client, host});
        const qsizetype at = pairs.size() - 1;
        host->connectToHost(QHostAddress::LocalHost, upstreamPort);
        const auto both = [this, at] { pump(pairs[at]); };
        connect(client, &QTcpSocket::readyRead, this, both);
        connect(host, &QTcpSocket::readyRead, this, both);
        connect(host, &QTcpSocket::connected, this, both);
        const auto closeBoth = [this, at] {
            Pair &pair = pairs[at];
            if (pair.held || pair.closed)
                return;
            pump(pair);
            pair.closed = true;
            if (pair.client)
                pair.client->disconnectFromHost();
            if (pair.host)
                pair.host->disconnectFromHost();
        };
        connect(client, &QTcpSocket::disconnected, this, closeBoth);
        connect(host, &QTcpSocket::disconnected, this, closeBoth);
        connect(host, &QTcpSocket::errorOccurred, this, closeBoth);
    }

    void pump(Pair &pair) {
        if (pair.held || pair.closed || holding || !pair.client || !pair.host ||
            pair.client->state() != QAbstractSocket::ConnectedState)
            return;
        if (pair.host->state() == QAbstractSocket::ConnectedState)
            pair.host->write(pair.client->readAll());
        for (;;) {
            qint64 room = pair.host->bytesAvailable();
            if (room <= 0)
                break;
            if (!broken && breakKind != Break::none)
                room = std::min(room, breakPoint - fromHost);
            if (room > 0) {
                const QByteArray bytes = pair.host->read(room);
                pair.client->write(bytes);
                fromHost += bytes.size();
                if (broken)
                    afterBreak += bytes.size();
            }
            if (!broken && breakKind != Break::none && fromHost >= breakPoint) {
                broken = true;
                if (breakKind == Break::close) {
                    pair.client->flush();
                    pair.client->abort();
                    pair.host->abort();
                } else {
                    pair.held = true;
                }
                return;
            }
        }
    }

    QTcpServer server;
    quint16 upstreamPort;
    QList<Pair> pairs;
    qint64 fromHost = 0;
    qint64 afterBreak = 0;
    qint64 breakPoint = 0;
    Break breakKind = Break::none;
    bool broken = false;
    bool holding = false;
};

Q_DECLARE_METATYPE(LinkProxy::Break)

// A real host and the transfers of a real client on loopback, with a proxy between them that breaks the
// link mid-download.
class TransfersTest : public HostServerFixture {
    Q_OBJECT

    static constexpr qint64 fileBytes = 8 * 1024 * 1024 + 321;
    // What may cross after a break beyond the rest of the file: the answer's head, and over TLS the
    // handshake of the new connection (the certificate, under 4 KiB) and each record's framing (at most 29
    // bytes per 16 KiB record of the remainder, the file's bytes at most half of it).
    static constexpr qint64 headSlack = 4096 + 4096 + (fileBytes / 16384 + 1) * 29;

    QByteArray content;
    std::unique_ptr<QTemporaryDir> clientDir;
    std::unique_ptr<LinkProxy> proxy;
    std::unique_ptr<ClientService> client;
    std::unique_ptr<PeerAddressing> addressing;
    std::unique_ptr<TransfersService> transfers;
    QList<QString> recorded;

    QString downloads() const { return clientDir->filePath(QStringLiteral("downloads")); }
    QString journal() const { return clientDir->filePath(QStringLiteral("config/transfers.json")); }
    Peer hostPeer() const {
        return Peer{settings->deviceId(), QStringLiteral("Studio PC"), QStringLiteral("127.0.0.1"),
                    int(proxy->port()), true};
    }
    SharedFile listed(const QString &name) const {
        SharedFile file = *index->fileById(idOf(name));
        file.absolutePath.clear();
        return file;
    }

    void openClient() {
        client = std::make_unique<ClientService>();
        client->setStallTimeout(700ms);
        addressing = std::make_unique<PeerAddressing>(
            PeerAddressing::Sources{[] { return QString(); }, [] { return QList<Peer>(); }, {}});
        TransfersService::Parts parts;
        parts.client = client.get();
        parts.addressing = addressing.get();
        parts.tokenFor = [this](const QString &) { return std::optional(token); };
        parts.peerOf = [this](const QString &id) {
            return id == settings->deviceId() ? std::optional(hostPeer()) : std::nullopt;
        };
        parts.folder = [this] { return downloads(); };
        parts.record = [this](TransfersService::Transfer done) -> QCoro::Task<void> {
            recorded.append(done.path);
            co_return;
        };
        parts.journalPath = journal();
        transfers = std::make_unique<TransfersService>(std::move(parts));
        transfers->setBackoff(50ms, 200ms);
    }

    void closeClient() {
        transfers.reset();
        addressing.reset();
        if (client)
            client->dispose();
        client.reset();
    }

    QByteArray saved(const QString &name) const {
        QFile file(QDir(downloads()).filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }
    QStringList leftInDownloads() const {
        return QDir(downloads()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    QString startBig() { return transfers->start(hostPeer(), listed(QStringLiteral("big.bin"))); }
    TransfersService::State stateOf(const QString &key) const {
        const TransfersService::Transfer *t = transfers->find(key);
        return t ? t->state : TransfersService::State::failed;
    }
    qint64 partSize() const { return QFileInfo(QDir(downloads()).filePath("big.bin.part")).size(); }

private slots:
    void init() {
        setUp();
        content = randomBytes(fileBytes);
        writeFile(shareDir + QStringLiteral("/big.bin"), content);
        waitFor(index->refresh());
        clientDir = std::make_unique<QTemporaryDir>();
        QDir().mkpath(downloads());
        proxy = std::make_unique<LinkProxy>(quint16(server->port()));
        recorded.clear();
        openClient();
    }
    void cleanup() {
        closeClient();
        proxy.reset();
        clientDir.reset();
        tearDown();
    }

    // Broken at half way and taken up again by itself: the file is whole, and the host sent little
    // more than the rest of it after the break.
    void resumesAfterABreak_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("connection closed") << "close";
        QTest::newRow("link gone quiet") << "hold";
        QTest::newRow("host stopped and started") << "host";
        QTest::newRow("host program replaced") << "restart";
    }

    void resumesAfterABreak() {
        QFETCH(QString, how);
        proxy->breakAt(fileBytes / 2, how == "close" ? LinkProxy::Break::close : LinkProxy::Break::hold);
        const QString key = startBig();
        QTRY_VERIFY_WITH_TIMEOUT(proxy->hasBroken(), 10000);
        if (how == "host" || how == "restart") {
            // No host for a while: attempts fail and wait.
            waitFor(server->stop());
            if (how == "restart") {
                server.reset();
                server = std::make_unique<HostServer>(index.get(), settings.get());
                server->setPreferredPort(0);
            }
            QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::waiting, 10000);
            const TransfersService::Transfer *waiting = transfers->find(key);
            QVERIFY(!waiting->reason.isEmpty());
            waitFor(server->start());
            proxy->setUpstream(quint16(server->port()));
        }
        const qint64 hostBytesAtBreak = proxy->hostBytes();
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::done, 20000);
        QVERIFY(saved("big.bin") == content);
        QCOMPARE(leftInDownloads(), QStringList{"big.bin"});
        QCOMPARE(recorded.size(), 1);
        // Only the tail the client did not have came again (the client held at least what it wrote).
        QVERIFY2(proxy->hostBytesAfterBreak() <= fileBytes - hostBytesAtBreak + 4 * 1024 * 1024 + headSlack,
                 qPrintable(QString::number(proxy->hostBytesAfterBreak())));
        QVERIFY2(proxy->hostBytesAfterBreak() < fileBytes * 3 / 4,
                 qPrintable(QString::number(proxy->hostBytesAfterBreak())));
    }

    // The bytes after the break are exactly the part's remainder, counted on the host's side.
    void bytesAfterTheBreakAreTheRemainder() {
        proxy->breakAt(fileBytes / 2, LinkProxy::Break::close);
        const QString key = startBig();
        QTRY_VERIFY_WITH_TIMEOUT(proxy->hasBroken(), 10000);
        proxy->holdAll();
        // Until the next attempt the part holds what arrived before the break.
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::waiting, 10000);
        const qint64 held = partSize();
        QVERIFY(held > 0 && held <= fileBytes / 2);
        proxy->release();
        transfers->retry(key);
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::done, 20000);
        QVERIFY(saved("big.bin") == content);
        const qint64 after = proxy->hostBytesAfterBreak();
        QVERIFY2(
            after >= fileBytes - held && after <= fileBytes - held + headSlack,
            qPrintable(QStringLiteral("%1 after the break for %2 left").arg(after).arg(fileBytes - held)));
    }

    // Straight from the host, the body reaches the part in large blocks, a write each, rather than in the
    // TLS layer's 4 KiB pieces (each of which was a wake-up, a read and a write of its own).
    void bodyIsWrittenInLargeBlocks() {
        waitFor(client->proveHost(base(), token, settings->deviceId()));
        int writes = 0;
        ClientService::PartCallbacks callbacks;
        callbacks.onReceived = [&writes](qint64) { ++writes; };
        const QString part = QDir(downloads()).filePath(QStringLiteral("direct.bin.part"));
        waitFor(client->downloadPart(base(), token, listed(QStringLiteral("big.bin")), part, {}, callbacks));
        QVERIFY(saved(QStringLiteral("direct.bin.part")) == content);
        // On average 256 KiB or more a write (blocks of up to 1 MiB, or what came within a short wait).
        QVERIFY2(writes <= fileBytes / (256 * 1024), qPrintable(QStringLiteral("%1 writes").arg(writes)));
    }

    // A file that changed on the host between the break and the next attempt is fetched whole.
    void changedFileStartsOver() {
        proxy->breakAt(fileBytes / 2, LinkProxy::Break::close);
        const QString key = startBig();
        QTRY_VERIFY_WITH_TIMEOUT(proxy->hasBroken(), 10000);
        proxy->holdAll();
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::waiting, 10000);
        QByteArray changed = content;
        std::reverse(changed.begin(), changed.end());
        writeFile(shareDir + QStringLiteral("/big.bin"), changed, QDateTime::currentDateTime().addSecs(10));
        proxy->release();
        transfers->retry(key);
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::done, 20000);
        QVERIFY(saved("big.bin") == changed);
        QVERIFY(proxy->hostBytesAfterBreak() >= fileBytes);
    }

    void pauseKeepsThePartAndResumeFinishes() {
        proxy->breakAt(fileBytes / 2, LinkProxy::Break::hold);
        const QString key = startBig();
        QTRY_VERIFY_WITH_TIMEOUT(proxy->hasBroken(), 10000);
        transfers->pause(key);
        QCOMPARE(stateOf(key), TransfersService::State::paused);
        QTest::qWait(100);
        QCOMPARE(stateOf(key), TransfersService::State::paused);
        QVERIFY(partSize() > 0);
        QCOMPARE(leftInDownloads(), QStringList{"big.bin.part"});
        transfers->resume(key);
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::done, 20000);
        QVERIFY(saved("big.bin") == content);
    }

    void cancelRemovesThePart() {
        proxy->breakAt(fileBytes / 2, LinkProxy::Break::hold);
        const QString key = startBig();
        QTRY_VERIFY_WITH_TIMEOUT(proxy->hasBroken(), 10000);
        transfers->cancel(key);
        QVERIFY(!transfers->find(key));
        QTest::qWait(100);
        QCOMPARE(leftInDownloads(), QStringList());
        QVERIFY(recorded.isEmpty());
        // The name is free for the next download of it.
        const QString again = startBig();
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(again), TransfersService::State::done, 20000);
        QCOMPARE(leftInDownloads(), QStringList{"big.bin"});
    }

    // Asked for again while it runs (a page reopened, a batch beside the automatic pass): one download.
    void sameFileIsFetchedOnce() {
        proxy->breakAt(fileBytes / 2, LinkProxy::Break::hold);
        const QString key = startBig();
        QCOMPARE(startBig(), key);
        QCOMPARE(transfers->transfers().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(proxy->hasBroken(), 10000);
        transfers->pause(key);
        transfers->resume(key);
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::done, 20000);
        QCOMPARE(leftInDownloads(), QStringList{"big.bin"});
    }

    // A batch's pause and cancel reach every file of it; its end is told once.
    void batchPausesAndEnds() {
        writeFile(shareDir + QStringLiteral("/small.txt"), "small");
        waitFor(index->refresh());
        proxy->breakAt(fileBytes / 2, LinkProxy::Break::hold);
        QSignalSpy ended(transfers.get(), &TransfersService::batchEnded);
        const QString batch = transfers->startBatch(
            hostPeer(), {listed(QStringLiteral("big.bin")), listed(QStringLiteral("small.txt"))});
        QTRY_VERIFY_WITH_TIMEOUT(proxy->hasBroken(), 10000);
        transfers->pauseBatch(batch);
        for (const auto &t : transfers->transfers())
            QVERIFY(t.state == TransfersService::State::paused || t.state == TransfersService::State::done);
        transfers->resumeBatch(batch);
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);
        QCOMPARE(ended.at(0).at(2).toInt(), 2);
        QCOMPARE(ended.at(0).at(3).toInt(), 2);
        QVERIFY(saved("big.bin") == content);
        QCOMPARE(saved("small.txt"), QByteArray("small"));
    }

    // The network changed meanwhile: proofs were forgotten, and a retry proves the host again instead of
    // failing with "Not the device you paired with" and sending nothing.
    void retryAfterForgottenProofsTriesAgain() {
        proxy->breakAt(fileBytes / 2, LinkProxy::Break::close);
        const QString key = startBig();
        QTRY_VERIFY_WITH_TIMEOUT(proxy->hasBroken(), 10000);
        proxy->holdAll();
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::waiting, 10000);
        client->forgetAllProofs();
        proxy->release();
        transfers->hostMayBeBack();
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::done, 20000);
        QVERIFY(saved("big.bin") == content);
    }

    // Quitting keeps the part and the journal; the next start goes on from there, under the same name.
    void quitAndStartAgainResumes() {
        proxy->breakAt(fileBytes / 2, LinkProxy::Break::hold);
        startBig();
        QTRY_VERIFY_WITH_TIMEOUT(proxy->hasBroken(), 10000);
        // The client writes what it got in blocks: wait until the part holds most of what came before the
        // break, or the resume rightly fetches more than the rest.
        QTRY_VERIFY_WITH_TIMEOUT(partSize() > fileBytes / 4, 10000);
        closeClient();
        QCOMPARE(leftInDownloads(), QStringList{"big.bin.part"});
        openClient();
        transfers->restore();
        const QString key = TransfersService::keyOf(settings->deviceId(), idOf(QStringLiteral("big.bin")));
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::done, 20000);
        QVERIFY(saved("big.bin") == content);
        QCOMPARE(leftInDownloads(), QStringList{"big.bin"});
        QVERIFY(proxy->hostBytesAfterBreak() < fileBytes * 3 / 4);
    }

    // The client is killed (SIGKILL) mid-download; the next start resumes it: no empty file, no "(1)".
    void killedClientResumesAtNextStart() {
        closeClient(); // the child's alone until it is killed
        proxy->breakAt(fileBytes / 2, LinkProxy::Break::hold);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TRANSFERS_CHILD_PORT"), QString::number(proxy->port()));
        env.insert(QStringLiteral("TRANSFERS_CHILD_TOKEN"), token);
        env.insert(QStringLiteral("TRANSFERS_CHILD_HOST"), settings->deviceId());
        env.insert(QStringLiteral("TRANSFERS_CHILD_DIR"), clientDir->path());
        env.insert(QStringLiteral("TRANSFERS_CHILD_FILE"),
                   QString::fromUtf8(listed(QStringLiteral("big.bin")).toClientJson()));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(proxy->hasBroken(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(partSize() > fileBytes / 4, 10000);
        child.kill(); // SIGKILL: nothing of the child's own runs after it
        QVERIFY(child.waitForFinished());

        openClient();
        transfers->restore();
        const QString key = TransfersService::keyOf(settings->deviceId(), idOf(QStringLiteral("big.bin")));
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::done, 20000);
        QVERIFY(saved("big.bin") == content);
        QCOMPARE(leftInDownloads(), QStringList{"big.bin"});
        QVERIFY(proxy->hostBytesAfterBreak() < fileBytes * 3 / 4);
    }

    // A download into a folder of its own keeps it through the journal; a restore told to take up only
    // other downloads leaves this one in the journal as it was, for the next one to finish.
    void ownFolderAndUnwantedEntriesSurviveTheJournal() {
        QTemporaryDir elsewhere;
        proxy->breakAt(fileBytes / 2, LinkProxy::Break::hold);
        const QString key =
            transfers->start(hostPeer(), listed(QStringLiteral("big.bin")), TransfersService::Origin::single,
                             QString(), QString(), QString(), elsewhere.path());
        const QString part = elsewhere.filePath(QStringLiteral("big.bin.part"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 0, 10000);
        closeClient();

        openClient();
        transfers->restore([](const QString &) { return false; });
        QCOMPARE(transfers->transfers().size(), 0);
        closeClient();
        QVERIFY(QFileInfo::exists(part));

        openClient();
        transfers->restore();
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(key), TransfersService::State::done, 20000);
        QCOMPARE(transfers->find(key)->path, elsewhere.filePath(QStringLiteral("big.bin")));
        QFile whole(elsewhere.filePath(QStringLiteral("big.bin")));
        QVERIFY(whole.open(QIODevice::ReadOnly) && whole.readAll() == content);
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"big.bin"});
        QCOMPARE(leftInDownloads(), QStringList());
        QVERIFY(proxy->hostBytesAfterBreak() < fileBytes * 3 / 4);
    }

    // Partial files of earlier versions go at start; a part whose device was forgotten goes too.
    void startCleansUpUntrackedParts() {
        writeFile(QDir(downloads()).filePath(".photo.jpg.1a2b3c.part"), "old");
        writeFile(QDir(downloads()).filePath("someone else's.part"), "theirs");
        proxy->breakAt(fileBytes / 2, LinkProxy::Break::hold);
        startBig();
        QTRY_VERIFY_WITH_TIMEOUT(partSize() > 0, 10000);
        closeClient();
        openClient();
        // The device is forgotten before the next start.
        TransfersService::Parts parts;
        transfers.reset();
        parts.client = client.get();
        parts.addressing = addressing.get();
        parts.tokenFor = [](const QString &) { return std::optional<QString>(); };
        parts.peerOf = [](const QString &) { return std::optional<Peer>(); };
        parts.folder = [this] { return downloads(); };
        parts.journalPath = journal();
        transfers = std::make_unique<TransfersService>(std::move(parts));
        transfers->restore();
        QCOMPARE(transfers->transfers().size(), 0);
        QCOMPARE(leftInDownloads(), QStringList{"someone else's.part"});
    }
};

// The child of killedClientResumesAtNextStart: downloads until it is killed.
static int runChild() {
    const QString dir = qEnvironmentVariable("TRANSFERS_CHILD_DIR");
    ClientService client;
    PeerAddressing addressing(
        PeerAddressing::Sources{[] { return QString(); }, [] { return QList<Peer>(); }, {}});
    const Peer host{qEnvironmentVariable("TRANSFERS_CHILD_HOST"), QStringLiteral("Studio PC"),
                    QStringLiteral("127.0.0.1"), qEnvironmentVariableIntValue("TRANSFERS_CHILD_PORT"), true};
    TransfersService::Parts parts;
    parts.client = &client;
    parts.addressing = &addressing;
    parts.tokenFor = [](const QString &) {
        return std::optional(qEnvironmentVariable("TRANSFERS_CHILD_TOKEN"));
    };
    parts.peerOf = [host](const QString &) { return std::optional(host); };
    parts.folder = [dir] { return dir + QStringLiteral("/downloads"); };
    parts.journalPath = dir + QStringLiteral("/config/transfers.json");
    TransfersService transfers(std::move(parts));
    const auto file = SharedFile::fromClientJson(
        QJsonDocument::fromJson(qEnvironmentVariable("TRANSFERS_CHILD_FILE").toUtf8()).object());
    if (!file)
        return 2;
    transfers.start(host, *file);
    return QCoreApplication::exec();
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("TRANSFERS_CHILD_DIR"))
        return runChild();
    TransfersTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_transfers.moc"
