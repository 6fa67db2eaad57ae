/*
 * Builds and wires the services of the application, carries out the operations its screens call,
 * and turns what the services report into change signals and messages. The constructor only
 * creates and connects; init() then loads the folders, starts the host if asked and begins
 * discovery, and dispose() winds everything down ahead of destruction. An operation typically
 * stores its change through the settings, lets the index, the advert or the relay tunnel follow,
 * and ends in announce(). Operations are coroutines that can be suspended while the object goes
 * away, so several check that it is alive and not disposed before they touch members again. Notes
 * on failed proofs, refused tokens and unreached relays live in memory, and pairing anew clears
 * them.
 */
#include "app_state.h"

#include "discovery/discovery_service.h"
#include "index/file_index.h"
#include "platform/connectivity_monitor.h"
#include "platform/desktop_notifier.h"
#include "platform/desktop_shell.h"
#include "receiving/peer_pins.h"
#include "sharing/host_server.h"
#include "sharing/paired_devices.h"
#include "tunnel/relay_client.h"
#include "utils/alive.h"
#include "utils/errors.h"
#include "utils/local_ip.h"
#include "utils/logging.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <algorithm>

// Services get raw pointers to one another, so each is created after those it uses. The member
// order in the class matters for the same reason: members are destroyed in reverse, so a user goes
// before what it points to.
AppState::AppState(std::unique_ptr<SettingsService> settings, Services services, QObject *parent)
    : QObject(parent), settingsService(std::move(settings)), autoSyncInterval(services.autoSyncInterval),
      networkDebounceDelay(services.networkDebounce) {
    activityQuietSpan = services.activityQuietSpan;
    shell = services.shell ? services.shell : std::shared_ptr<DesktopShell>(DesktopShell::create());
    notifier =
        services.notifier ? services.notifier : std::shared_ptr<DesktopNotifier>(DesktopNotifier::create());
    // Without a window to tell (no screens, a test), every message goes to the desktop as well.
    windowShown = services.windowShown ? std::move(services.windowShown) : [] { return false; };
    mediaStore = std::make_unique<MediaStoreService>();
    discoveryService =
        services.discovery ? std::move(services.discovery) : std::make_unique<DiscoveryService>();
    clientService = std::make_unique<ClientService>();
    // Pins live in the secret store of the settings. notPairedDevice() and forgetPeer() open the
    // same store, so what the client pins is what they read and remove.
    clientService->setPins(PeerPins::in(settingsService->secretStore()));
    downloadsService = std::make_unique<DownloadsService>(shell);
    startupService = std::make_unique<StartupService>(shell);
    hosting = std::make_unique<HostingService>();
    // Stays null unless the caller handed one over; init() then asks the platform for its own.
    connectivity = std::move(services.connectivity);

    // Nobody waits for the task this starts, so followOutsideChange() has to deal with its errors
    // itself.
    connect(settingsService.get(), &SettingsService::changedElsewhere, this,
            [this](const QStringList &keys) { followOutsideChange(keys); });
    index = std::make_unique<FileIndex>();
    server = std::make_unique<HostServer>(index.get(), settingsService.get());
    server->setPreferredPort(services.hostPort);
    // Programs on this machine are answered in clear on the loopback address, as they always were; the
    // relay tunnel no longer needs it: relayed requests go straight to the server's routes.
    server->setClearLoopback(true);
    // The handler keeps a raw pointer to the server. That holds because relayClient is declared
    // after server and is therefore destroyed first.
    relayClient = std::make_unique<RelayClient>(
        settingsService->deviceId(), settingsService->hostKey(),
        [srv = server.get()](HostRequest request) { return srv->respondRelayed(std::move(request)); });
    // The sources are functions rather than values: a relay address changed later, or a device
    // seen later, counts at the next lookup without rebuilding this object.
    peerAddressing = std::make_unique<PeerAddressing>(PeerAddressing::Sources{
        [s = settingsService.get()] { return s->relayUrl(); },
        [d = discoveryService.get()] { return d->sightings(); }, std::move(services.clock)});
    TransfersService::Parts transferParts;
    transferParts.client = clientService.get();
    transferParts.addressing = peerAddressing.get();
    // Read at the time of asking, so a token stored by a later pairing is the one a download gets.
    transferParts.tokenFor = [s = settingsService.get()](const QString &peerId) {
        return s->peerToken(peerId);
    };
    transferParts.peerOf = [this](const QString &peerId) { return savedPeer(peerId); };
    transferParts.folder = [this] { return downloadsService->desktopDir(settingsService->downloadDir()); };
    // The finished transfer is taken by value: as a coroutine parameter it lives in the
    // coroutine's frame, and so outlasts the caller's copy while the record is being written.
    transferParts.record = [s = settingsService.get()](TransfersService::Transfer done) -> QCoro::Task<void> {
        co_await s->recordDownload(done.peerId, done.file.id, done.path, done.path,
                                   AutoDownloadPass::fileSignature(done.file), std::nullopt);
    };
    // The journal sits beside the preference file: settings in /home/me/conf/prefs.json put it at
    // /home/me/conf/transfers.json. Separate preference files in separate folders thus keep
    // separate journals.
    transferParts.journalPath =
        QFileInfo(settingsService->preferenceFilePath()).absolutePath() + QStringLiteral("/transfers.json");
    transfersService = std::make_unique<TransfersService>(std::move(transferParts));
    connect(transfersService.get(), &TransfersService::batchEnded, this,
            [this](const QString &, const QString &peerName, int succeeded, int total) {
                // The plural follows the total, not the successes: 0 of 1 reads "0 of 1 file", 1
                // of 4 reads "1 of 4 files". The last two texts go in through one arg() call, so a
                // device name that contains "%4" or the like is not itself filled in.
                const QString message = QStringLiteral("Downloaded %1 of %2 file%3 from %4")
                                            .arg(succeeded)
                                            .arg(total)
                                            .arg(total == 1 ? QString() : QStringLiteral("s"),
                                                 shownName(peerName, QStringLiteral("a device")));
                emit batchFinished(message);
                // The signal goes out in either case; the desktop message is added only while the
                // person cannot see the window.
                if (notifier && !windowShown())
                    notifier->notify(QStringLiteral("Sendwick"), message);
            });
    // An advert seen again may be the host a download waits for.
    connect(discoveryService.get(), &DiscoveryService::peersChanged, transfersService.get(),
            &TransfersService::hostMayBeBack);
    autoDownloadPass = std::make_unique<AutoDownloadPass>(AutoDownloadPass::Parts{
        settingsService.get(), clientService.get(), peerAddressing.get(), [this] { return peersSaved; },
        [this](const QString &peerId) { return pairingNeeded(peerId); },
        // A file whose host went away waits in the transfers and goes on by itself; the pass moves on.
        [this](QString baseUrl, QString token, SharedFile file, QString peerId) {
            // A device that is not among the saved peers still gets a peer to download under, with
            // its id also serving as its name.
            const Peer peer = savedPeer(peerId).value_or(Peer{peerId, peerId, QString(), 0, false});
            return transfersService->fetch(peer, file, TransfersService::Origin::automatic, baseUrl, token);
        }});
    connect(autoDownloadPass.get(), &AutoDownloadPass::fetched, this,
            [this](const Peer &peer, int count, const QString &lastPath) {
                reportAutoDownload(autoDownloadedMessage(peer.name, count), lastPath);
            });
    connect(index.get(), &FileIndex::changed, this, [this] { announce(StateArea::sharing); });
    // Both tabs tell that the LAN cannot be used: the Share tab advertises on it, the Receive tab browses.
    connect(discoveryService.get(), &DiscoveryService::outageChanged, this,
            [this] { announce(StateArea::sharing | StateArea::peers); });
    connect(server.get(), &HostServer::devicePaired, this, [this](const QString &name, const QString &code) {
        // The count of paired devices (the New PIN question) has changed.
        announce(StateArea::sharing);
        reportHostActivity(pairedMessage(name, code));
    });
    connect(server.get(), &HostServer::fileRequested, this, &AppState::onFileRequested);
    paired = std::make_unique<PairedDevices>(settingsService.get());
    connect(server.get(), &HostServer::tokenUsed, paired.get(), &PairedDevices::touch);
    connect(server.get(), &HostServer::fileDeleted, this, [this](const QString &name, const QString &file) {
        announce(StateArea::sharing); // the share history holds the deletion
        reportHostActivity(deletedMessage(name, file));
    });
    connect(clientService.get(), &ClientService::proofRefused, this,
            [this](const QString &baseUrl, const QString &peerId) {
                // The same peer refused again at the same address changes nothing on screen, so it
                // is not announced. Another peer refused there replaces the entry, since an
                // address holds one claim at a time.
                if (refusedProofs.value(baseUrl) == peerId)
                    return;
                refusedProofs.insert(baseUrl, peerId);
                announce(StateArea::peers);
            });
    connect(clientService.get(), &ClientService::proofPassed, this,
            [this](const QString &baseUrl, const QString &peerId) {
                // Only a proof passed at the peer's relay address clears its relay failure. One
                // passed on the LAN says nothing about the relay and leaves the note standing.
                if (peerAddressing->relayBaseFor(peerId) == baseUrl && relayFailures.remove(peerId) > 0)
                    announce(StateArea::peers);
                // Whoever was refused at this address before, a host there has now proved itself,
                // so the old refusal no longer counts against the address.
                if (refusedProofs.remove(baseUrl) > 0)
                    announce(StateArea::peers);
            });
    // Told once per peer and then kept until savePeerPaired() or forgetPeer() removes the id. In
    // between, pairingNeeded() answers true, which the automatic pass asks too.
    connect(clientService.get(), &ClientService::tokenRefused, this, [this](const QString &peerId) {
        if (refusedTokens.contains(peerId))
            return;
        refusedTokens.insert(peerId);
        announce(StateArea::peers);
    });
    // Problems met before anyone could listen are fetched here; later ones arrive through the
    // signal connected below. No noticesPending is emitted for these, they simply wait in the list
    // for takeNotices().
    notices = settingsService->takeProblems();
    peersSaved = settingsService->savedPeers();
    connect(settingsService.get(), &SettingsService::problem, this, &AppState::notify);
}

// Sharing and peers together, for example, give sharingChanged, peersChanged and then one
// areasChanged holding both flags. Directly connected slots run inside this call, so state has to
// be up to date before it is made.
void AppState::announce(StateAreas areas) {
    // A new area needs a row here. Without one, areasChanged would still carry it, but no signal
    // of its own would reach the QML bindings.
    const std::pair<StateArea, void (AppState::*)()> signalOf[] = {
        {StateArea::sharing, &AppState::sharingChanged},     {StateArea::peers, &AppState::peersChanged},
        {StateArea::downloads, &AppState::downloadsChanged}, {StateArea::relay, &AppState::relayChanged},
        {StateArea::settings, &AppState::settingsChanged},
    };
    if (!areas)
        return;
    for (const auto &[area, signal] : signalOf)
        if (areas.testFlag(area))
            (this->*signal)();
    emit areasChanged(areas);
}

// The message is stored before the signal goes out, so a slot that calls takeNotices() at once
// already finds it. Taking empties the list, so a message is handed out a single time.
void AppState::notify(const QString &message) {
    notices.append(message);
    emit noticesPending();
}

QString AppState::shownName(const QString &name, const QString &fallback) {
    // Line breaks and control characters would let a name pose as several messages, and direction
    // overrides would let it reorder the words around it.
    const auto unwanted = [](QChar c) {
        const char16_t u = c.unicode();
        // U+202A to U+202E are the embeddings and overrides of writing direction, U+2066 to U+2069
        // the isolates that do the same job.
        return c.category() == QChar::Other_Control || (u >= 0x202A && u <= 0x202E) ||
               (u >= 0x2066 && u <= 0x2069);
    };
    QString tidy;
    tidy.reserve(name.size());
    // Unwanted characters become spaces instead of vanishing, so that "Studio", a line break and
    // "PC" give "Studio PC" and not "StudioPC".
    for (const QChar c : name)
        tidy += unwanted(c) ? QChar(u' ') : c;
    // Runs of whitespace shrink to one space and the ends are trimmed, which also removes what the
    // replacement above left behind.
    tidy = tidy.simplified();
    // A name made only of blanks and control characters is empty by now, and the sentence needs
    // some word in its place.
    if (tidy.isEmpty())
        return fallback;
    // Sizes count UTF-16 units. A name of 48 is kept whole; one of 60 is cut to 47 units plus the
    // ellipsis, 48 again. Should the 47th unit be the first half of a pair, 46 are kept.
    if (tidy.size() > shownNameLimit) {
        // Never cut between the two halves of a character outside the basic plane.
        qsizetype keep = shownNameLimit - 1;
        if (tidy.at(keep - 1).isHighSurrogate())
            --keep;
        // Trimmed once more because the cut may fall right after a space, which would leave a gap
        // before the ellipsis.
        tidy = tidy.left(keep).trimmed() + QChar(0x2026);
    }
    return tidy;
}

// Without a code the message ends after "paired"; there is then nothing to compare on the two
// screens.
QString AppState::pairedMessage(const QString &deviceName, const QString &pairingCode) {
    const QString paired = shownName(deviceName, QStringLiteral("A device")) + QStringLiteral(" paired");
    return pairingCode.isEmpty() ? paired : paired + pairingCodeText(pairingCode);
}

QString AppState::pairingCodeText(const QString &pairingCode) {
    return QStringLiteral(" · Pairing code %1 — check that the other screen shows the same").arg(pairingCode);
}

// The fallbacks differ in their capital because of their place: "A device" opens the sentence, "a
// file" stands inside it.
QString AppState::downloadedMessage(const QString &deviceName, const QString &fileName) {
    return shownName(deviceName, QStringLiteral("A device")) + QStringLiteral(" downloaded ") +
           shownName(fileName, QStringLiteral("a file"));
}

QString AppState::deletedMessage(const QString &deviceName, const QString &fileName) {
    return shownName(deviceName, QStringLiteral("A device")) + QStringLiteral(" deleted ") +
           shownName(fileName, QStringLiteral("a file"));
}

// One gives "Studio PC downloaded 1 more file", four give "Studio PC downloaded 4 more files". The
// caller leaves out zero.
QString AppState::moreDownloadedMessage(const QString &deviceName, int count) {
    return shownName(deviceName, QStringLiteral("A device")) +
           QStringLiteral(" downloaded %1 more file").arg(count) +
           (count == 1 ? QString() : QStringLiteral("s"));
}

// The first file of a burst is told at once; the rest, however many, in one message once the device has
// paused, so a folder fetched file by file is two messages rather than one per file.
void AppState::onFileRequested(const QString &deviceName, const QString &fileName) {
    // With the default span of 8 seconds, requests at 0, 3 and 9 seconds give one message at 0 and
    // "2 more files" at 17, eight seconds after the last.
    auto burst = downloadBursts.find(deviceName);
    if (burst != downloadBursts.end()) {
        ++burst->more;
        // Starting a running timer begins its span anew, so the summary waits for a pause, however
        // long the burst lasts.
        burst->quiet->start();
        return;
    }
    reportHostActivity(downloadedMessage(deviceName, fileName));
    // Owned by this object, so a timer still running when the application closes is freed with it.
    auto *quiet = new QTimer(this);
    quiet->setSingleShot(true);
    quiet->setInterval(activityQuietSpan);
    // The name is captured by copy: the reference passed in is long gone when the timer fires.
    connect(quiet, &QTimer::timeout, this, [this, deviceName] {
        // Taken out of the table before anything is reported, so the device's next request opens a
        // new burst and is told at once again.
        const DownloadBurst ended = downloadBursts.take(deviceName);
        // The timer is the sender of the signal being handled, so it may not be deleted on the
        // spot; the event loop does it afterwards.
        ended.quiet->deleteLater();
        // A single file was already told in full, so its burst ends without a second message.
        if (ended.more > 0)
            reportHostActivity(moreDownloadedMessage(deviceName, ended.more));
    });
    // Starts at zero because the first file has its own message and is not one of the "more".
    downloadBursts.insert(deviceName, {0, quiet});
    quiet->start();
}

QString AppState::autoDownloadedMessage(const QString &peerName, int count) {
    // The count is filled in before the name is appended, so a "%1" inside a device name stays as
    // it is.
    return (count == 1 ? QStringLiteral("Downloaded 1 new file from ")
                       : QStringLiteral("Downloaded %1 new files from ").arg(count)) +
           shownName(peerName, QStringLiteral("a device"));
}

void AppState::reportAutoDownload(const QString &message, const QString &lastPath) {
    emit autoDownloaded(message, lastPath);
    if (notifier && !windowShown())
        notifier->notify(QStringLiteral("Sendwick"), message);
}

void AppState::showInFolder(const QString &path) {
    // A lambda coroutine without captures, on purpose of lifetime: captures would die with the
    // temporary lambda at the end of this statement, while parameters are kept in the coroutine's
    // frame until it ends.
    [](DownloadsService *downloads, SavedLocation location) -> QCoro::Task<void> {
        try {
            co_await downloads->openFolder(location);
        } catch (const std::exception &e) {
            // The task is not awaited, so no caller could receive the error; logging it is the end
            // of the matter.
            qCDebug(lcClient).noquote() << "Could not show the folder: " + QString::fromUtf8(e.what());
        }
    }(downloadsService.get(), SavedLocation{path, path, std::nullopt});
}

void AppState::reportHostActivity(const QString &message) {
    emit hostActivity(message);
    if (notifier && !windowShown())
        notifier->notify(QStringLiteral("Sendwick"), message);
}

AppState::~AppState() {
    // Does nothing when dispose() was already called, so shutting down early and destroying later
    // go together.
    dispose();
}

// Asked of the server itself and not kept as a flag, so the answer cannot drift from whether it is
// listening.
bool AppState::isHosting() const {
    return server && server->isListening();
}
int AppState::hostPort() const {
    return server ? server->port() : 0;
}

QString AppState::downloadLocationLabel() const {
    return downloadsService->locationLabel(settingsService->downloadDir());
}

// --- lifecycle ------------------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> AppState::refusedSave(QCoro::Task<void> save) {
    // Turns an AppError into a returned text so that change() can carry on with the follow-up and
    // the announcement before it throws. Other exceptions pass straight through.
    try {
        co_await std::move(save);
    } catch (const AppError &e) {
        co_return e.message();
    }
    co_return std::nullopt;
}

QCoro::Task<void> AppState::init() {
    peersSaved = settingsService->savedPeers();
    // Set ahead of the folders, so that the index already has the age limit when it takes them in.
    index->maxAgeDays = settingsService->shareMaxAgeDays();
    co_await index->setFolders(settingsService->monitoredFolders());
    // Only a list the index changed is written; a file that refuses it must not keep the window shut.
    try {
        co_await storeFolders();
    } catch (const AppError &e) {
        notify(e.message());
    }
    refreshIp();
    if (settingsService->autoStartHost()) {
        // A host that cannot start must not keep the window from opening: sharing stays off and the
        // person sees why.
        QString failure;
        // The reason is only noted in the handler, because C++ allows no co_await inside a catch
        // block; undoing the start has to wait until after it. A null text means the start went
        // through.
        try {
            co_await startHosting();
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        if (!failure.isNull()) {
            // startHosting() runs in steps, and a late one may fail with the server already
            // listening. Stopping takes back whatever was started; an error here is only logged,
            // so the person is told the reason that came first.
            try {
                co_await stopHosting();
            } catch (const std::exception &e) {
                qCWarning(lcHost).noquote() << "Stopping the host after a failed start:" << e.what();
            }
            notify(QStringLiteral("Sharing could not start: ") + failure);
        }
    }
    // Downloads a quit or a crash interrupted go on where they stopped.
    transfersService->restore();
    // Comes after the restore, so devices found from now on can already wake the downloads that
    // wait for them.
    co_await discoveryService->startDiscovery();
    autoDownloadPass->startPeriodic(autoSyncInterval);
    if (!connectivity)
        connectivity = ConnectivityMonitor::create();
    // Checked again because the platform may have no monitor to offer; changes of network then
    // simply go unnoticed here.
    if (connectivity)
        connect(connectivity.get(), &ConnectivityMonitor::changed, this, &AppState::onNetworkChanged);
    // Names every area, since screens built before this point may have read values from before the
    // loading.
    announce(StateArea::sharing | StateArea::peers | StateArea::downloads | StateArea::relay |
             StateArea::settings);
}

// Stops the users of the services before the services themselves: the automatic pass and the
// transfers first, then tunnel, server, discovery and client, the index last. The objects stay
// allocated until the destructor, so a coroutine that resumes in between still finds them and can
// see `disposed`.
void AppState::dispose() {
    if (disposed)
        return;
    // Set before any work, so a call that comes back in here meanwhile returns at once, and
    // resumed operations stop at their next check.
    disposed = true;
    autoDownloadPass->dispose();
    transfersService->dispose();
    // Drops a reaction to a network change that is still being waited for; it would start
    // discovery again.
    networkDebounceTimer.reset();
    settingsService->flushRecords();
    // The use noted of paired devices (last seen, files fetched) is kept like the share log.
    [](PairedDevices *devices) -> QCoro::Task<void> {
        // Started without waiting, as dispose() is no coroutine. The devices come in as a
        // parameter for the same reason of lifetime as in showInFolder().
        try {
            co_await devices->flush();
        } catch (const AppError &e) {
            qCWarning(lcHost).noquote() << e.message();
        }
    }(paired.get());
    if (connectivity)
        disconnect(connectivity.get(), nullptr, this, nullptr);
    connectivity.reset();
    // Cut off early so that nothing the index reports while closing leads to an announcement.
    if (index)
        disconnect(index.get(), nullptr, this, nullptr);
    if (relayClient)
        relayClient->dispose();
    if (server)
        server->stop(); // not waited for
    if (discoveryService)
        discoveryService->dispose();
    if (clientService)
        clientService->dispose();
    if (index)
        index->dispose();
    // Removes whoever listens to this object's signals, so an operation that finishes late no
    // longer reaches a screen.
    disconnect(this, nullptr, nullptr, nullptr);
}

// --- hosting --------------------------------------------------------------------------------------

QCoro::Task<void> AppState::startHosting() {
    // Must come first: the port and the fingerprint for the advert are taken from the server, and
    // syncRelay() opens the tunnel only once isHosting() is true. An error in a later step goes to
    // the caller with the earlier steps still in force; init() answers that with stopHosting().
    co_await server->start();
    refreshIp();
    co_await discoveryService->advertise(settingsService->deviceId(), settingsService->deviceName(),
                                         hostPort(), currentLanIp, server->fingerprint());
    co_await syncRelay();
    co_await hosting->start();
    announce(StateArea::sharing);
}

QCoro::Task<void> AppState::stopHosting() {
    // The advert and the tunnel are withdrawn before the server stops, so that others are not led
    // to a port that no longer answers.
    co_await hosting->stop();
    co_await discoveryService->stopAdvertising();
    co_await relayClient->stop();
    co_await server->stop();
    announce(StateArea::sharing);
}

QCoro::Task<void> AppState::followOutsideChange(QStringList keys) {
    // Tells after a co_await whether this object still exists; members, `disposed` included, may
    // be read only once it says so.
    const Alive self(this);
    const auto changed = [&keys](const auto &setting) { return keys.contains(setting.key()); };
    if (disposed)
        co_return;
    try {
        if (changed(Settings::savedPeers))
            peersSaved = settingsService->savedPeers();
        // Assigned before the folders are handed over, so a change of both needs one pass through
        // the index. The separate refresh is for the limit changing alone.
        if (changed(Settings::shareMaxAgeDays))
            index->maxAgeDays = settingsService->shareMaxAgeDays();
        if (changed(Settings::monitoredFolders))
            co_await index->setFolders(settingsService->monitoredFolders());
        else if (changed(Settings::shareMaxAgeDays))
            co_await index->refresh();
        // Both waits above may have outlasted the object or its shutdown, hence the check before
        // going on; the same follows after the advert.
        if (!self || disposed)
            co_return;
        // Only the name is new, so no LAN address is handed over here, unlike at the start of
        // hosting and after a network change.
        if (changed(Settings::deviceName) && isHosting())
            co_await discoveryService->advertise(settingsService->deviceId(), settingsService->deviceName(),
                                                 hostPort(), std::nullopt, server->fingerprint());
        if (!self || disposed)
            co_return;
        // These are the settings syncRelay() decides by or connects with; a change to others
        // leaves the tunnel alone.
        if (changed(Settings::hostInternetEnabled) || changed(Settings::relayUrl) ||
            changed(Settings::relaySecret))
            co_await syncRelay();
    } catch (...) {
        // Becomes a notice because nobody awaits this task. The areas are still announced below,
        // as the settings themselves did change.
        if (self)
            notify(errorText(std::current_exception()));
    }
    // The PIN and the issued tokens need nothing more: the server reads them at every request.
    if (self && !disposed)
        announce(SettingsService::areasOf(keys));
}

// Compares the present state with what the settings ask for, so it can be called after any change.
// One missing condition (not hosting, internet access off, no relay address, no host key) stops
// the tunnel; an empty relay secret does not.
QCoro::Task<void> AppState::syncRelay() {
    // Without its key (an unreadable keychain) the host could only register as somebody new.
    if (isHosting() && settingsService->hostInternetEnabled() && relayConfigured() &&
        !settingsService->hostKey().isEmpty())
        co_await relayClient->start(settingsService->relayUrl(), settingsService->relaySecret());
    else
        co_await relayClient->stop();
}

void AppState::refreshIp() {
    try {
        // If this throws, the assignment does not happen and the address known before stays in
        // use.
        currentLanIp = currentLanAddress();
    } catch (const std::exception &e) {
        qCDebug(lcHost).noquote() << "Could not enumerate network interfaces: " + QString::fromUtf8(e.what());
    }
}

QCoro::Task<void> AppState::refreshHost() {
    refreshIp();
    co_await refreshIndex();
    // Needed besides the index's own signal, because a new LAN address has none.
    announce(StateArea::sharing);
}

QCoro::Task<void> AppState::refreshIndex() {
    co_await index->refresh();
}

QCoro::Task<void> AppState::startDiscovery() {
    co_await discoveryService->startDiscovery();
}

QCoro::Task<void> AppState::regeneratePin() {
    co_await settingsService->regeneratePin();
    // The area is taken from the setting's row in the table, so it follows if the row is changed.
    // A save that throws skips the announcement.
    announce(Settings::pin.row.notifies);
}

QCoro::Task<void> AppState::setDeviceName(QString name) {
    // Stored first, then read back for the advert, so that the network is told the name as the
    // settings hold it. While not hosting nothing is advertised; startHosting() picks the name up
    // later.
    co_await settingsService->setDeviceName(name);
    if (isHosting())
        co_await discoveryService->advertise(settingsService->deviceId(), settingsService->deviceName(),
                                             hostPort(), std::nullopt, server->fingerprint());
    announce(Settings::deviceName.row.notifies);
}

// The index decides what the list is: the folder operations change it there first and then store
// the whole list as it stands, not their own argument.
QCoro::Task<void> AppState::storeFolders() {
    co_await settingsService->setMonitoredFolders(index->folders());
}

QCoro::Task<void> AppState::addFolder(MonitoredFolder folder) {
    co_await index->addFolder(folder);
    co_await storeFolders();
    announce(StateArea::sharing);
}

QCoro::Task<void> AppState::removeFolder(QString path) {
    co_await index->removeFolder(path);
    co_await storeFolders();
    announce(StateArea::sharing);
}

QCoro::Task<void> AppState::setFolderExclusions(QString path, QStringList excludedSubdirs) {
    co_await index->setExclusions(path, excludedSubdirs);
    co_await storeFolders();
    announce(StateArea::sharing);
}

QCoro::Task<void> AppState::setShareMaxAgeDays(int days) {
    // change() keeps this lambda in its own frame while it awaits it, so the captures last through
    // the refresh. It runs even when the file refused the value, as the new limit holds for this
    // run.
    co_await change(Settings::shareMaxAgeDays, days, [this, days]() -> QCoro::Task<void> {
        index->maxAgeDays = days;
        co_await index->refresh();
    });
}

QCoro::Task<void> AppState::setAutoStart(bool on) {
    co_await change(Settings::autoStartHost, on);
}

QCoro::Task<void> AppState::setLaunchOnBoot(bool on) {
    // The system is asked first: if it refuses, the error leaves here and the setting does not
    // claim a start-up entry that was never made.
    co_await startupService->setLaunchOnBoot(on);
    co_await change(Settings::launchOnBoot, on);
}

QCoro::Task<void> AppState::setHostInternetEnabled(bool on) {
    co_await change(Settings::hostInternetEnabled, on, [this] { return syncRelay(); });
}

QCoro::Task<void> AppState::setRelaySettings(std::optional<QString> url, std::optional<QString> secret) {
    // A value not given leaves the stored one untouched. Both are saved before the tunnel is
    // touched, so it connects once with the new pair and not in between with a new address and an
    // old secret.
    if (url)
        co_await settingsService->setRelayUrl(*url);
    if (secret)
        co_await settingsService->setRelaySecret(*secret);
    co_await syncRelay();
    announce(StateArea::relay);
}

QString AppState::relayUrl() const {
    return settingsService->relayUrl();
}

bool AppState::relaySecretSaved() const {
    return !settingsService->relaySecret().isEmpty();
}

QCoro::Task<void> AppState::setDownloadDir(std::optional<QString> folder) {
    co_await change(Settings::downloadDir, std::move(folder));
}

QCoro::Task<void> AppState::clearShareHistory() {
    co_await settingsService->clearShareLog();
    announce(Settings::shareLog.row.notifies);
}

void AppState::forgetProofsOf(const QString &peerId) {
    clientService->forgetProofs(peerId);
    // The table is keyed by address, so the peer is looked for among the values; one peer may have
    // been refused at several addresses.
    refusedProofs.removeIf([&](QHash<QString, QString>::iterator entry) { return entry.value() == peerId; });
}

std::optional<QDateTime> AppState::relayFailedAt(const QString &peerId) const {
    const auto it = relayFailures.constFind(peerId);
    return it == relayFailures.cend() ? std::nullopt : std::optional(*it);
}

void AppState::noteRelayOutcome(const QString &peerId, const QString &baseUrl, bool reached) {
    // Outcomes at a LAN address are dropped here, so callers may report every request without
    // asking which way it went.
    if (peerAddressing->relayBaseFor(peerId) != baseUrl)
        return;
    if (reached) {
        // Success is news only if a failure was on record; otherwise listing files again and again
        // would redraw the screens each time.
        if (relayFailures.remove(peerId) == 0)
            return;
    } else {
        // A repeated failure overwrites the time, so relayFailedAt() gives the latest one.
        relayFailures.insert(peerId, QDateTime::currentDateTime());
    }
    announce(StateArea::peers);
}

namespace {
// A refused token or a host that failed its proof was reached: only a failure to get an answer at all
// (the relay's "not connected", a network error) makes the device unreachable over the relay.
bool nobodyAnswered(const std::exception_ptr &error) {
    // Rethrown just to sort it by type. Handlers are tried from top to bottom, so the two special
    // cases have to stay ahead of the general AppError. Errors of other kinds are not held against
    // the relay.
    try {
        std::rethrow_exception(error);
    } catch (const PairException &) {
        return false;
    } catch (const ProofError &) {
        return false;
    } catch (const AppError &) {
        return true;
    } catch (...) {
        return false;
    }
}
} // namespace

QCoro::Task<QList<SharedFile>> AppState::listFilesOf(QString peerId, QString baseUrl, QString token,
                                                     std::chrono::milliseconds timeout) {
    const Alive self(this);
    QList<SharedFile> files;
    try {
        files = co_await clientService->listFiles(baseUrl, token, timeout);
    } catch (...) {
        // The outcome is noted only while this object lives, but the error is passed on unchanged
        // either way: the page still has to show it.
        if (self && nobodyAnswered(std::current_exception()))
            self->noteRelayOutcome(peerId, baseUrl, false);
        throw;
    }
    if (self)
        self->noteRelayOutcome(peerId, baseUrl, true);
    co_return files;
}

QCoro::Task<void> AppState::proveHostOf(QString baseUrl, QString token, QString peerId) {
    const Alive self(this);
    try {
        // Success is not noted here, since the client's proofPassed signal clears the relay
        // failure in the constructor's handler.
        co_await clientService->proveHost(baseUrl, token, peerId);
    } catch (...) {
        if (self && nobodyAnswered(std::current_exception()))
            self->noteRelayOutcome(peerId, baseUrl, false);
        throw;
    }
}

bool AppState::notPairedDevice(const Peer &peer) const {
    // Only when nothing seen under the id on the LAN proved to be it: the device itself may be there too.
    const QStringList lan = peerAddressing->lanAddresses(peer.id);
    // An advert naming another certificate than the pinned one is not the device, before any proof.
    std::optional<QByteArray> pinned;
    // If no pin is stored, or it cannot be read as a certificate, `pinned` stays empty and only
    // refused proofs count below.
    if (const auto pem = PeerPins::in(settingsService->secretStore()).load(peer.id))
        if (const QSslCertificate certificate(*pem); !certificate.isNull())
            pinned = certificate.digest(QCryptographicHash::Sha256);
    // The check for an empty list is needed because all_of is true for no elements, which would
    // accuse a device that is merely not on the LAN. With two addresses, one refused and one not
    // yet tried, the answer is still no.
    return !lan.isEmpty() && std::all_of(lan.cbegin(), lan.cend(), [&](const QString &url) {
        const std::optional<QByteArray> advertised = discoveryService->advertisedFingerprint(url);
        return refusedProofs.value(url) == peer.id || (pinned && advertised && *advertised != *pinned);
    });
}

QCoro::Task<void> AppState::savePeerPaired(Peer peer, QString token) {
    // What was noted under the old pairing goes first; a token refused back then would otherwise
    // keep pairingNeeded() true for the new one.
    forgetProofsOf(peer.id);
    refusedTokens.remove(peer.id);
    relayFailures.remove(peer.id);
    co_await settingsService->savePeer(peer);
    co_await settingsService->setPeerToken(peer.id, token);
    // Pinned with the token: a later address showing another certificate gets neither.
    if (const std::optional<QString> code = clientService->pinPaired(peer.id, token))
        pairingCodes.insert(peer.id, *code);
    // peersSaved is a copy that the screens and the automatic pass read, so it is renewed after
    // the saving and before the announcement.
    peersSaved = settingsService->savedPeers();
    announce(StateArea::peers);
}

QCoro::Task<void> AppState::forgetPeer(QString peerId) {
    forgetProofsOf(peerId);
    refusedTokens.remove(peerId);
    // Without this the old certificate would still be compared with the device's adverts in
    // notPairedDevice().
    PeerPins::forget(settingsService->secretStore(), peerId);
    pairingCodes.remove(peerId);
    co_await settingsService->removePeer(peerId);
    peersSaved = settingsService->savedPeers();
    announce(StateArea::peers);
}

// --- network changes ------------------------------------------------------------------------------

void AppState::onNetworkChanged() {
    // Created at the first change and then reused. With the default delay of 2 seconds, changes at
    // 0, 0.5 and 1.5 seconds give one reaction at 3.5.
    if (!networkDebounceTimer) {
        networkDebounceTimer = std::make_unique<QTimer>();
        networkDebounceTimer->setSingleShot(true);
        connect(networkDebounceTimer.get(), &QTimer::timeout, this, [this] { reactToNetworkChange(); });
    }
    // Only the last of a burst of notifications leads to a reaction.
    networkDebounceTimer->start(networkDebounceDelay);
}

QCoro::Task<void> AppState::reactToNetworkChange() {
    const Alive self(this);
    // Failures and proofs are forgotten before the downloads are woken, so that their new attempts
    // are not judged by what happened on the old network.
    peerAddressing->forgetFailures();
    // Addresses may belong to other devices on the new network.
    refusedProofs.clear();
    clientService->forgetAllProofs();
    // Downloads that lost their host try again at once; each proves its host anew first.
    transfersService->hostMayBeBack();
    refreshIp();
    co_await discoveryService->startDiscovery();
    if (!self || disposed)
        co_return;
    if (isHosting()) {
        // Advertised anew with the address just looked up, as the former advert may name one that
        // this machine no longer has.
        co_await discoveryService->advertise(settingsService->deviceId(), settingsService->deviceName(),
                                             hostPort(), currentLanIp, server->fingerprint());
        co_await syncRelay();
        // An open connection may have been left on the old network without a word.
        if (self && !disposed)
            relayClient->checkAlive();
    }
    // The address may have changed, and what failed on the old network is forgotten.
    if (self && !disposed)
        announce(StateArea::sharing | StateArea::peers);
}

// --- auto-download --------------------------------------------------------------------------------

QCoro::Task<void> AppState::setAutoDownload(Peer peer, bool on, QDateTime since) {
    // Saved and reloaded before the pass below runs, because the pass takes its peers from
    // peersSaved.
    co_await settingsService->savePeer(peer);
    co_await settingsService->setAutoDownload(peer.id, on, since);
    peersSaved = settingsService->savedPeers();
    announce(StateArea::peers);
    // Starts at once instead of leaving the person to wait for the next periodic pass, 10 seconds
    // by default.
    if (on)
        autoDownloadPass->run();
}

std::optional<Peer> AppState::savedPeer(const QString &peerId) const {
    for (const Peer &peer : peersSaved)
        if (peer.id == peerId)
            return peer;
    return std::nullopt;
}

QCoro::Task<SavedLocation> AppState::saveToDevice(QString baseUrl, QString token, SharedFile file,
                                                  QString peerId, ClientService::Progress onProgress) {
    // Guards the part after the wait: once this object is gone, `transfers` points to nothing
    // usable either.
    QPointer<AppState> self(this);
    const Peer peer = savedPeer(peerId).value_or(Peer{peerId, peerId, QString(), 0, false});
    TransfersService *transfers = transfersService.get();
    const QString key =
        transfers->start(peer, file, TransfersService::Origin::single, QString(), baseUrl, token);
    QMetaObject::Connection progress;
    if (onProgress)
        progress = connect(transfers, &TransfersService::transferChanged, this,
                           [transfers, key, onProgress](const QString &changed) {
                               // The signal comes for any transfer, so the key picks out this one.
                               // An empty file is skipped as its size would be the divisor; 512 of
                               // 2048 bytes give 0.25.
                               const TransfersService::Transfer *t = transfers->find(key);
                               if (changed == key && t && t->file.size > 0)
                                   onProgress(double(t->received) / double(t->file.size));
                           });
    // A download waiting for its host goes on by itself; the page follows it until it ends.
    const std::optional<SavedLocation> saved = co_await transfers->outcome(key, true);
    // Ends the progress reports of this call. If the object is gone the connection went with it,
    // because it was the receiver.
    if (self)
        disconnect(progress);
    if (saved)
        co_return *saved;
    // No location came back, so the transfer's state has to say why. A transfer no longer listed,
    // or an object that is gone, leaves null and ends in "Cancelled." below.
    const TransfersService::Transfer *t = self ? transfers->find(key) : nullptr;
    if (t && t->state == TransfersService::State::paused)
        throw AppError(QStringLiteral("Paused."));
    if (t && t->state == TransfersService::State::waiting)
        throw AppError(
            QStringLiteral("Waiting for %1…").arg(shownName(t->peerName, QStringLiteral("the device"))));
    throw AppError(t && !t->reason.isEmpty() ? t->reason : QStringLiteral("Cancelled."));
}

QString AppState::quitQuestionFor(int unfinished) {
    // An empty text tells the window that it may close without asking. One gives "1 download is
    // not finished.", three give "3 downloads are not finished."
    if (unfinished <= 0)
        return QString();
    return (unfinished == 1 ? QStringLiteral("1 download is not finished.")
                            : QStringLiteral("%1 downloads are not finished.").arg(unfinished)) +
           QStringLiteral(" Quit now, and they go on where they stopped when Sendwick starts again.");
}

void AppState::startBatch(QString baseUrl, QString token, QList<SharedFile> files, QString peerId) {
    const Peer peer = savedPeer(peerId).value_or(Peer{peerId, peerId, QString(), 0, false});
    // Returns without waiting for the files; the result is told through the batchEnded signal
    // handled in the constructor.
    transfersService->startBatch(peer, files, baseUrl, token);
}

QCoro::Task<std::optional<SavedLocation>> AppState::downloadToDevice(QString baseUrl, QString token,
                                                                     SharedFile file, QString peerId,
                                                                     ClientService::Progress onProgress) {
    try {
        // saveToDevice() also throws for a paused, waiting or cancelled download, so an empty
        // result does not by itself mean that something broke; the log has the reason.
        co_return co_await saveToDevice(baseUrl, token, file, peerId, std::move(onProgress));
    } catch (const std::exception &e) {
        qCDebug(lcClient).noquote() << "Download failed: " + QString::fromUtf8(e.what());
        co_return std::nullopt;
    }
}
