/*
 * Builds the list of devices shown to the person and runs PIN pairing with one of them. Saved and
 * discovered peers are merged, each is turned into a row with its reach, flags and texts, and the
 * whole list is swapped in one model reset when the followed application state or its discovery
 * service signals a change. Pairing is a coroutine that reaches the services through a set of
 * callables, rebuilt whenever the state, the list or the message queue is assigned. It asks the
 * list whether the peer still has a row before sending the PIN and again before opening the file
 * list.
 */
#include "discover_screen.h"

#include "receive_messages.h"
#include "receive_values.h"
#include "services/client_service.h"
#include "services/discovery_service.h"
#include "utils/errors.h"

#include <QPointer>
#include <algorithm>

namespace {
const QString separator = QStringLiteral(" · ");

} // namespace

// A needed pairing replaces the reach text and returns early, so no download progress appears with
// it. Otherwise the reach gives the first part, and a running pass outranks the plain
// auto-download note: an offline row with passCurrent 2 and passTotal 5 reads "Offline ·
// Downloading 2 of 5…".
QString PeerRow::subtitle() const {
    QString text;
    if (pairingNeeded) {
        text = peer.onLan ? peer.host + separator + QStringLiteral("Pairing needed — tap to pair")
                          : QStringLiteral("Pairing needed — pair again on the same network");
        if (autoOn)
            text += separator + QStringLiteral("Auto-download paused");
        return text;
    }
    switch (reach) {
    case PeerReach::Lan:
        // The mismatch is tested before paired because describe() sets it only on paired rows; in
        // the other order its text would never show.
        text = peer.host + separator +
               (notPairedDevice ? QStringLiteral("Not the device you paired with")
                : paired        ? QStringLiteral("Paired")
                                : QStringLiteral("Tap to pair"));
        break;
    case PeerReach::Relay:
        text = QStringLiteral("Available over the internet");
        break;
    case PeerReach::Offline:
        text = QStringLiteral("Offline");
        break;
    }
    if (passTotal > 0)
        text += separator + QStringLiteral("Downloading %1 of %2…").arg(passCurrent).arg(passTotal);
    else if (autoOn)
        text += separator + QStringLiteral("Auto-download on");
    return text;
}

QString PeerRow::autoMenuLabel() const {
    return autoOn ? QStringLiteral("Auto-download settings") : QStringLiteral("Auto-download new files…");
}

// An unpaired peer off the LAN cannot be tapped, as there is neither a token nor a way to pair. A
// paired row that needs pairing again gives Pair, not Browse.
PeerTap::Value PeerRow::tap() const {
    if (!enabled() || (!peer.onLan && !paired))
        return PeerTap::None;
    return paired && !pairingNeeded ? PeerTap::Browse : PeerTap::Pair;
}

PeerSections::PeerSections(QObject *parent) : QAbstractListModel(parent) {}

// Joins both lists by id, then drops this device and sorts. Saved A and B with discovered B and C
// give A, B and C, where B is the discovered record with onLan true.
QList<Peer> PeerSections::merge(const QList<Peer> &saved, const QList<Peer> &discovered,
                                const QString &ownId) {
    QList<Peer> merged;
    QHash<QString, qsizetype> position;
    // A repeated id overwrites the earlier record in its slot, so ids stay unique and the last one
    // put wins. That is why saved peers must go in before discovered ones.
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
        // onLan is decided by the list a peer came from, whatever the record carried; the loop
        // changes a copy, not the input.
        peer.onLan = false;
        put(peer);
    }
    for (Peer peer : discovered) {
        peer.onLan = true;
        put(peer);
    }
    // Removal has to wait until both lists are in, because it shifts the indexes that position
    // holds into merged.
    merged.removeIf([&](const Peer &peer) { return peer.id == ownId; });
    // LAN peers come first, then names in order without regard to case. Peers with equal names
    // keep their merged order, so the same input gives the same rows each time.
    std::stable_sort(merged.begin(), merged.end(), [](const Peer &a, const Peer &b) {
        if (a.onLan != b.onLan)
            return a.onLan;
        return a.name.toLower() < b.name.toLower();
    });
    return merged;
}

PeerRow PeerSections::describe(const Peer &peer, bool paired, bool autoOn, bool relayConfigured,
                               bool notPairedDevice, bool pairingNeeded) {
    PeerRow row{peer, paired, autoOn, PeerReach::Offline};
    // Without a pairing the flag is dropped, so an unpaired LAN row keeps its ordinary "Tap to
    // pair" text.
    row.pairingNeeded = pairingNeeded && paired;
    // Only a LAN record names an address that can have failed; a paired peer is what was proven against.
    row.notPairedDevice = notPairedDevice && paired && peer.onLan;
    // The LAN wins over the relay when both would do. An unpaired peer off the LAN stays Offline
    // even with a relay configured.
    if (peer.onLan)
        row.reach = PeerReach::Lan;
    else if (paired && relayConfigured)
        row.reach = PeerReach::Relay;
    return row;
}

// Each callable in the inputs may be empty and then counts as false or as no progress. The rows
// are complete before the reset begins, so the callables run while the model still holds its old,
// consistent list.
void PeerSections::setInputs(const Inputs &inputs) {
    QList<PeerRow> rebuilt;
    for (const Peer &peer : merge(inputs.saved, inputs.discovered, inputs.ownId)) {
        const bool paired = inputs.paired && inputs.paired(peer.id);
        const bool autoOn = inputs.autoOn && inputs.autoOn(peer.id);
        const bool mismatch = inputs.notPairedDevice && inputs.notPairedDevice(peer);
        const bool refused = inputs.pairingNeeded && inputs.pairingNeeded(peer.id);
        PeerRow row = describe(peer, paired, autoOn, inputs.relayConfigured, mismatch, refused);
        if (const auto pass = inputs.autoProgress ? inputs.autoProgress(peer.id) : std::nullopt) {
            row.passCurrent = pass->current;
            row.passTotal = pass->total;
        }
        rebuilt.append(row);
    }
    beginResetModel();
    list = std::move(rebuilt);
    endResetModel();
    emit rowsChanged();
}

// The old connections go first, or the previous state would keep triggering refreshes. Assigning
// null also ends in a refresh, which empties the list.
void PeerSections::setAppState(AppState *value) {
    if (value == state)
        return;
    if (state) {
        disconnect(state, nullptr, this, nullptr);
        if (state->discovery())
            disconnect(state->discovery(), nullptr, this, nullptr);
    }
    state = value;
    if (state) {
        connect(state, &AppState::changed, this, &PeerSections::refresh);
        connect(state, &AppState::autoProgressChanged, this, &PeerSections::refresh);
        if (state->discovery())
            connect(state->discovery(), &DiscoveryService::peersChanged, this, &PeerSections::refresh);
    }
    refresh();
    emit appStateChanged();
}

// Without a state the default inputs give an empty list. The callables hold a guarded pointer and
// answer false or nothing once the state is destroyed.
void PeerSections::refresh() {
    Inputs in;
    if (state) {
        QPointer<AppState> s = state;
        in.saved = state->savedPeers();
        in.discovered = state->discovery() ? state->discovery()->peers() : QList<Peer>();
        in.ownId = state->deviceId();
        in.paired = [s](const QString &id) { return s && s->tokenFor(id).has_value(); };
        in.autoOn = [s](const QString &id) { return s && s->autoDownloadEnabled(id); };
        in.relayConfigured = state->relayConfigured();
        in.notPairedDevice = [s](const Peer &peer) { return s && s->notPairedDevice(peer); };
        in.pairingNeeded = [s](const QString &id) { return s && s->pairingNeeded(id); };
        in.autoProgress = [s](const QString &id) {
            return s ? s->autoProgress(id) : std::optional<AppState::AutoProgress>();
        };
    }
    setInputs(in);
}

void PeerSections::startDiscovery() {
    if (state)
        ReceiveMessages::detach(state->startDiscovery(), "Rescan");
}

void PeerSections::forget(const QString &peerId) {
    if (state)
        ReceiveMessages::detach(state->forgetPeer(peerId), "Forget device");
}

// PairingFlow asks this to learn whether a peer still has a row; the answer reflects the latest
// setInputs().
bool PeerSections::contains(const QString &peerId) const {
    return std::any_of(list.cbegin(), list.cend(), [&](const PeerRow &row) { return row.peer.id == peerId; });
}

// The list is flat, so a valid parent, meaning one of its rows, has no children.
int PeerSections::rowCount(const QModelIndex &parent) const {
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

// The view binds to these names, so a change here must be made there too; the C++ compiler does
// not notice a mismatch.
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

PairingFlow::PairingFlow(QObject *parent) : QObject(parent) {
    // Gives each callable a target before any state, list or queue is assigned; calling an empty
    // std::function would throw.
    wire();
    // The time left under the field counts down; when it has run out, the PIN can be sent again.
    lockTick.setInterval(1000);
    connect(&lockTick, &QTimer::timeout, this, [this] {
        if (lockLeft() <= 0) {
            lockTick.stop();
            lockEnd.reset();
            failure.clear();
        }
        emit dialogChanged();
    });
}

void PairingFlow::begin() {
    asking = true;
    if (!locked())
        failure.clear();
    emit dialogChanged();
}

// Closes only the dialog. A request in flight goes on, and if it fails the message goes to notify,
// not to the field.
void PairingFlow::cancel() {
    asking = false;
    emit dialogChanged();
}

// remainingTime() counts milliseconds: 29001 left gives 30, 1 gives 1 and 0 gives 0, so locked()
// turns false just when the deadline passes.
int PairingFlow::lockLeft() const {
    if (!lockEnd)
        return 0;
    // Whole seconds, rounded up: "0:01" shows until the lock has really ended.
    return int((lockEnd->remainingTime() + 999) / 1000);
}

// Seconds are padded to two digits and minutes are not: 65 gives "1:05".
QString PairingFlow::lockText(int seconds) {
    return QStringLiteral("Too many wrong PINs. Try again in %1:%2.")
        .arg(seconds / 60)
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The lock text is rebuilt at each read, so the dialogChanged sent by every tick is enough to move
// the countdown on.
QString PairingFlow::error() const {
    return locked() ? lockText(lockLeft()) : failure;
}

// The lock is recorded before the dialog is considered, so it also blocks submit() after the
// dialog was closed and opened again.
void PairingFlow::fail(const QString &message, std::optional<int> lockSeconds) {
    if (lockSeconds) {
        lockEnd = QDeadlineTimer(std::chrono::seconds(*lockSeconds));
        lockTick.start();
    }
    if (!asking) {
        backend.notify(lockSeconds ? lockText(*lockSeconds) : message);
        return;
    }
    failure = message;
    emit dialogChanged();
    emit retype();
}

// The callables capture pointers by value, so a new state takes effect only through wire(). That
// also replaces a backend given with setBackend().
void PairingFlow::setAppState(AppState *value) {
    state = value;
    wire();
    emit wiringChanged();
}

void PairingFlow::setSections(PeerSections *value) {
    shownRows = value;
    wire();
    emit wiringChanged();
}

void PairingFlow::setMessages(OrvaneSnackbarQueue *value) {
    queue = value;
    wire();
    emit wiringChanged();
}

namespace {
// The co_return is never reached but makes this a coroutine, so the error is kept in the task and
// thrown at the co_await.
template <typename T> QCoro::Task<T> closedState() {
    throw AppError(QStringLiteral("The application is closing."));
    co_return T();
}
} // namespace

void PairingFlow::wire() {
    const QPointer<AppState> s = state;
    const QPointer<PeerSections> rows = shownRows;
    Backend b;
    b.resolveBaseUrl = [s](const Peer &peer) { return s ? s->resolveBaseUrl(peer) : std::nullopt; };
    b.pair = [s](QString baseUrl, QString pin, QString deviceId, QString deviceName) {
        return s && s->client() ? s->client()->pair(baseUrl, pin, deviceId, deviceName)
                                : closedState<QString>();
    };
    b.savePaired = [s](Peer peer, QString token) {
        return s ? s->savePeerPaired(peer, token) : closedState<void>();
    };
    b.deviceId = [s] { return s ? s->deviceId() : QString(); };
    b.deviceName = [s] { return s ? s->deviceName() : QString(); };
    b.shown = [rows](const QString &peerId) { return rows && rows->contains(peerId); };
    b.notify = ReceiveMessages::notifier(queue);
    backend = b;
}

QString PairingFlow::dialogTitle(const QString &peerName) {
    return QStringLiteral("Pair with ") + peerName;
}

QString PairingFlow::pinResult(const QString &typed) {
    return typed.trimmed();
}

QCoro::Task<bool> PairingFlow::run(Peer peer, std::optional<QString> pin) {
    // The screen may go away while the request runs; everything needed afterwards is held here.
    const Backend b = backend;
    QPointer<PairingFlow> self(this);
    if (!pin)
        co_return false;
    const QString typed = pinResult(*pin);
    if (typed.isEmpty() || !b.shown(peer.id))
        co_return false;

    const std::optional<QString> baseUrl = b.resolveBaseUrl(peer);
    if (!baseUrl) {
        fail(peer.name + QStringLiteral(" is not reachable."));
        co_return false;
    }
    // Set only after the early exits, which would otherwise leave the dialog busy with no request
    // to end it.
    running = true;
    failure.clear();
    emit dialogChanged();
    // Has to run before a member is touched after the awaits: it ends the busy state, or returns
    // false if this object was destroyed meanwhile.
    const auto done = [&] {
        if (!self)
            return false;
        self->running = false;
        emit self->dialogChanged();
        return true;
    };
    QString deviceName = b.deviceName();
    if (deviceName.isEmpty())
        deviceName = QStringLiteral("My Device");

    std::optional<QString> problem;
    std::optional<int> lockSeconds;
    // Pairing and storing share one try, so problem stays empty only when the token was both
    // received and saved.
    try {
        const QString token = co_await b.pair(*baseUrl, typed, b.deviceId(), deviceName);
        co_await b.savePaired(peer, token);
    } catch (const PairException &e) {
        problem = e.message();
        lockSeconds = e.retryAfter();
    } catch (...) {
        problem = QStringLiteral("Could not reach ") + peer.name + QStringLiteral(".");
    }
    // With the object gone only the locals and b may be used. A failure is still announced, and a
    // saved token still counts as success.
    if (!done()) {
        if (problem)
            b.notify(lockSeconds ? lockText(*lockSeconds) : *problem);
        co_return !problem;
    }
    if (problem) {
        fail(*problem, lockSeconds);
        co_return false;
    }
    const bool wasAsking = std::exchange(asking, false);
    if (wasAsking)
        emit paired();
    // The row is looked up again because the list may have been rebuilt while the request ran.
    if (onScreen && b.shown(peer.id))
        emit openBrowse(ReceiveValues::fromPeer(peer));
    co_return true;
}

void PairingFlow::submit(const QVariantMap &peer, const QString &typed) {
    // One request at a time, none while the host keeps pairing locked.
    if (running || locked())
        return;
    run(ReceiveValues::toPeer(peer), typed);
}
