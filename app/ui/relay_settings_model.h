#pragma once

#include "app_state.h"
#include "tunnel/relay_client.h"
#include "ui/app_state_follower.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <qqmlintegration.h>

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
    // "Relay settings saved" once the last apply() was stored, until the fields are edited again.
    Q_PROPERTY(QString savedText READ savedText NOTIFY changed)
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
    QString savedText() const { return saved; }
    static inline const QString savedMessage = QStringLiteral("Relay settings saved");
    // The fields were edited: what was saved is no longer what they show.
    Q_INVOKABLE void edited();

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

    AppStateFollower state{this, StateArea::relay, [this] { emit changed(); }};
    QString error;
    QString saved;
};
