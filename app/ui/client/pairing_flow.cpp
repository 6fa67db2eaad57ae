/*
 * Takes a typed PIN through pairing and turns the outcome into dialog state, signals or a
 * transient message. The setters rebuild the backend through wire(), and submit() refuses a second
 * request before handing over to run(). That coroutine checks that the row is shown and an address
 * is known, sends the PIN, stores the token and then reports. Failures meet in fail(), which picks
 * the dialog or a message by whether the dialog is still open.
 */
#include "pairing_flow.h"

#include "app_state.h"

#include "discovery/discovery_service.h"
#include "receive_messages.h"
#include "receive_values.h"
#include "receiving/client_service.h"
#include "utils/alive.h"
#include "utils/errors.h"

#include <QPointer>

PairingFlow::PairingFlow(QObject *parent) : QObject(parent) {
    wire();
    // The time left under the field counts down; when it has run out, the PIN can be sent again.
    lockTick.setInterval(1000);
    // Each tick only makes the dialog read the remaining time again; the deadline itself decides
    // when the lock ends, so a late tick can't prolong it.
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

// Leaves a running request alone. Its failure is then told as a message, and its success still
// stores the token.
void PairingFlow::cancel() {
    asking = false;
    emit dialogChanged();
}

int PairingFlow::lockLeft() const {
    if (!lockEnd)
        return 0;
    // Whole seconds, rounded up: "0:01" shows until the lock has really ended.
    return int((lockEnd->remainingTime() + 999) / 1000);
}

QString PairingFlow::lockText(int seconds) {
    // The seconds are padded to two digits: 65 gives "1:05", 30 gives "0:30".
    return QStringLiteral("Too many wrong PINs. Try again in %1:%2.")
        .arg(seconds / 60)
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString PairingFlow::error() const {
    return locked() ? lockText(lockLeft()) : failure;
}

// Starts the lock even when the dialog is closed, so reopening it shows the countdown. While
// locked, error() puts the countdown in place of the stored message, and the tick that ends the
// lock clears that message.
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
// The co_return makes this a coroutine, so the exception is kept in the task and thrown where
// run() awaits it, ending there as "Could not reach …".
template <typename T> QCoro::Task<T> closedState() {
    throw AppError(QStringLiteral("The application is closing."));
    co_return T();
}
} // namespace

// Replaces the whole backend, so one given through setBackend() lasts only until the next setter
// call. The functions hold guarded pointers and fall back to empty answers or a failing task once
// the object is gone.
void PairingFlow::wire() {
    const QPointer<AppState> s = state;
    const QPointer<PeerSections> rows = shownRows;
    Backend b;
    b.resolveBaseUrl = [s](const Peer &peer) { return s ? s->addressing()->baseUrl(peer) : std::nullopt; };
    b.pair = [s](QString baseUrl, QString pin, QString deviceId, QString deviceName) {
        return s && s->client() ? s->client()->pair(baseUrl, pin, deviceId, deviceName)
                                : closedState<QString>();
    };
    b.savePaired = [s](Peer peer, QString token) {
        return s ? s->savePeerPaired(peer, token) : closedState<void>();
    };
    b.pairingCode = [s](const QString &peerId) { return s ? s->pairingCode(peerId) : QString(); };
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
    // Tells after the awaits whether this object still exists; until done() has confirmed it, only
    // locals may be used.
    const Alive self(this);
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
    running = true;
    failure.clear();
    emit dialogChanged();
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
    QString code; // empty when paired through the relay
    try {
        // The first suspension. `running` is already set here, so another submit() is turned away.
        const QString token = co_await b.pair(*baseUrl, typed, b.deviceId(), deviceName);
        co_await b.savePaired(peer, token);
        if (b.pairingCode)
            code = b.pairingCode(peer.id);
    } catch (const PairException &e) {
        problem = e.message();
        lockSeconds = e.retryAfter();
    } catch (...) {
        problem = QStringLiteral("Could not reach ") + peer.name + QStringLiteral(".");
    }
    // Without the object there is no dialog or signal left, so a failure goes through the copied
    // backend.
    if (!done()) {
        if (problem)
            b.notify(lockSeconds ? lockText(*lockSeconds) : *problem);
        co_return !problem;
    }
    if (problem) {
        fail(*problem, lockSeconds);
        co_return false;
    }
    if (!code.isEmpty() && b.notify)
        b.notify(QStringLiteral("Paired with ") + peer.name + AppState::pairingCodeText(code));
    // Cleared before the signal, so a handler of paired() already finds the dialog closed.
    const bool wasAsking = std::exchange(asking, false);
    if (wasAsking)
        emit paired();
    // Asked again because the row or the tab may have changed during the request.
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
