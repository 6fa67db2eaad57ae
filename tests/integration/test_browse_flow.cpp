// The receiving side against a real host: a second application state shares a folder through its real
// host server, and the view models pair with it, list, download, restore and delete through the real
// client, as the screens do. The process moves into a network namespace of its own whose one veth
// interface gives the host a LAN address, so the host is found and reached as on a LAN without touching
// the machine's network.
#include "app_state.h"
#include "discovery/discovery_service.h"
#include "fake_dns_sd.h"
#include "fake_http_server.h"
#include "index/file_index.h"
#include "platform/desktop_shell.h"
#include "snackbar_queue.h"
#include "test_support.h"
#include "ui/client/browse_model.h"
#include "ui/client/pairing_flow.h"
#include "ui/client/peer_sections.h"
#include "ui/client/remote_pictures.h"
#include "wire_paths.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMetaEnum>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickTextureFactory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using protocol::RouteId;

using namespace std::chrono_literals;

namespace {

// The name of a row's control (a FileControl enumerator), as the tests spell it.
QString controlKey(const QVariant &value) {
    return QString::fromLatin1(QMetaEnum::fromType<FileControl::Value>().valueToKey(value.toInt()));
}

const QString lanAddress = QStringLiteral("10.213.78.1");

// Well-known folders in the test's own directory; opening a file only records it.
class TestShell : public DesktopShell {
public:
    explicit TestShell(QString downloads) : dir(std::move(downloads)) {}
    std::optional<QString> downloadsFolder() const override { return dir; }
    QString documentsFolder() const override { return dir; }
    QCoro::Task<void> openFile(QString path) override {
        opened << path;
        co_return;
    }
    QCoro::Task<void> revealFile(QString path) override {
        revealed << path;
        co_return;
    }
    QCoro::Task<void> setLaunchAtSignIn(bool) override { co_return; }
    QString dir;
    QStringList opened, revealed;
};

QByteArray jpeg(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkYellow);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes;
}

struct Device {
    QTemporaryDir dir;
    FakeDnsSd *dns = nullptr;
    std::shared_ptr<TestShell> shell;
    std::unique_ptr<AppState> state;

    Device() {
        QDir().mkpath(dir.filePath("share"));
        QDir().mkpath(dir.filePath("downloads"));
        auto dnsSd = std::make_unique<FakeDnsSd>();
        dns = dnsSd.get();
        shell = std::make_shared<TestShell>(dir.filePath("downloads"));
        AppState::Services services;
        services.shell = shell;
        services.discovery = std::make_unique<DiscoveryService>(std::move(dnsSd));
        services.hostPort = 0;
        services.autoSyncInterval = 1h; // no automatic pass interferes
        state = std::make_unique<AppState>(makeTestSettings(dir.filePath("config")), std::move(services));
        runTask(state->init());
    }
    QString share(const QString &name) const { return dir.filePath("share/" + name); }
};

// Every message the window would show, in order; each is taken off the bar as soon as it appears.
struct MessageLog {
    OrvaneSnackbarQueue queue;
    QStringList texts;
    QStringList actions;
    MessageLog() {
        QObject::connect(&queue, &OrvaneSnackbarQueue::currentChanged, &queue, [this] {
            if (!queue.showing())
                return;
            texts << queue.text();
            actions << queue.actionLabel();
            if (queue.actionLabel().isEmpty())
                QTimer::singleShot(0, &queue, [this] { queue.dismiss(); });
        });
    }
};

} // namespace

class BrowseFlowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Device> host;
    std::unique_ptr<Device> client;
    Peer peer;

    // A browse page on the client for the host, with its messages logged.
    std::unique_ptr<BrowseModel> openPage(MessageLog &log) {
        auto page = std::make_unique<BrowseModel>();
        page->setAppState(client->state.get());
        page->setMessages(&log.queue);
        page->setPeer(peer);
        runTask(page->load());
        return page;
    }

    QString idOf(const BrowseModel &page, const QString &name) {
        for (const auto &file : page.filtered())
            if (file.name == name)
                return file.id;
        return {};
    }

    QString controlOf(const BrowseModel &page, const QString &name) {
        for (int row = 0; row < page.rowCount(); ++row)
            if (page.index(row).data(BrowseModel::NameRole).toString() == name)
                return controlKey(page.index(row).data(BrowseModel::ControlRole));
        return QStringLiteral("missing");
    }

private slots:
    void initTestCase() {
        if (!enterPrivateNetwork(lanAddress))
            QSKIP("needs root for a private network namespace");
        host = std::make_unique<Device>();
        client = std::make_unique<Device>();
        writeFile(host->share("a.txt"), "first file");
        writeFile(host->share("b.txt"), "second file, a little longer");
        writeFile(host->share("c.txt"), "third");
        writeFile(host->share("photo.jpg"), jpeg({1200, 800}));
        runTask(host->state->addFolder({host->dir.filePath("share"), QStringLiteral("Share"), {}}));
        runTask(host->state->startHosting());
        QVERIFY(host->state->hostPort() > 0);
        client->dns->announce(host->state->deviceId(), QStringLiteral("Host"), lanAddress,
                              host->state->hostPort());
        QCOMPARE(client->state->discovery()->peers().size(), 1);
        peer = client->state->discovery()->peers().first();
    }

    void pairWithPin() {
        MessageLog log;
        PeerSections sections;
        sections.setAppState(client->state.get());
        QCOMPARE(sections.rows().size(), 1);
        QCOMPARE(sections.rows().first().subtitle(), lanAddress + " · Tap to pair");
        QCOMPARE(sections.rows().first().tap(), PeerTap::Pair);

        PairingFlow flow;
        flow.setAppState(client->state.get());
        flow.setSections(&sections);
        flow.setMessages(&log.queue);
        QSignalSpy opened(&flow, &PairingFlow::openBrowse);

        const QString wrong = host->state->pin() == "000000" ? "111111" : "000000";
        QVERIFY(!runTask(flow.run(peer, wrong)));
        QTRY_COMPARE(log.texts, QStringList{"Incorrect PIN."});
        QVERIFY(!client->state->tokenFor(peer.id));
        QCOMPARE(opened.count(), 0);

        QVERIFY(runTask(flow.run(peer, " " + host->state->pin() + " ")));
        QVERIFY(client->state->tokenFor(peer.id));
        QCOMPARE(opened.count(), 1);
        // The list follows the state: the row now reads paired and opens the file list.
        QCOMPARE(sections.rows().first().subtitle(), lanAddress + " · Paired");
        QCOMPARE(sections.rows().first().tap(), PeerTap::Browse);
    }

    void listAndDownload() {
        MessageLog log;
        auto page = openPage(log);
        QCOMPARE(page->body(), BrowseBody::List);
        QCOMPARE(page->activeBaseUrl(),
                 std::optional(QStringLiteral("https://%1:%2").arg(lanAddress).arg(host->state->hostPort())));
        QCOMPARE(page->rowCount(), 4);
        page->setQuery("share/b");
        QCOMPARE(page->rowCount(), 1);
        page->setQuery("");

        const SharedFile photo = page->filtered().at(0);
        QCOMPARE(photo.name, QStringLiteral("photo.jpg"));
        runTask(page->download(photo));
        const QString saved = client->dir.filePath("downloads/photo.jpg");
        QTRY_COMPARE(log.texts, QStringList{"Saved to " + saved});
        QCOMPARE(log.actions, QStringList{"Open"});
        QCOMPARE(controlOf(*page, "photo.jpg"), QStringLiteral("Menu"));
        QVERIFY(QFile::exists(saved));

        // The message's "Open" opens the saved copy.
        log.queue.triggerAction();
        QTRY_COMPARE(client->shell->opened, QStringList{saved});
    }

    void thumbnailsAndPreview() {
        QQmlEngine engine;
        RemotePictures *pictures = RemotePictures::install(&engine, client->state->client());
        QCOMPARE(RemotePictures::install(&engine, client->state->client()), pictures);
        MessageLog log;
        auto page = openPage(log);
        pictures->publish(QStringLiteral("page"), *page->activeBaseUrl(), *page->token());
        const QString id = idOf(*page, "photo.jpg");

        const auto fetch = [&](const char *provider, const QString &fileId) {
            auto *images =
                static_cast<QQuickAsyncImageProvider *>(engine.imageProvider(QLatin1String(provider)));
            std::unique_ptr<QQuickImageResponse> response(images->requestImageResponse("page/" + fileId, {}));
            QSignalSpy done(response.get(), &QQuickImageResponse::finished);
            if (!done.wait(10000))
                return QSize(-2, -2);
            std::unique_ptr<QQuickTextureFactory> texture(response->textureFactory());
            const QSize size = texture->image().size();
            return RemotePictures::isPlaceholder(size) ? QSize() : size;
        };
        QCOMPARE(fetch(RemotePictures::thumbnailProvider, id), QSize(132, 88));
        QCOMPARE(fetch(RemotePictures::pictureProvider, id), QSize(1200, 800));
        // A document has no picture; the row keeps its icon.
        QCOMPARE(fetch(RemotePictures::thumbnailProvider, idOf(*page, "a.txt")), QSize());
    }

    void batchWithOneFailure() {
        MessageLog log;
        auto page = openPage(log);
        page->setSortIndex(int(SortOrder::nameAsc));
        for (const QString name : {"a.txt", "b.txt", "c.txt"})
            page->longPress(idOf(*page, name));
        QCOMPARE(page->downloadSelectedLabel(), QStringLiteral("Download (3)"));
        // The second file goes away on the host after the list was shown.
        QFile::remove(host->share("b.txt"));
        QTRY_VERIFY(!host->state->fileIndex()->fileById(idOf(*page, "b.txt")));

        runTask(page->downloadSelected());
        QTRY_COMPARE(log.texts, QStringList{"Downloaded 2 of 3 files"});
        QCOMPARE(controlOf(*page, "a.txt"), QStringLiteral("Menu"));
        QCOMPARE(controlOf(*page, "b.txt"), QStringLiteral("Retry"));
        QCOMPARE(controlOf(*page, "c.txt"), QStringLiteral("Menu"));
        QVERIFY(!page->selecting());
        QCOMPARE(page->selectedCount(), 0);
        QVERIFY(QFile::exists(client->dir.filePath("downloads/a.txt")));
        QVERIFY(!QFile::exists(client->dir.filePath("downloads/b.txt")));
    }

    void secondVisitRestoresTicks() {
        MessageLog log;
        auto page = openPage(log);
        QCOMPARE(controlOf(*page, "a.txt"), QStringLiteral("Menu"));
        QCOMPARE(controlOf(*page, "c.txt"), QStringLiteral("Menu"));
        QCOMPARE(controlOf(*page, "photo.jpg"), QStringLiteral("Menu"));
        QCOMPARE(controlOf(*page, "b.txt"), QStringLiteral("missing"));
        QCOMPARE(page->locationOf(idOf(*page, "a.txt"))->path,
                 std::optional(client->dir.filePath("downloads/a.txt")));

        // A file that changed on the host shows the plain control again.
        const QString id = idOf(*page, "c.txt");
        writeFile(host->share("c.txt"), "third, and now changed");
        QTRY_VERIFY(host->state->fileIndex()->fileById(id) &&
                    host->state->fileIndex()->fileById(id)->size == 22);
        auto again = openPage(log);
        QCOMPARE(controlOf(*again, "c.txt"), QStringLiteral("Download"));
        QCOMPARE(controlOf(*again, "a.txt"), QStringLiteral("Menu"));
        QVERIFY(log.texts.isEmpty());
    }

    void deleteOnHost() {
        MessageLog log;
        auto page = openPage(log);
        const QString photo = idOf(*page, "photo.jpg");
        QSignalSpy asked(page.get(), &BrowseModel::deleteConfirmationRequested);
        page->requestDelete(photo);
        QCOMPARE(asked.count(), 1);
        QCOMPARE(asked.first().at(2).toString(),
                 QStringLiteral("This permanently deletes \"photo.jpg\" on Host. Your downloaded copy is not "
                                "affected."));

        page->confirmDelete(photo);
        QTRY_COMPARE(log.texts, QStringList{"Deleted \"photo.jpg\" on host"});
        QCOMPARE(controlOf(*page, "photo.jpg"), QStringLiteral("missing"));
        QVERIFY(!QFile::exists(host->share("photo.jpg")));
        QVERIFY(QFile::exists(client->dir.filePath("downloads/photo.jpg")));
        QCOMPARE(openPage(log)->rowCount(), 2);
    }

    void deleteDeclinedByHost() {
        MessageLog log;
        auto page = openPage(log);
        const QString shared = host->dir.filePath("share");
        if (!makeUndeletable(shared))
            QSKIP("the shared folder cannot be made read-only here");
        page->confirmDelete(idOf(*page, "c.txt"));
        QTRY_COMPARE(log.texts, QStringList{"Deletion was declined on the host device."});
        QCOMPARE(controlOf(*page, "c.txt"), QStringLiteral("Download"));
        QVERIFY(QFile::exists(host->share("c.txt")));
        restoreDeletable(shared);
    }

    // A new PIN on the host revokes this device's token. The page offers no "Retry" that cannot work; the
    // device's row says pairing is needed and a tap asks for the PIN, after which the files list again.
    void newPinOnTheHostLeadsBackToPairing() {
        runTask(host->state->regeneratePin());
        MessageLog log;
        auto page = openPage(log);
        QCOMPARE(page->body(), BrowseBody::Error);
        QCOMPARE(page->errorText(), QStringLiteral("Pairing expired — re-pair."));
        QVERIFY(!page->retryHelps());

        PeerSections sections;
        sections.setAppState(client->state.get());
        QCOMPARE(sections.rows().first().subtitle(), lanAddress + " · Pairing needed — tap to pair");
        QCOMPARE(sections.rows().first().tap(), PeerTap::Pair);

        PairingFlow flow;
        flow.setAppState(client->state.get());
        flow.setSections(&sections);
        flow.setMessages(&log.queue);
        flow.begin();
        QVERIFY(runTask(flow.run(peer, host->state->pin())));
        QCOMPARE(sections.rows().first().subtitle(), lanAddress + " · Paired");
        QCOMPARE(sections.rows().first().tap(), PeerTap::Browse);
        QCOMPARE(openPage(log)->body(), BrowseBody::List);
    }

    // Last: something else now advertises the host's id on the LAN. It never receives the token; the
    // page goes on to the relay, behind which the real host proves itself, and the device list warns.
    // When the relay leads to the impostor too, the page says so instead of listing anything.
    void impostorNeverGetsTheToken() {
        FakeHttpServer impostor{QHostAddress(lanAddress)};
        impostor.on(testWire::path(RouteId::files),
                    {200, R"({"files":[]})", {{"Content-Type", "application/json"}}});
        impostor.handle(testWire::path(RouteId::proof), [](const FakeHttpServer::Request &) {
            return FakeHttpServer::Response{404, R"({"error":"unknown_token"})", {}};
        });
        FakeHttpServer relay;
        const QString hostUrl = QStringLiteral("https://127.0.0.1:%1").arg(host->state->hostPort());
        relay.forward(testWire::relayBase(peer.id.toUtf8()), hostUrl);
        client->state->settings()->prefs()->setValue(QStringLiteral("relay_url"), relay.baseUrl());
        client->dns->announce(peer.id, QStringLiteral("Host"), lanAddress, impostor.port());

        MessageLog log;
        auto page = openPage(log);
        QCOMPARE(page->body(), BrowseBody::List);
        QCOMPARE(page->activeBaseUrl(),
                 std::optional(relay.baseUrl() + QString::fromLatin1(testWire::relayBase(peer.id.toUtf8()))));
        QVERIFY(!page->notPairedDevice());
        runTask(page->download(page->filtered().at(0)));
        QTRY_COMPARE(log.texts.size(), 1);
        QVERIFY(log.texts.first().startsWith("Saved to "));

        PeerSections sections;
        sections.setAppState(client->state.get());
        QCOMPARE(sections.rows().first().subtitle(), lanAddress + " · Not the device you paired with");
        QVERIFY(sections.index(0).data(PeerSections::NotPairedDeviceRole).toBool());

        relay.forward(testWire::relayBase(peer.id.toUtf8()), impostor.baseUrl());
        client->state->addressing()->forgetFailures();
        // The relay address as such was proven above; as if the network had changed since.
        client->state->client()->forgetAllProofs();
        auto fooled = openPage(log);
        QCOMPARE(fooled->body(), BrowseBody::Error);
        QVERIFY(fooled->notPairedDevice());
        QCOMPARE(fooled->errorText(), BrowseModel::notPairedDeviceError());

        QVERIFY(!impostor.requests.isEmpty());
        QVERIFY(impostor.authorizations().isEmpty());
    }
};

QTEST_MAIN(BrowseFlowTest)
#include "test_browse_flow.moc"
