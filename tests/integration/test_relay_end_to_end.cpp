// A host application state with internet access on, the real relay program on loopback and a client
// that reaches the host only through the relay.
#include "app_state.h"
#include "discovery/discovery_service.h"
#include "fake_dns_sd.h"
#include "index/file_index.h"
#include "receiving/transfers_service.h"
#include "test_shell.h"
#include "test_support.h"
#include "tunnel/relay_client.h"
#include "utils/errors.h"
#include "wire_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

using protocol::RouteId;

using namespace std::chrono_literals;

namespace {

// Starts the relay program on a free loopback port and returns its address, or an empty text.
QString launchRelay(QProcess &process, const QString &dataFile, const QStringList &extra = {},
                    const QString &port = QStringLiteral("0")) {
    process.setProgram(QStringLiteral(SENDWICK_RELAY_BINARY));
    process.setArguments(QStringList{QStringLiteral("--address"), QStringLiteral("127.0.0.1"),
                                     QStringLiteral("--port"), port, QStringLiteral("--data"), dataFile} +
                         extra);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(10000))
        return QString();
    static const QRegularExpression listening(QStringLiteral("listening on ([^\\s]+)"));
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        process.waitForReadyRead(200);
        out += process.readAllStandardOutput();
        if (const auto m = listening.match(QString::fromUtf8(out)); m.hasMatch())
            return QStringLiteral("http://") + m.captured(1);
    }
    return QString();
}

} // namespace

class RelayEndToEndTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // Shared by the tests, except that the one about refusals also starts a second relay with a
    // secret.
    QProcess relay;
    QString relayUrl;

    // Gives each name its own folder for files and settings, so hosts of different tests do not
    // mix. It needs relayUrl, and returns a state that is initialised but not yet hosting.
    std::unique_ptr<AppState> makeHost(const QString &name) {
        QDir().mkpath(dir.filePath(name + "/share"));
        AppState::Services services;
        services.shell = std::make_shared<TestShell>(dir.filePath(name));
        services.discovery = std::make_unique<DiscoveryService>(std::make_unique<FakeDnsSd>());
        services.hostPort = 0;
        services.autoSyncInterval = 1h;
        auto settings = makeTestSettings(dir.filePath(name + "/config"));
        // Stored with a slash at the end, while the client's addresses are built without one: both
        // forms have to lead to the same relay.
        settings->prefs()->setValue(QStringLiteral("relay_url"), relayUrl + QStringLiteral("/"));
        auto state = std::make_unique<AppState>(std::move(settings), std::move(services));
        runTask(state->init());
        return state;
    }

private slots:
    void initTestCase() {
        relayUrl = launchRelay(relay, dir.filePath(QStringLiteral("relay.sqlite")));
        // A failure here keeps Qt from running the tests, which would all lack a relay.
        QVERIFY(!relayUrl.isEmpty());
    }
    void cleanupTestCase() {
        relay.terminate();
        relay.waitForFinished(10000);
    }

    void pairListDownloadDeleteThroughTheRelay() {
        auto host = makeHost(QStringLiteral("host"));
        const QString big = dir.filePath(QStringLiteral("host/share/big.bin"));
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QByteArray block(1 << 20, '\0');
            for (int i = 0; i < 50; ++i) {
                block.fill(char('a' + i % 26));
                block[7] = char(i);
                f.write(block);
            }
        }
        runTask(host->addFolder({dir.filePath(QStringLiteral("host/share")), QStringLiteral("share"), {}}));
        runTask(host->setHostInternetEnabled(true));
        QCOMPARE(host->relay()->status(), RelayStatus::disconnected); // not hosting yet
        runTask(host->startHosting());
        QTRY_COMPARE_WITH_TIMEOUT(host->relay()->status(), RelayStatus::connected, 10000);

        const QString base = relayUrl + QString::fromLatin1(testWire::relayBase(host->deviceId().toLatin1()));
        ClientService client;
        const QString token =
            runTask(client.pair(base, host->pin(), QStringLiteral("cafe0001"), QStringLiteral("Far away")));
        // The token proof passes through the relay like any other request.
        runTask(client.proveHost(base, token, host->deviceId()));
        const auto files = runTask(client.listFiles(base, token, 30s));
        QCOMPARE(files.size(), 1);
        QTemporaryDir out;
        runTask(client.download(base, token, files[0], out.filePath(QStringLiteral("big.bin"))));
        QCOMPARE(fileDigest(out.filePath(QStringLiteral("big.bin"))), fileDigest(big));
        runTask(client.deleteOnHost(base, token, files[0].id));
        QVERIFY(!QFile::exists(big));

        // Another device claiming the same id with its own key is refused.
        QWebSocket impostor;
        QNetworkRequest request(
            QUrl(relayUrl.replace(QStringLiteral("http://"), QStringLiteral("ws://")) +
                 QString::fromLatin1(testWire::tunnelTarget(host->deviceId().toLatin1()))));
        relayUrl.replace(QStringLiteral("ws://"), QStringLiteral("http://"));
        request.setRawHeader(testWire::hostKeyHeader(), QByteArray(64, 'f'));
        QSignalSpy connected(&impostor, &QWebSocket::connected);
        QSignalSpy failed(&impostor, &QWebSocket::disconnected);
        impostor.open(request);
        QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty() || !connected.isEmpty(), 10000);
        QVERIFY(connected.isEmpty());
        QCOMPARE(host->relay()->status(), RelayStatus::connected);
        QCOMPARE(runTask(client.listFiles(base, token, 30s)).size(), 0);

        runTask(host->stopHosting());
        QCOMPARE(host->relay()->status(), RelayStatus::disconnected);
        QTest::qWait(200);
        try {
            runTask(client.listFiles(base, token, 30s));
            QFAIL("a host that stopped sharing answered");
        } catch (const AppError &e) {
            QCOMPARE(e.text(), QStringLiteral("Host is offline."));
        }
    }

    // The relay is killed half way through a download and started again: the download waits, then asks
    // the host through the relay for the rest only (206), and the file is whole.
    void downloadThroughTheRelayResumesAfterTheRelayRestarts() {
        auto host = makeHost(QStringLiteral("resume-host"));
        host->relay()->setSecondLength(100ms);
        const QString big = dir.filePath(QStringLiteral("resume-host/share/big.bin"));
        QByteArray content(64 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char((i * 2654435761u) >> 24);
        writeFile(big, content);
        runTask(host->addFolder(
            {dir.filePath(QStringLiteral("resume-host/share")), QStringLiteral("share"), {}}));
        runTask(host->setHostInternetEnabled(true));
        runTask(host->startHosting());
        QTRY_COMPARE_WITH_TIMEOUT(host->relay()->status(), RelayStatus::connected, 10000);

        auto client = makeHost(QStringLiteral("resume-client"));
        client->transfers()->setBackoff(100ms, 300ms);
        const QString base = relayUrl + QString::fromLatin1(testWire::relayBase(host->deviceId().toLatin1()));
        const QString token =
            runTask(client->client()->pair(base, host->pin(), client->deviceId(), "Far away"));
        runTask(client->client()->proveHost(base, token, host->deviceId()));
        const auto files = runTask(client->client()->listFiles(base, token, 30s));
        QCOMPARE(files.size(), 1);

        static QStringList partial;
        partial.clear();
        // The host's line per request tells a range's answer (206) from a whole one.
        QLoggingCategory::setFilterRules(QStringLiteral("sendwick.host.requests.debug=true"));
        const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
                if (text.contains(" GET 206 " + testWire::pathText(RouteId::download)))
                    partial.append(text);
            });
        const Peer peer{host->deviceId(), QStringLiteral("Host"), QString(), 0, false};
        const QString key =
            client->transfers()->start(peer, files[0], TransfersService::Origin::single, {}, base, token);
        const auto received = [&] {
            const TransfersService::Transfer *t = client->transfers()->find(key);
            return t ? t->received : 0;
        };
        QElapsedTimer clock;
        clock.start();
        while (received() < content.size() / 2 && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QVERIFY(received() < content.size());
        relay.kill();
        relay.waitForFinished(10000);
        QTRY_COMPARE_WITH_TIMEOUT(client->transfers()->find(key)->state, TransfersService::State::waiting,
                                  30000);
        const QString port = relayUrl.section(QLatin1Char(':'), -1);
        QCOMPARE(launchRelay(relay, dir.filePath(QStringLiteral("relay.sqlite")), {}, port), relayUrl);
        QTRY_COMPARE_WITH_TIMEOUT(client->transfers()->find(key)->state, TransfersService::State::done,
                                  60000);
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(fileDigest(client->transfers()->find(key)->path), fileDigest(big));
        QVERIFY(!partial.isEmpty());
        runTask(host->stopHosting());
    }

    // The relay's refusals reach the status: a wrong secret (401) and an id held by another key (403).
    void refusedClaimsAreNamed() {
        QProcess guarded;
        const QString guardedUrl = launchRelay(guarded, dir.filePath(QStringLiteral("guarded.sqlite")),
                                               {QStringLiteral("--secret"), QStringLiteral("right-secret")});
        QVERIFY(!guardedUrl.isEmpty());
        auto host = makeHost(QStringLiteral("refused"));
        runTask(host->setHostInternetEnabled(true));
        runTask(host->startHosting());
        runTask(host->setRelaySettings(guardedUrl, QStringLiteral("wrong-secret")));
        QTRY_COMPARE_WITH_TIMEOUT(host->relay()->problem(), RelayProblem::wrongSecret, 10000);
        QCOMPARE(host->relay()->status(), RelayStatus::connecting);
        runTask(host->setRelaySettings(std::nullopt, QString()));
        QTRY_COMPARE_WITH_TIMEOUT(host->relay()->problem(), RelayProblem::wrongSecret, 10000);
        runTask(host->setRelaySettings(std::nullopt, QStringLiteral("right-secret")));
        QTRY_COMPARE_WITH_TIMEOUT(host->relay()->status(), RelayStatus::connected, 10000);
        QCOMPARE(host->relay()->problem(), RelayProblem::none);

        RelayClient impostor(host->deviceId(), QString(64, QLatin1Char('f')), {});
        runTask(impostor.start(guardedUrl, QStringLiteral("right-secret")));
        QCOMPARE(impostor.status(), RelayStatus::connecting);
        QCOMPARE(impostor.problem(), RelayProblem::idHeld);
        runTask(impostor.stop());
        impostor.dispose();
        runTask(host->stopHosting());
        guarded.terminate();
        guarded.waitForFinished(10000);
    }

    void internetAccessFollowsTheSwitch() {
        auto host = makeHost(QStringLiteral("switch"));
        runTask(host->startHosting());
        // Hosting alone opens no tunnel; the switch has to be on as well.
        QCOMPARE(host->relay()->status(), RelayStatus::disconnected);
        runTask(host->setHostInternetEnabled(true));
        QTRY_COMPARE_WITH_TIMEOUT(host->relay()->status(), RelayStatus::connected, 10000);
        runTask(host->setHostInternetEnabled(false));
        // Compared without waiting, since the tunnel must be closed by the time the task is done.
        QCOMPARE(host->relay()->status(), RelayStatus::disconnected);
        // Turning internet access off ends the tunnel only; the host goes on sharing.
        QVERIFY(host->isHosting());
        runTask(host->stopHosting());
    }
};

QTEST_GUILESS_MAIN(RelayEndToEndTest)
#include "test_relay_end_to_end.moc"
