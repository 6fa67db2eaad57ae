#pragma once

#include "services/relay_client.h"

#include <QObject>
#include <QString>
#include <qqmlintegration.h>

// The status line of the internet access sheet: the relay connection's state, told with an icon, a
// tone for its colour and a text.
class RelayStatusModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // "disconnected", "connecting" or "connected"
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool hostRunning READ hostRunning WRITE setHostRunning NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    // "good" (green), "pending" (orange) or "muted" (the theme's outline colour)
    Q_PROPERTY(QString tone READ tone NOTIFY changed)
public:
    explicit RelayStatusModel(QObject *parent = nullptr);

    QString status() const;
    void setRelayStatus(RelayStatus value);
    bool hostRunning() const { return running; }
    void setHostRunning(bool value);

    QString text() const;
    QString icon() const;
    QString tone() const;

signals:
    void changed();

private:
    RelayStatus current = RelayStatus::disconnected;
    bool running = false;
};
