#pragma once

#include "app_state.h"
#include "relay_tone.h"
#include "services/relay_client.h"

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

// The internet access sheet's settings: the switch, changed at once when flipped, and the relay
// address and secret, checked and applied together.
class RelaySettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY changed)
    Q_PROPERTY(bool internetEnabled READ internetEnabled NOTIFY changed)
    // The status line is shown only while the setting is on.
    Q_PROPERTY(bool showStatusLine READ internetEnabled NOTIFY changed)
    // The stored relay address, as the address field starts.
    Q_PROPERTY(QString relayUrl READ relayUrl NOTIFY changed)
    Q_PROPERTY(bool secretSaved READ secretSaved NOTIFY changed)
    Q_PROPERTY(QString secretPlaceholder READ secretPlaceholder NOTIFY changed)
    // Why the last address given to apply() was not taken; empty when it was.
    Q_PROPERTY(QString addressError READ addressError NOTIFY changed)
public:
    explicit RelaySettingsModel(QObject *parent = nullptr);

    AppState *appState() const { return state; }
    void setAppState(AppState *value);
    bool internetEnabled() const { return state && state->hostInternetEnabled(); }
    Q_INVOKABLE void setInternetEnabled(bool on);
    QString relayUrl() const;
    bool secretSaved() const { return state && state->relaySecretSaved(); }
    QString secretPlaceholder() const;
    QString addressError() const { return error; }

    // Empty when the address can be used (an empty one means none), else what is wrong with it.
    static QString checkAddress(const QString &address);
    // Stores the address and, when the field is not empty, the secret, and reconnects the tunnel.
    // Returns false, keeping everything, when the address can't be used.
    Q_INVOKABLE bool apply(const QString &address, const QString &secret);
    Q_INVOKABLE void forgetSecret();

signals:
    void changed();

private:
    QCoro::Task<void> store(QString address, QString secret);

    QPointer<AppState> state;
    QString error;
};
