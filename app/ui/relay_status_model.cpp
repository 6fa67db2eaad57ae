/*
 * Turns the relay connection's state into one status line. The setters each replace one stored
 * value and emit changed() only on a real difference; status(), text(), icon() and tone() derive
 * their answers from those values on each read. With an application state set, follow() copies its
 * values through the same setters when its sharing or relay area changes or its relay client
 * reports a new status.
 */
#include "relay_status_model.h"

RelayStatusModel::RelayStatusModel(QObject *parent) : QObject(parent) {}

void RelayStatusModel::setAppState(AppState *value) {
    if (state) {
        // The old sources are unhooked before the new state is stored. Otherwise they would go on
        // triggering follow(), setting the same state twice would double the connections, and the
        // old state's destruction would clear the new pointer.
        disconnect(state, nullptr, this, nullptr);
        if (state->relay())
            disconnect(state->relay(), nullptr, this, nullptr);
    }
    state = value;
    if (state) {
        // The line tells whether sharing runs and whether a relay is set up.
        connect(state, &AppState::areasChanged, this, [this](StateAreas areas) {
            if (areas & (StateArea::sharing | StateArea::relay))
                follow();
        });
        if (state->relay())
            connect(state->relay(), &RelayClient::statusChanged, this, &RelayStatusModel::follow);
        connect(state, &QObject::destroyed, this, [this] { state = nullptr; });
    }
    // The signals tell only of later changes, so the current values are fetched once here. With a
    // null state this does nothing and the last values stay.
    follow();
    emit appStateChanged();
}

void RelayStatusModel::follow() {
    if (!state)
        return;
    if (state->relay()) {
        // Each setter signals by itself, so one pass may emit changed() up to four times.
        setRelayStatus(state->relay()->status());
        setRelayProblem(state->relay()->problem());
    }
    setHostRunning(state->isHosting());
    setRelayConfigured(state->relayConfigured());
}

QString RelayStatusModel::status() const {
    switch (current) {
    case RelayStatus::connected:
        return QStringLiteral("connected");
    case RelayStatus::connecting:
        return QStringLiteral("connecting");
    // Leaves the switch for the shared return, which also answers for a value outside the
    // enumerators.
    case RelayStatus::disconnected:
        break;
    }
    return QStringLiteral("disconnected");
}

void RelayStatusModel::setRelayStatus(RelayStatus value) {
    if (value == current)
        return;
    current = value;
    emit changed();
}

void RelayStatusModel::setRelayProblem(RelayProblem value) {
    if (value == problem)
        return;
    problem = value;
    emit changed();
}

void RelayStatusModel::setRelayConfigured(bool value) {
    if (value == configured)
        return;
    configured = value;
    emit changed();
}

void RelayStatusModel::setHostRunning(bool value) {
    if (value == running)
        return;
    running = value;
    emit changed();
}

// A problem is told only while the tunnel is still being tried; a stopped tunnel has none.
QString RelayStatusModel::text() const {
    // A missing relay outranks the connection state; icon() and tone() test in the same order, so
    // the three agree.
    if (!configured)
        return QStringLiteral("No relay set — enter a relay address above");
    if (current == RelayStatus::connected)
        return QStringLiteral("Connected — reachable over the internet");
    if (current == RelayStatus::connecting) {
        switch (problem) {
        case RelayProblem::wrongSecret:
            return QStringLiteral("Refused by the relay: the relay secret is wrong or missing");
        case RelayProblem::idHeld:
            return QStringLiteral("Refused by the relay: this device's id is held by another key");
        case RelayProblem::unreachable:
            return QStringLiteral("Can't reach the relay — trying again");
        case RelayProblem::notSecure:
            return QStringLiteral("The relay did not answer securely (HTTPS). For a relay on your own "
                                  "network, enter its address starting with http://");
        case RelayProblem::none:
            break;
        }
        return QStringLiteral("Connecting…");
    }
    return running ? QStringLiteral("Not connected") : QStringLiteral("Turn on sharing to connect");
}

QString RelayStatusModel::icon() const {
    if (!configured)
        return QStringLiteral("cloud_off");
    if (current == RelayStatus::connected)
        return QStringLiteral("cloud_done");
    if (current == RelayStatus::connecting) {
        // An unreachable relay is left out because it is being tried again. tone() holds the same
        // three problems; a change here belongs there too.
        if (problem == RelayProblem::wrongSecret || problem == RelayProblem::idHeld ||
            problem == RelayProblem::notSecure)
            return QStringLiteral("block");
        return QStringLiteral("cloud_sync");
    }
    return QStringLiteral("cloud_off");
}

RelayTone::Value RelayStatusModel::tone() const {
    if (!configured)
        return RelayTone::Muted;
    if (current == RelayStatus::connected)
        return RelayTone::Good;
    if (current == RelayStatus::connecting) {
        if (problem == RelayProblem::wrongSecret || problem == RelayProblem::idHeld ||
            problem == RelayProblem::notSecure)
            return RelayTone::Error;
        return RelayTone::Pending;
    }
    return RelayTone::Muted;
}
