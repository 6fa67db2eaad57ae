#pragma once

#include "app_state.h"
#include "services/relay_client.h"

#include <QObject>
#include <QPointer>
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
    // Following an application state, the line tracks its relay client and host server.
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)
public:
    explicit RelayStatusModel(QObject *parent = nullptr);

    QString status() const;
    void setRelayStatus(RelayStatus value);
    AppState *appState() const { return state; }
    void setAppState(AppState *value);
    bool hostRunning() const { return running; }
    void setHostRunning(bool value);

    QString text() const;
    QString icon() const;
    QString tone() const;

signals:
    void changed();
    void appStateChanged();

private:
    void follow();

    QPointer<AppState> state;
    RelayStatus current = RelayStatus::disconnected;
    bool running = false;
};

// The internet access sheet's switch: the stored setting, changed at once when flipped.
class RelaySettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY changed)
    Q_PROPERTY(bool internetEnabled READ internetEnabled NOTIFY changed)
    // The status line is shown only while the setting is on.
    Q_PROPERTY(bool showStatusLine READ internetEnabled NOTIFY changed)
public:
    explicit RelaySettingsModel(QObject *parent = nullptr);

    AppState *appState() const { return state; }
    void setAppState(AppState *value);
    bool internetEnabled() const { return state && state->hostInternetEnabled(); }
    Q_INVOKABLE void setInternetEnabled(bool on);

signals:
    void changed();

private:
    QPointer<AppState> state;
};
