#include "relay_settings.h"

#include "client/receive_messages.h"
#include "services/host_server.h"

RelayStatusModel::RelayStatusModel(QObject *parent) : QObject(parent) {}

void RelayStatusModel::setAppState(AppState *value) {
    if (state) {
        disconnect(state, nullptr, this, nullptr);
        if (state->relay())
            disconnect(state->relay(), nullptr, this, nullptr);
    }
    state = value;
    if (state) {
        connect(state, &AppState::changed, this, &RelayStatusModel::follow);
        if (state->relay())
            connect(state->relay(), &RelayClient::statusChanged, this, &RelayStatusModel::follow);
    }
    follow();
    emit appStateChanged();
}

void RelayStatusModel::follow() {
    if (!state)
        return;
    if (state->relay())
        setRelayStatus(state->relay()->status());
    setHostRunning(state->isHosting());
}

QString RelayStatusModel::status() const {
    switch (current) {
    case RelayStatus::connected:
        return QStringLiteral("connected");
    case RelayStatus::connecting:
        return QStringLiteral("connecting");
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

void RelayStatusModel::setHostRunning(bool value) {
    if (value == running)
        return;
    running = value;
    emit changed();
}

QString RelayStatusModel::text() const {
    if (current == RelayStatus::connected)
        return QStringLiteral("Connected — reachable over the internet");
    if (current == RelayStatus::connecting)
        return QStringLiteral("Connecting…");
    return running ? QStringLiteral("Not connected") : QStringLiteral("Turn on sharing to connect");
}

QString RelayStatusModel::icon() const {
    if (current == RelayStatus::connected)
        return QStringLiteral("cloud_done");
    if (current == RelayStatus::connecting)
        return QStringLiteral("cloud_sync");
    return QStringLiteral("cloud_off");
}

QString RelayStatusModel::tone() const {
    if (current == RelayStatus::connected)
        return QStringLiteral("good");
    if (current == RelayStatus::connecting)
        return QStringLiteral("pending");
    return QStringLiteral("muted");
}

RelaySettingsModel::RelaySettingsModel(QObject *parent) : QObject(parent) {}

void RelaySettingsModel::setAppState(AppState *value) {
    if (state)
        disconnect(state, nullptr, this, nullptr);
    state = value;
    if (state)
        connect(state, &AppState::changed, this, &RelaySettingsModel::changed);
    emit changed();
}

void RelaySettingsModel::setInternetEnabled(bool on) {
    if (state)
        ReceiveMessages::detach(state->setHostInternetEnabled(on), "Internet access");
}
