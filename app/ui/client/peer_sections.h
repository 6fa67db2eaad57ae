#pragma once

#include "app_state.h"
#include "models/peer.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <qqmlintegration.h>

#include "receive_states.h"
#include "snackbar_queue.h"

// One row of the device list, derived afresh at every rebuild.
struct PeerRow {
    Peer peer;
    bool paired = false;
    bool autoOn = false;
    // How the device can be reached decides its icon, subtitle and whether it can be tapped.
    PeerReach::Value reach = PeerReach::Offline;
    // The device advertised under this id on the LAN failed to prove it holds the pairing.
    bool notPairedDevice = false;
    // The host refused the saved token: tapping asks for the PIN again (only possible on the LAN).
    bool pairingNeeded = false;
    // The relay did not reach the device when last tried, then.
    std::optional<QDateTime> relayFailedAt = std::nullopt;
    // The automatic pass fetching from this device now: file `passCurrent` of `passTotal`.
    int passCurrent = 0;
    int passTotal = 0;

    QString subtitle() const;
    bool enabled() const { return reach != PeerReach::Offline && (!pairingNeeded || peer.onLan); }
    // The first entry of a paired row's menu.
    QString autoMenuLabel() const;
    PeerTap::Value tap() const;
};

// The device list of the receive tab: saved and discovered devices merged by id, this device left out,
// devices on the LAN first, then by name ignoring case.
class PeerSections : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool empty READ empty NOTIFY rowsChanged)
    Q_PROPERTY(int count READ count NOTIFY rowsChanged)
    // What the tab shows while no device is listed.
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY rowsChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY rowsChanged)
    // Above a list of devices while LAN discovery doesn't work; empty otherwise.
    Q_PROPERTY(QString discoveryNotice READ discoveryNotice NOTIFY rowsChanged)
    // Following an application state rebuilds the list whenever its peers or relay area or the discovered
    // list changes.
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)
public:
    enum Role {
        PeerIdRole = Qt::UserRole + 1,
        NameRole,
        SubtitleRole,
        ReachRole, // PeerReach
        EnabledRole,
        PairedRole,
        AutoOnRole,
        AutoMenuLabelRole,
        TapRole,  // PeerTap
        PeerRole, // the record as a map
        NotPairedDeviceRole,
        PairingNeededRole
    };

    // Everything a rebuild reads.
    struct Inputs {
        QList<Peer> saved;
        QList<Peer> discovered;
        QString ownId;
        std::function<bool(const QString &peerId)> paired;
        std::function<bool(const QString &peerId)> autoOn;
        bool relayConfigured = false;
        std::function<bool(const Peer &)> notPairedDevice;
        std::function<bool(const QString &peerId)> pairingNeeded;
        std::function<std::optional<AutoDownloadPass::Progress>(const QString &peerId)> autoProgress;
        std::function<std::optional<QDateTime>(const QString &peerId)> relayFailedAt;
        std::optional<DnsSdOutage> discoveryOutage; // nothing while LAN discovery works
    };

    explicit PeerSections(QObject *parent = nullptr);

    static QList<Peer> merge(const QList<Peer> &saved, const QList<Peer> &discovered, const QString &ownId);
    static PeerRow describe(const Peer &peer, bool paired, bool autoOn, bool relayConfigured,
                            bool notPairedDevice = false, bool pairingNeeded = false);

    void setInputs(const Inputs &inputs);
    AppState *appState() const { return state; }
    void setAppState(AppState *value);
    const QList<PeerRow> &rows() const { return list; }
    bool empty() const { return list.isEmpty(); }
    QString emptyTitle() const;
    QString emptyText() const;
    QString discoveryNotice() const;
    int count() const { return int(list.size()); }
    Q_INVOKABLE bool contains(const QString &peerId) const;
    // Restarts LAN browsing ("Rescan", and once after the first frame).
    Q_INVOKABLE void startDiscovery();
    Q_INVOKABLE void forget(const QString &peerId);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void rowsChanged();
    void appStateChanged();

private:
    void refresh();

    QList<PeerRow> list;
    std::optional<DnsSdOutage> outage;
    QPointer<AppState> state;
};
