/*
 * Builds the rows of the device list and serves them to QML as a flat list model. A change in the
 * followed application state calls refresh(), which packs the state into Inputs; setInputs()
 * merges the saved and discovered devices, lets describe() settle each row's reach and flags, and
 * replaces the whole list in one model reset. Subtitles and tap actions are worked out from the
 * stored row when data() asks for them. Nothing edits a single row in place, so a new fact about a
 * device has to pass through Inputs.
 */
#include "peer_sections.h"

#include "discovery/discovery_service.h"
#include "receive_messages.h"
#include "receive_values.h"
#include "receiving/client_service.h"
#include "ui/detached_task.h"
#include "utils/errors.h"

#include <QPointer>
#include <algorithm>

namespace {
const QString separator = QStringLiteral(" · ");

} // namespace

QString PeerRow::subtitle() const {
    QString text;
    // A refused token outranks reach and download progress, so this branch returns early and calls
    // auto-download paused even if a pass is recorded.
    if (pairingNeeded) {
        text = peer.onLan ? peer.host + separator + QStringLiteral("Pairing needed — tap to pair")
                          : QStringLiteral("Pairing needed — pair again on the same network");
        if (autoOn)
            text += separator + QStringLiteral("Auto-download paused");
        return text;
    }
    switch (reach) {
    case PeerReach::Lan:
        // The mismatch is tested before `paired`, because describe() sets it only on paired rows
        // and the other order would never show it.
        text = peer.host + separator +
               (notPairedDevice ? QStringLiteral("Not the device you paired with")
                : paired        ? QStringLiteral("Paired")
                                : QStringLiteral("Tap to pair"));
        break;
    case PeerReach::Relay:
        // Only what is known: when the relay last failed to reach it, and that a tap tries again.
        if (relayFailedAt) {
            // A failure from today shows only the time; an older one needs its date to be
            // understood.
            const bool today = relayFailedAt->date() == QDate::currentDate();
            text = QStringLiteral("Not reached over the internet at ") +
                   relayFailedAt->toString(today ? QStringLiteral("HH:mm")
                                                 : QStringLiteral("yyyy-MM-dd HH:mm")) +
                   QStringLiteral(" — tap to try again");
        } else {
            text = QStringLiteral("Available over the internet");
        }
        break;
    case PeerReach::Offline:
        text = QStringLiteral("Offline");
        break;
    }
    // A total of 0 means no pass is running. With file 2 of 5 the text ends in "Downloading 2 of
    // 5…", which takes the place of "Auto-download on".
    if (passTotal > 0)
        text += separator + QStringLiteral("Downloading %1 of %2…").arg(passCurrent).arg(passTotal);
    else if (autoOn)
        text += separator + QStringLiteral("Auto-download on");
    return text;
}

QString PeerRow::autoMenuLabel() const {
    return autoOn ? QStringLiteral("Auto-download settings") : QStringLiteral("Auto-download new files…");
}

// An unpaired device on the LAN gives Pair, a paired one Browse, whether on the LAN or through the
// relay. A paired device whose token was refused gives Pair on the LAN and None elsewhere, as
// enabled() is false there.
PeerTap::Value PeerRow::tap() const {
    if (!enabled() || (!peer.onLan && !paired))
        return PeerTap::None;
    return paired && !pairingNeeded ? PeerTap::Browse : PeerTap::Pair;
}

PeerSections::PeerSections(QObject *parent) : QAbstractListModel(parent) {}

// Joins both lists by id, with the discovered record replacing the saved one. Saved A and B with
// discovered B and C first give A, B, C, where B is the LAN record; sorting then puts B and C
// before A.
QList<Peer> PeerSections::merge(const QList<Peer> &saved, const QList<Peer> &discovered,
                                const QString &ownId) {
    QList<Peer> merged;
    // Maps an id to its index in `merged`. The indexes hold only while nothing is removed or
    // moved, so filtering and sorting wait until both lists are in.
    QHash<QString, qsizetype> position;
    const auto put = [&](const Peer &peer) {
        const auto at = position.constFind(peer.id);
        if (at != position.cend()) {
            merged[*at] = peer;
            return;
        }
        position.insert(peer.id, merged.size());
        merged.append(peer);
    };
    for (Peer peer : saved) {
        // Set here whatever the record says: only being discovered now counts as being on the LAN.
        peer.onLan = false;
        put(peer);
    }
    for (Peer peer : discovered) {
        peer.onLan = true;
        put(peer);
    }
    merged.removeIf([&](const Peer &peer) { return peer.id == ownId; });
    // Stable, so devices whose names differ only in case keep their merged order and don't swap
    // places between rebuilds.
    std::stable_sort(merged.begin(), merged.end(), [](const Peer &a, const Peer &b) {
        if (a.onLan != b.onLan)
            return a.onLan;
        return a.name.toLower() < b.name.toLower();
    });
    return merged;
}

PeerRow PeerSections::describe(const Peer &peer, bool paired, bool autoOn, bool relayConfigured,
                               bool notPairedDevice, bool pairingNeeded) {
    // Filled by position, so the first four fields of PeerRow must keep their order. Offline stays
    // when the device is neither on the LAN nor both paired and within reach of a configured
    // relay.
    PeerRow row{peer, paired, autoOn, PeerReach::Offline};
    row.pairingNeeded = pairingNeeded && paired;
    // Only a LAN record names an address that can have failed; a paired peer is what was proven against.
    row.notPairedDevice = notPairedDevice && paired && peer.onLan;
    // The LAN wins over the relay when both would do.
    if (peer.onLan)
        row.reach = PeerReach::Lan;
    else if (paired && relayConfigured)
        row.reach = PeerReach::Relay;
    return row;
}

// A function left unset in Inputs counts as "no" or "nothing known", so a caller can fill in only
// what it needs.
void PeerSections::setInputs(const Inputs &inputs) {
    QList<PeerRow> rebuilt;
    for (const Peer &peer : merge(inputs.saved, inputs.discovered, inputs.ownId)) {
        const bool paired = inputs.paired && inputs.paired(peer.id);
        const bool autoOn = inputs.autoOn && inputs.autoOn(peer.id);
        const bool mismatch = inputs.notPairedDevice && inputs.notPairedDevice(peer);
        const bool refused = inputs.pairingNeeded && inputs.pairingNeeded(peer.id);
        PeerRow row = describe(peer, paired, autoOn, inputs.relayConfigured, mismatch, refused);
        // Asked only for relay rows: a device on the LAN or offline shows no relay failure.
        if (row.reach == PeerReach::Relay && inputs.relayFailedAt)
            row.relayFailedAt = inputs.relayFailedAt(peer.id);
        if (const auto pass = inputs.autoProgress ? inputs.autoProgress(peer.id) : std::nullopt) {
            row.passCurrent = pass->current;
            row.passTotal = pass->total;
        }
        rebuilt.append(row);
    }
    // The outage changes together with the rows, and rowsChanged follows the finished reset, so
    // the properties notified by it read a matching pair.
    beginResetModel();
    list = std::move(rebuilt);
    outage = inputs.discoveryOutage;
    endResetModel();
    emit rowsChanged();
}

QString PeerSections::emptyTitle() const {
    return outage ? QStringLiteral("LAN discovery is unavailable") : QStringLiteral("Looking for devices…");
}

// The reason and the remedy are set into running sentences here and in discoveryNotice(), so both
// must be fragments without a closing full stop.
QString PeerSections::emptyText() const {
    if (outage)
        return QStringLiteral("Devices on this network can't be found: ") + outage->reason +
               QStringLiteral(". To fix this, ") + outage->remedy +
               QStringLiteral("; devices sharing on this network will then appear here by themselves.");
    return QStringLiteral("Make sure another device is sharing on the same network. Discovered devices will "
                          "appear here automatically.");
}

QString PeerSections::discoveryNotice() const {
    if (!outage)
        return {};
    return QStringLiteral("LAN discovery is unavailable: ") + outage->reason +
           QStringLiteral(". Devices on this network can't be found; ") + outage->remedy + u'.';
}

void PeerSections::setAppState(AppState *value) {
    if (value == state)
        return;
    // Signals come from three objects, so each is disconnected by itself; otherwise the former
    // state would go on triggering rebuilds. The discovery service may be absent.
    if (state) {
        disconnect(state, nullptr, this, nullptr);
        disconnect(state->autoDownload(), nullptr, this, nullptr);
        if (state->discovery())
            disconnect(state->discovery(), nullptr, this, nullptr);
    }
    state = value;
    if (state) {
        // The rows show the devices and whether a relay can reach them.
        connect(state, &AppState::areasChanged, this, [this](StateAreas areas) {
            if (areas & (StateArea::peers | StateArea::relay))
                refresh();
        });
        connect(state->autoDownload(), &AutoDownloadPass::progressChanged, this, &PeerSections::refresh);
        if (state->discovery())
            connect(state->discovery(), &DiscoveryService::peersChanged, this, &PeerSections::refresh);
    }
    // Also runs for a null state, which empties the list.
    refresh();
    emit appStateChanged();
}

// Without a state the default Inputs go through, giving no rows and no outage, so the empty text
// is the one about looking for devices.
void PeerSections::refresh() {
    Inputs in;
    if (state) {
        // The functions below capture this guarded pointer, not `this`, and answer "no" or nothing
        // once the state is gone.
        QPointer<AppState> s = state;
        in.saved = state->savedPeers();
        in.discovered = state->discovery() ? state->discovery()->peers() : QList<Peer>();
        in.ownId = state->deviceId();
        in.paired = [s](const QString &id) { return s && s->tokenFor(id).has_value(); };
        in.autoOn = [s](const QString &id) { return s && s->autoDownloadEnabled(id); };
        in.relayConfigured = state->relayConfigured();
        in.notPairedDevice = [s](const Peer &peer) { return s && s->notPairedDevice(peer); };
        in.pairingNeeded = [s](const QString &id) { return s && s->pairingNeeded(id); };
        in.relayFailedAt = [s](const QString &id) { return s ? s->relayFailedAt(id) : std::nullopt; };
        in.autoProgress = [s](const QString &id) {
            return s ? s->autoDownload()->progress(id) : std::nullopt;
        };
        if (state->discovery())
            in.discoveryOutage = state->discovery()->outage();
    }
    setInputs(in);
}

// Like forget(), this doesn't touch the rows itself; they change when the state or the discovery
// service signals.
void PeerSections::startDiscovery() {
    if (state)
        runDetached(this, "Rescan", state->startDiscovery());
}

void PeerSections::forget(const QString &peerId) {
    if (state)
        runDetached(this, "Forget device", state->forgetPeer(peerId));
}

// Looks at the rows of the last rebuild. PairingFlow asks before sending a PIN and again before
// opening the file list.
bool PeerSections::contains(const QString &peerId) const {
    return std::any_of(list.cbegin(), list.cend(), [&](const PeerRow &row) { return row.peer.id == peerId; });
}

int PeerSections::rowCount(const QModelIndex &parent) const {
    // A flat list: rows have no children, so a valid parent has to give 0.
    return parent.isValid() ? 0 : int(list.size());
}

QVariant PeerSections::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= list.size())
        return {};
    const PeerRow &row = list.at(index.row());
    switch (role) {
    case PeerIdRole:
        return row.peer.id;
    case NameRole:
        return row.peer.name;
    case SubtitleRole:
        return row.subtitle();
    case ReachRole:
        // Passed as a plain int, which QML compares with the PeerReach values; the tap action
        // below works the same way with PeerTap.
        return int(row.reach);
    case EnabledRole:
        return row.enabled();
    case PairedRole:
        return row.paired;
    case AutoOnRole:
        return row.autoOn;
    case AutoMenuLabelRole:
        return row.autoMenuLabel();
    case TapRole:
        return int(row.tap());
    case PeerRole:
        return ReceiveValues::fromPeer(row.peer);
    case NotPairedDeviceRole:
        return row.notPairedDevice;
    case PairingNeededRole:
        return row.pairingNeeded;
    default:
        return {};
    }
}

// Delegates bind to these names, so renaming one breaks QML without any compile error here. A new
// role needs an entry here and a case in data().
QHash<int, QByteArray> PeerSections::roleNames() const {
    return {{PeerIdRole, "peerId"},
            {NameRole, "name"},
            {SubtitleRole, "subtitle"},
            {ReachRole, "reach"},
            {EnabledRole, "rowEnabled"},
            {PairedRole, "paired"},
            {AutoOnRole, "autoOn"},
            {AutoMenuLabelRole, "autoMenuLabel"},
            {TapRole, "tapAction"},
            {PeerRole, "peer"},
            {NotPairedDeviceRole, "notPairedDevice"},
            {PairingNeededRole, "pairingNeeded"}};
}
