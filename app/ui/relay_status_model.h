#pragma once

#include "app_state.h"
#include "relay_tone.h"
#include "tunnel/relay_client.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <qqmlintegration.h>

// The status line of the internet access sheet: the relay connection's state and, when it is not up,
// why, told with an icon, a tone for its colour and a text.
class RelayStatusModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // "disconnected", "connecting" or "connected"
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool hostRunning READ hostRunning WRITE setHostRunning NOTIFY changed)
    Q_PROPERTY(bool relayConfigured READ relayConfigured WRITE setRelayConfigured NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    // The line's colour.
    Q_PROPERTY(RelayTone::Value tone READ tone NOTIFY changed)
    // Following an application state, the line tracks its relay client and host server.
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)
public:
    explicit RelayStatusModel(QObject *parent = nullptr);

    QString status() const;
    void setRelayStatus(RelayStatus value);
    void setRelayProblem(RelayProblem value);
    bool relayConfigured() const { return configured; }
    void setRelayConfigured(bool value);
    AppState *appState() const { return state; }
    void setAppState(AppState *value);
    bool hostRunning() const { return running; }
    void setHostRunning(bool value);

    QString text() const;
    QString icon() const;
    RelayTone::Value tone() const;

signals:
    void changed();
    void appStateChanged();

private:
    void follow();

    QPointer<AppState> state;
    RelayStatus current = RelayStatus::disconnected;
    RelayProblem problem = RelayProblem::none;
    bool running = false;
    bool configured = true;
};
