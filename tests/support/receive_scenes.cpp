// The receiving screens as scenes for the scene tests and the screenshot tool: the Receive tab empty and
// with devices in every state, the PIN dialog, a device's file list with thumbnails from a real host
// (this scene's own application state shares a folder of generated pictures and browses itself), the
// picture preview, the "Saved to" message and the three receiving sheets.
#include "receive_scenes.h"

#include "discovery/discovery_service.h"
#include "receiving/client_service.h"
#include "settings/settings_service.h"

#include "utils/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTcpServer>

namespace {

const QString studioId = QStringLiteral("5e1f00d1");

QString folderBeside(AppState &state, const QString &name) {
    const QString path = QFileInfo(state.settings()->preferenceFilePath()).dir().filePath(name);
    QDir().mkpath(path);
    return path;
}

DnsSdService lanService(const QString &id, const QString &name, const QString &address) {
    DnsSdService s;
    s.name = name;
    s.type = QStringLiteral("_sendwick._tcp");
    s.domain = QStringLiteral("local");
    s.port = 8723;
    s.txt = {"id=" + id.toUtf8(), "swname=" + name.toUtf8(), "ip=" + address.toUtf8()};
    s.addresses = {address};
    return s;
}

// Devices on the LAN that keep announcing themselves, also after the screen restarts browsing.
void announceOnLan(AppState &state, const QList<DnsSdService> &services) {
    DiscoveryService *discovery = state.discovery();
    const auto announce = [discovery, services] {
        for (const auto &service : services)
            discovery->addOrUpdate(service);
    };
    QObject::connect(discovery, &DiscoveryService::peersChanged, discovery,
                     [announce](const QList<Peer> &peers) {
                         if (peers.isEmpty())
                             announce();
                     });
    announce();
}

// Studio PC (LAN, paired, auto-download on), Kitchen Laptop (LAN, not paired), Travel Tablet (away,
// paired, reached over the relay) and Old Desktop (away, its pairing gone). Written to the store
// directly so that no automatic download starts; the last operation reads the saved peers again.
QCoro::Task<void> knownDevices(AppState &state) {
    // Records are built before they are awaited on: GCC 12 destroys a braced temporary passed to a
    // coroutine inside a co_await expression twice.
    SettingsService *settings = state.settings();
    settings->prefs()->setValue(QStringLiteral("relay_url"), QStringLiteral("https://relay.example.net"));
    const Peer studio{studioId, QStringLiteral("Studio PC"), QStringLiteral("192.168.1.20"), 8723};
    const Peer oldDesktop{QStringLiteral("0dde5c00"), QStringLiteral("Old Desktop"),
                          QStringLiteral("192.168.1.44"), 8723};
    const Peer tablet{QStringLiteral("7ab1e700"), QStringLiteral("Travel Tablet"),
                      QStringLiteral("10.0.0.31"), 8723};
    co_await settings->savePeer(studio);
    co_await settings->setPeerToken(studioId, QStringLiteral("0123456789abcdef01234567"));
    co_await settings->setAutoDownload(studioId, true, QDateTime::currentDateTime());
    co_await settings->savePeer(oldDesktop);
    co_await state.setDownloadDir(folderBeside(state, QStringLiteral("Received")));
    co_await state.savePeerPaired(tablet, QStringLiteral("76543210fedcba9876543210"));
    announceOnLan(state, {lanService(studioId, QStringLiteral("Studio PC"), QStringLiteral("192.168.1.20")),
                          lanService(QStringLiteral("c0ffee42"), QStringLiteral("Kitchen Laptop"),
                                     QStringLiteral("192.168.1.57"))});
}

void writePicture(const QString &path, QSize size, QColor from, QColor to, int seed) {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, size.width(), size.height());
    sky.setColorAt(0, from);
    sky.setColorAt(1, to);
    p.fillRect(image.rect(), sky);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 150));
    p.drawEllipse(QPoint(size.width() * (3 + seed % 4) / 10, size.height() / 3), size.height() / 6,
                  size.height() / 6);
    p.setBrush(QColor(0, 0, 0, 90));
    p.drawRect(0, size.height() * 2 / 3, size.width(), size.height() / 3);
    p.end();
    image.save(path);
}

void writeBytes(const QString &path, const QByteArray &data) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(data);
}

// Shares a folder of pictures and other files, and pairs with itself as "Studio PC" so that a file list
// can be opened on it. Nothing else is known, so every request stays on the loopback address.
QCoro::Task<void> hostedFiles(AppState &state) {
    co_await state.setDownloadDir(folderBeside(state, QStringLiteral("Received")));
    const QString shared = folderBeside(state, QStringLiteral("Camera"));
    writePicture(shared + "/IMG_2041.jpg", {1600, 1200}, QColor(0x1e, 0x88, 0xe5), QColor(0xff, 0xb7, 0x4d),
                 1);
    writePicture(shared + "/IMG_2042.jpg", {1200, 1600}, QColor(0x2e, 0x7d, 0x32), QColor(0xc5, 0xe1, 0xa5),
                 2);
    writePicture(shared + "/sunset.png", {1280, 720}, QColor(0xe6, 0x51, 0x00), QColor(0x4a, 0x14, 0x8c), 3);
    writePicture(shared + "/harbour.jpeg", {1024, 768}, QColor(0x00, 0x60, 0x64), QColor(0x80, 0xde, 0xea),
                 0);
    writeBytes(shared + "/holiday.mp4", QByteArray(300000, '\x11'));
    writeBytes(shared + "/report.pdf", QByteArray(82000, '%'));
    writeBytes(shared + "/backup.tar.gz", QByteArray(2400000, '\0'));
    writeBytes(shared + "/notes.txt", "Shopping list\n");
    const MonitoredFolder camera{shared, QStringLiteral("Camera"), {}};
    co_await state.addFolder(camera);
    co_await state.startHosting();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(state.hostPort());
    const QString token = co_await state.client()->pair(base, state.pin(), studioId, QStringLiteral("Scene"));
    // Browsed under this device's own id: the host proves its token under the id it really has.
    co_await state.settings()->setPeerToken(state.deviceId(), token);
}

QString wrongPin(AppState &state) {
    return state.pin() == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
}

// This device's own host listed on the LAN as an unpaired "Studio PC", for the PIN dialog to talk to.
QCoro::Task<void> hostToPair(AppState &state) {
    co_await hostedFiles(state);
    DnsSdService studio = lanService(studioId, QStringLiteral("Studio PC"),
                                     state.lanIp().value_or(QStringLiteral("127.0.0.1")));
    studio.port = state.hostPort();
    announceOnLan(state, {studio});
}

// The host has locked pairing after five wrong PINs.
QCoro::Task<void> lockedHost(AppState &state) {
    co_await hostToPair(state);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(state.hostPort());
    for (int i = 0; i < 5; ++i) {
        try {
            co_await state.client()->pair(base, wrongPin(state), studioId, QStringLiteral("Scene"));
        } catch (const PairException &) {
        }
    }
}

// Studio PC's automatic pass is under way: the third of 122 new files.
QCoro::Task<void> studioPassUnderWay(AppState &state) {
    co_await knownDevices(state);
    state.autoDownload()->setProgressForTests(studioId, {3, 122});
}

// Travel Tablet stopped sharing: the relay (here a local port nothing answers on) did not reach it.
QCoro::Task<void> tabletNotReached(AppState &state) {
    co_await knownDevices(state);
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    const QString relay = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    state.settings()->prefs()->setValue(QStringLiteral("relay_url"), relay);
    const QString tabletId = QStringLiteral("7ab1e700");
    const QString relayBase = state.addressing()->relayBaseFor(tabletId).value_or(QString());
    try {
        // The host is proven before anything is asked of it: that is where the relay fails.
        co_await state.proveHostOf(relayBase, QStringLiteral("76543210fedcba9876543210"), tabletId);
    } catch (const AppError &) {
    }
}

// Studio PC made a new PIN: its host refused the token this device held.
QCoro::Task<void> studioRefusedToken(AppState &state) {
    co_await knownDevices(state);
    emit state.client()->tokenRefused(studioId);
}

UiScene receiveScene(const QString &name, QSize size, const QString &qml,
                     std::function<QCoro::Task<void>(AppState &)> setup = {}) {
    UiScene s;
    s.name = name;
    s.size = size;
    s.qml = qml;
    s.setup = std::move(setup);
    return s;
}

// The application's routes with the home screen on its Receive tab. `extra` goes into the window and
// `prepare` runs once it is shown.
QString receiveWindow(const QString &extra, const QString &prepare) {
    return QStringLiteral(R"(
import QtQuick
import QtQuick.Controls
import Orvane
import Sendwick
OrvaneWindow {
    id: window
    property AppState appState
    readonly property var studio: ({ id: appState.deviceId, name: "Studio PC", host: "127.0.0.1",
                                     port: appState.hostPort, onLan: true })
    StackView {
        id: routes
        anchors.fill: parent
        initialItem: HomeScreen { id: home; appState: window.appState; currentIndex: 1 }
    }
    Component { id: browsePage; BrowseScreen {} }
    %1
    OrvaneSnackbarHost {}
    function prepare() { %2 }
}
)")
        .arg(extra, prepare);
}

// Opens Studio PC's file list; `whenListed` runs once its files are there.
QString browseStudio(const QString &whenListed) {
    return receiveWindow(
        QStringLiteral(R"(
    property var page: null
    Connections {
        target: window.page ? window.page.model : null
        property bool done: false
        function onChanged() {
            if (done || window.page.model.body !== BrowseBody.List)
                return
            done = true
            const model = window.page.model
            %1
        }
    })")
            .arg(whenListed),
        QStringLiteral("page = routes.push(browsePage, { appState: appState, peer: studio })"));
}

} // namespace

QList<UiScene> receiveScenes() {
    const QSize wide{900, 640};
    return {
        receiveScene(QStringLiteral("discover-empty"), wide, receiveWindow(QString(), QString())),
        receiveScene(QStringLiteral("discover-peers"), wide, receiveWindow(QString(), QString()),
                     knownDevices),
        receiveScene(QStringLiteral("pin-dialog"), wide, receiveWindow(QString(), QStringLiteral(R"(
        home.discover.askPin({ id: "c0ffee42", name: "Kitchen Laptop", host: "192.168.1.57", port: 8723, onLan: true }))")),
                     knownDevices),
        // A wrong PIN keeps the dialog open, the error under the field and the digits selected.
        receiveScene(QStringLiteral("pin-dialog-wrong"), wide, receiveWindow(QString(), QStringLiteral(R"(
        home.discover.askPin({ id: "5e1f00d1", name: "Studio PC", host: appState.lanIp, port: appState.hostPort,
                               onLan: true })
        home.discover.tryPin(appState.pin === "000000" ? "111111" : "000000"))")),
                     hostToPair),
        receiveScene(QStringLiteral("pin-dialog-locked"), wide, receiveWindow(QString(), QStringLiteral(R"(
        home.discover.askPin({ id: "5e1f00d1", name: "Studio PC", host: appState.lanIp, port: appState.hostPort,
                               onLan: true })
        home.discover.tryPin(appState.pin === "000000" ? "111111" : "000000"))")),
                     lockedHost),
        receiveScene(QStringLiteral("discover-pairing-needed"), wide, receiveWindow(QString(), QString()),
                     studioRefusedToken),
        receiveScene(QStringLiteral("discover-relay-not-reached"), wide, receiveWindow(QString(), QString()),
                     tabletNotReached),
        // The row of a device whose automatic pass is fetching files, wide and narrow.
        receiveScene(QStringLiteral("discover-auto-pass"), wide, receiveWindow(QString(), QString()),
                     studioPassUnderWay),
        receiveScene(QStringLiteral("discover-auto-pass-narrow"), {640, 640},
                     receiveWindow(QString(), QString()), studioPassUnderWay),
        receiveScene(QStringLiteral("browse"), wide, browseStudio(QString()), hostedFiles),
        receiveScene(QStringLiteral("browse-selecting"), wide, browseStudio(QStringLiteral(R"(
            model.longPress(model.fileIdAt(0))
            model.toggle(model.fileIdAt(2))
            model.toggle(model.fileIdAt(3)))")),
                     hostedFiles),
        receiveScene(QStringLiteral("image-preview"), wide, browseStudio(QStringLiteral(R"(
            for (let row = 0; row < model.rowCount(); ++row) {
                if (model.fileName(model.fileIdAt(row)) === "sunset.png")
                    window.page.openPreview(model.fileIdAt(row))
            })")),
                     hostedFiles),
        receiveScene(QStringLiteral("saved-message"), wide, browseStudio(QStringLiteral(R"(
            model.downloadFile(model.fileIdAt(1)))")),
                     hostedFiles),
        receiveScene(QStringLiteral("browse-delete-dialog"), wide, browseStudio(QStringLiteral(R"(
            model.requestDelete(model.fileIdAt(1)))")),
                     hostedFiles),
        // The sort order as a one-of-three choice, and the menu at a narrow window's edge.
        receiveScene(QStringLiteral("browse-sort-menu"), wide,
                     browseStudio(QStringLiteral("window.page.openSortMenu()")), hostedFiles),
        receiveScene(QStringLiteral("browse-sort-menu-narrow"), {640, 640},
                     browseStudio(QStringLiteral("window.page.openSortMenu()")), hostedFiles),
        // The keyboard on the first file: its focus ring shows.
        receiveScene(QStringLiteral("browse-keyboard-focus"), wide,
                     browseStudio(QStringLiteral("window.page.focusFirstFile()")), hostedFiles),
        receiveScene(QStringLiteral("auto-download-sheet"), wide, receiveWindow(QString(), QStringLiteral(R"(
        home.discover.showAutoDownload({ id: "5e1f00d1", name: "Studio PC", host: "192.168.1.20", port: 8723, onLan: true }))")),
                     knownDevices),
        receiveScene(QStringLiteral("download-settings-sheet"), wide,
                     receiveWindow(QString(), QStringLiteral("home.discover.showDownloadSettings()")),
                     knownDevices),
        receiveScene(QStringLiteral("relay-settings-sheet"), wide,
                     receiveWindow(QString(), QStringLiteral("home.discover.showRelaySettings()")),
                     [](AppState &state) -> QCoro::Task<void> {
                         co_await state.settings()->setHostInternetEnabled(true);
                     }),
    };
}
