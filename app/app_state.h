#pragma once

#include "discovery/discovery_service.h"
#include "index/media_store_service.h"
#include "models/download_record.h"
#include "models/peer.h"
#include "models/shared_file.h"
#include "platform/connectivity_monitor.h"
#include "platform/startup_service.h"
#include "receiving/auto_download_pass.h"
#include "receiving/client_service.h"
#include "receiving/downloads_service.h"
#include "receiving/peer_addressing.h"
#include "receiving/transfers_service.h"
#include "settings/settings_service.h"
#include "sharing/hosting_service.h"
#include "utils/errors.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class FileIndex;
class HostServer;
class PairedDevices;
class RelayClient;
class DesktopShell;
class DesktopNotifier;

// Platform parts a test may replace; everything left empty is the real thing.
struct AppStateServices {
    std::shared_ptr<DesktopShell> shell;
    std::unique_ptr<DiscoveryService> discovery;
    std::unique_ptr<ConnectivityMonitor> connectivity;
    std::unique_ptr<PeerAddressing> peerAddressing;
    // Last of the services: it holds the ones above and goes first.
    std::unique_ptr<AutoDownloadPass> autoDownloadPass;
    quint16 hostPort = 8723;
    std::chrono::milliseconds autoSyncInterval{10000};
    std::chrono::milliseconds networkDebounce{2000};
    std::function<QDateTime()> clock; // for the LAN failure window
    std::shared_ptr<DesktopNotifier> notifier;
    // Downloads by one device closer together than this are told as one message once they stop.
    std::chrono::milliseconds activityQuietSpan{8000};
    // Whether the person can see the window now; by default none is (the application's start-up gives
    // whether any window is shown and not minimised).
    std::function<bool()> windowShown;
};

// The hub: owns every service for the life of the process, holds what the screens show and offers the
// operations they call. Each operation persists its change and then tells the areas it changed
// (StateArea): one signal per area, for QML bindings, and `areasChanged` once with all of them, for the
// view models that follow several.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isHosting READ isHosting NOTIFY sharingChanged)
    Q_PROPERTY(int hostPort READ hostPort NOTIFY sharingChanged)
    Q_PROPERTY(QString lanIp READ lanIpText NOTIFY sharingChanged)
    Q_PROPERTY(QString pin READ pin NOTIFY sharingChanged)
    Q_PROPERTY(int shareMaxAgeDays READ shareMaxAgeDays NOTIFY sharingChanged)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY settingsChanged)
    Q_PROPERTY(QString deviceId READ deviceId CONSTANT)
    Q_PROPERTY(bool autoStartHost READ autoStartHost NOTIFY settingsChanged)
    Q_PROPERTY(bool launchOnBoot READ launchOnBoot NOTIFY settingsChanged)
    Q_PROPERTY(bool hostInternetEnabled READ hostInternetEnabled NOTIFY relayChanged)
    Q_PROPERTY(bool relayConfigured READ relayConfigured NOTIFY relayChanged)
    Q_PROPERTY(QString downloadLocationLabel READ downloadLocationLabel NOTIFY downloadsChanged)
    Q_PROPERTY(QString downloadSubfolder READ downloadSubfolder NOTIFY downloadsChanged)
public:
    using Services = AppStateServices;

    explicit AppState(std::unique_ptr<SettingsService> settings, Services services = Services(),
                      QObject *parent = nullptr);
    ~AppState() override;

    // Owned services
    SettingsService *settings() const { return settingsService.get(); }
    FileIndex *fileIndex() const { return index.get(); }
    HostServer *hostServer() const { return server.get(); }
    // The devices holding tokens of this host, their use noted as the server sees it.
    PairedDevices *pairedDevices() const { return paired.get(); }
    RelayClient *relay() const { return relayClient.get(); }
    DiscoveryService *discovery() const { return discoveryService.get(); }
    ClientService *client() const { return clientService.get(); }
    DownloadsService *downloads() const { return downloadsService.get(); }
    StartupService *startup() const { return startupService.get(); }
    PeerAddressing *addressing() const { return peerAddressing.get(); }
    AutoDownloadPass *autoDownload() const { return autoDownloadPass.get(); }
    TransfersService *transfers() const { return transfersService.get(); }

    QCoro::Task<void> init();
    void dispose();

    // Messages for the person that no operation passes on itself (start-up problems, failed background
    // writes). They wait here until the window takes them, so none is lost before it exists.
    Q_INVOKABLE QStringList takeNotices() { return std::exchange(notices, {}); }
    void notify(const QString &message);

    // What the sharing side tells the person when another device pairs or asks for a file. Names come
    // from that device: they are tidied to one short line and shown as plain text.
    static QString pairedMessage(const QString &deviceName, const QString &pairingCode = {});
    // " · Pairing code 123456 — check that the other screen shows the same", added to both sides'
    // messages after pairing.
    static QString pairingCodeText(const QString &pairingCode);
    static QString downloadedMessage(const QString &deviceName, const QString &fileName);
    static QString moreDownloadedMessage(const QString &deviceName, int count);
    static QString deletedMessage(const QString &deviceName, const QString &fileName);
    static QString shownName(const QString &name, const QString &fallback);
    static constexpr int shownNameLimit = 48;

    // Derived values
    bool isHosting() const;
    int hostPort() const;
    std::optional<QString> lanIp() const { return currentLanIp; }
    QString lanIpText() const { return currentLanIp.value_or(QString()); }
    QString pin() const { return settingsService->pin(); }
    QString deviceName() const { return settingsService->deviceName(); }
    QString deviceId() const { return settingsService->deviceId(); }
    bool autoStartHost() const { return settingsService->autoStartHost(); }
    bool launchOnBoot() const { return settingsService->launchOnBoot(); }
    bool hostInternetEnabled() const { return settingsService->hostInternetEnabled(); }
    int shareMaxAgeDays() const { return settingsService->shareMaxAgeDays(); }
    std::optional<QString> downloadDir() const { return settingsService->downloadDir(); }
    QString downloadLocationLabel() const;
    QString downloadSubfolder() const { return settingsService->downloadSubfolder(); }
    QList<ShareRecord> shareHistory() const { return settingsService->shareRecords(); }
    QList<Peer> savedPeers() const { return peersSaved; }
    std::optional<QString> tokenFor(const QString &peerId) const {
        return settingsService->peerToken(peerId);
    }
    QHash<QString, DownloadRecord> downloadedRecords(const QString &peerId) const {
        return settingsService->downloadedRecords(peerId);
    }
    bool autoDownloadEnabled(const QString &peerId) const {
        return settingsService->autoDownloadEnabled(peerId);
    }
    std::optional<QDateTime> autoDownloadSince(const QString &peerId) const {
        return settingsService->autoDownloadSince(peerId);
    }
    bool relayConfigured() const { return !settingsService->relayUrl().isEmpty(); }

    // A setting of the table (settings/settings_table.h) as a screen shows it.
    template <typename T> T setting(const Setting<T> &setting) const {
        return settingsService->value(setting);
    }
    // Stores a setting of the table, brings what depends on it up to date (`follow`) and tells the area
    // its row names. A value the file refused still holds for this run: what depends on it follows it
    // all the same, and the refusal is thrown once the area has been told.
    template <typename T>
    QCoro::Task<void> change(Setting<T> setting, T value, std::function<QCoro::Task<void>()> follow = {}) {
        const std::optional<QString> refused =
            co_await refusedSave(settingsService->set(setting, std::move(value)));
        if (follow)
            co_await follow();
        announce(setting.row.notifies);
        if (refused)
            throw AppError(*refused);
    }

    // Operations
    QCoro::Task<void> startHosting();
    QCoro::Task<void> stopHosting();
    QCoro::Task<void> refreshHost();
    QCoro::Task<void> refreshIndex();
    QCoro::Task<void> startDiscovery();
    QCoro::Task<void> regeneratePin();
    QCoro::Task<void> setDeviceName(QString name);
    QCoro::Task<void> addFolder(MonitoredFolder folder);
    QCoro::Task<void> removeFolder(QString path);
    QCoro::Task<void> setFolderExclusions(QString path, QStringList excludedSubdirs);
    QCoro::Task<void> setShareMaxAgeDays(int days);
    QCoro::Task<void> setAutoStart(bool on);
    QCoro::Task<void> setLaunchOnBoot(bool on);
    QCoro::Task<void> setHostInternetEnabled(bool on);
    // Stores the relay address and the relay secret (an empty one removes it), each unless none is
    // given, then reconnects the tunnel with them.
    QCoro::Task<void> setRelaySettings(std::optional<QString> url, std::optional<QString> secret);
    QString relayUrl() const;
    bool relaySecretSaved() const;
    QCoro::Task<void> setDownloadDir(std::optional<QString> folder);
    QCoro::Task<void> clearShareHistory();
    QCoro::Task<void> savePeerPaired(Peer peer, QString token);
    // The six digits to compare with the host's screen after pairing with `peerId` in this run; empty
    // when the pairing went through the relay (no certificate of the host was seen).
    QString pairingCode(const QString &peerId) const { return pairingCodes.value(peerId); }
    QCoro::Task<void> forgetPeer(QString peerId);

    // Whether the device now advertised on the LAN under the peer's id failed to prove it holds the token
    // this device got from that peer: something else claims its name there.
    bool notPairedDevice(const Peer &peer) const;
    // Whether the host refused this device's token in this run (a new PIN revoked it): only pairing
    // again helps.
    bool pairingNeeded(const QString &peerId) const { return refusedTokens.contains(peerId); }
    // When the relay last failed to reach the paired device (it stopped sharing, or the relay is
    // down), while that is the latest known of it; nothing once it was reached through the relay again.
    std::optional<QDateTime> relayFailedAt(const QString &peerId) const;
    // The client's file listing and host proof for a browse page; through the relay, their outcome is
    // kept for relayFailedAt.
    QCoro::Task<QList<SharedFile>> listFilesOf(QString peerId, QString baseUrl, QString token,
                                               std::chrono::milliseconds timeout);
    QCoro::Task<void> proveHostOf(QString baseUrl, QString token, QString peerId);

    // Auto-download
    QCoro::Task<void> setAutoDownload(Peer peer, bool on, QDateTime since);
    // Saves the file under a free name in the download folder and records it; throws what went wrong.
    // Through the transfers, so the same file from the same device is fetched once however often it is
    // asked for, and a download that breaks is taken up again where it stopped.
    QCoro::Task<SavedLocation> saveToDevice(QString baseUrl, QString token, SharedFile file, QString peerId,
                                            ClientService::Progress onProgress = {});
    // Hands a batch to the transfers, which fetch it whether or not its page stays open; the page then
    // follows each file with saveToDevice.
    void startBatch(QString baseUrl, QString token, QList<SharedFile> files, QString peerId);
    // The fraction done of a download of the file running or queued now, from any page or pass.
    std::optional<double> activeDownload(const QString &peerId, const QString &fileId) const {
        return transfersService->activeFraction(peerId, fileId);
    }
    // The same, for the automatic pass: a failure is logged and gives nothing.
    QCoro::Task<std::optional<SavedLocation>> downloadToDevice(QString baseUrl, QString token,
                                                               SharedFile file, QString peerId,
                                                               ClientService::Progress onProgress = {});
    // What closing the window asks while downloads are not finished ("" when none is): they are kept and
    // go on at the next start.
    Q_INVOKABLE QString quitQuestion() const { return quitQuestionFor(transfersService->unfinishedCount()); }
    static QString quitQuestionFor(int unfinished);
    // "Downloaded 3 new files from Studio PC"
    static QString autoDownloadedMessage(const QString &peerName, int count);
    // Shows a file fetched by the automatic pass in the file manager (the message's "Open folder").
    Q_INVOKABLE void showInFolder(const QString &path);

    // Emits the signal of each area, then `areasChanged` once.
    void announce(StateAreas areas);

signals:
    void sharingChanged();
    void peersChanged();
    void downloadsChanged();
    void relayChanged();
    void settingsChanged();
    // Every change, once, with the areas it touched.
    void areasChanged(StateAreas areas);
    void noticesPending();
    // Something another device did with this host, to show briefly; a desktop notification carries it too
    // while the window is out of sight.
    void hostActivity(const QString &message);
    // A pass brought files from a peer: a message with "Open folder" (showing `lastPath`), and a desktop
    // notification while the window is out of sight.
    void autoDownloaded(const QString &message, const QString &lastPath);
    // A batch of downloads ended: "Downloaded 3 of 4 files from Studio PC"; a desktop notification
    // carries it too while the window is out of sight.
    void batchFinished(const QString &message);

private:
    // A setting the preference file refused still holds for this run (the settings keep it in memory),
    // so what depends on it follows it all the same; the caller is told afterwards.
    static QCoro::Task<std::optional<QString>> refusedSave(QCoro::Task<void> save);
    QCoro::Task<void> syncRelay();
    // Another program (the command line) changed these settings: what depends on them follows, then
    // their areas are told.
    QCoro::Task<void> followOutsideChange(QStringList keys);
    void refreshIp();
    void onNetworkChanged();
    QCoro::Task<void> reactToNetworkChange();
    QCoro::Task<void> storeFolders();
    void forgetProofsOf(const QString &peerId);
    void reportHostActivity(const QString &message);
    void reportAutoDownload(const QString &message, const QString &lastPath);
    std::optional<Peer> savedPeer(const QString &peerId) const;
    void onFileRequested(const QString &deviceName, const QString &fileName);

    std::unique_ptr<SettingsService> settingsService;
    std::shared_ptr<DesktopShell> shell;
    std::shared_ptr<DesktopNotifier> notifier;
    std::function<bool()> windowShown;
    std::chrono::milliseconds activityQuietSpan;
    // Devices downloading now, by the name they gave: files asked for since the first was reported.
    struct DownloadBurst {
        int more = 0;
        QTimer *quiet = nullptr;
    };
    QHash<QString, DownloadBurst> downloadBursts;
    std::unique_ptr<MediaStoreService> mediaStore;
    std::unique_ptr<DiscoveryService> discoveryService;
    std::unique_ptr<ClientService> clientService;
    std::unique_ptr<DownloadsService> downloadsService;
    std::unique_ptr<StartupService> startupService;
    std::unique_ptr<HostingService> hosting;
    std::unique_ptr<FileIndex> index;
    std::unique_ptr<HostServer> server;
    std::unique_ptr<PairedDevices> paired;
    std::unique_ptr<RelayClient> relayClient;
    std::unique_ptr<ConnectivityMonitor> connectivity;
    std::unique_ptr<PeerAddressing> peerAddressing;
    std::unique_ptr<TransfersService> transfersService;
    // Last of the services: it holds the ones above and goes first.
    std::unique_ptr<AutoDownloadPass> autoDownloadPass;

    // Addresses whose host failed its token proof in this run -> the peer it claimed to be.
    QHash<QString, QString> refusedProofs;
    // Peers whose host refused the token this device holds for it.
    QSet<QString> refusedTokens;
    QHash<QString, QString> pairingCodes; // peer id -> code, for this run
    // Paired peers the relay did not reach when last tried -> when.
    QHash<QString, QDateTime> relayFailures;
    void noteRelayOutcome(const QString &peerId, const QString &baseUrl, bool reached);
    std::optional<QString> currentLanIp;
    QList<Peer> peersSaved;
    std::unique_ptr<QTimer> networkDebounceTimer;
    std::chrono::milliseconds autoSyncInterval;
    std::chrono::milliseconds networkDebounceDelay;
    bool disposed = false;
    QStringList notices;
};
