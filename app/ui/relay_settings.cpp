#include "relay_settings.h"

RelayStatusModel::RelayStatusModel(QObject *parent) : QObject(parent) {}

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
