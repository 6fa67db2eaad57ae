/*
 * Holds two models for internet access through a relay. The status model copies the tunnel's
 * status, its problem and two flags from the state and the relay client, and derives text, icon
 * and tone from those copies. The settings model forwards the state's change signal, checks a
 * typed address and starts saving it. In both, replacing the state disconnects the old one first,
 * so a state no longer shown cannot cause updates.
 */
#include "relay_settings.h"

#include "client/receive_messages.h"
#include "services/host_server.h"

#include <QUrl>
#include <algorithm>

RelayStatusModel::RelayStatusModel(QObject *parent) : QObject(parent) {}

void RelayStatusModel::setAppState(AppState *value) {
    if (state) {
        disconnect(state, nullptr, this, nullptr);
        if (state->relay())
            disconnect(state->relay(), nullptr, this, nullptr);
    }
    state = value;
    // The relay client is a separate sender from the state, so its status signal needs its own
    // connection here and its own disconnect above.
    if (state) {
        connect(state, &AppState::changed, this, &RelayStatusModel::follow);
        if (state->relay())
            connect(state->relay(), &RelayClient::statusChanged, this, &RelayStatusModel::follow);
        // Clears the pointer when the state is destroyed, so that later calls see no state instead
        // of a dangling address.
        connect(state, &QObject::destroyed, this, [this] { state = nullptr; });
    }
    // Reads the values at once; otherwise the model would show old ones until the next signal.
    follow();
    emit appStateChanged();
}

// Each setter emits `changed` only when its value differs, so one pass can emit it up to four
// times. A binding that reads text() in between sees a mix of new and old values until the pass
// ends.
void RelayStatusModel::follow() {
    if (!state)
        return;
    if (state->relay()) {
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
    // The order of these tests sets the priority: a missing relay address outranks the tunnel's
    // status, and the sharing flag matters only when the tunnel is neither connected nor
    // connecting. With an address set, no tunnel and sharing off, the result is "Turn on sharing
    // to connect".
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
        case RelayProblem::none:
            break;
        }
        return QStringLiteral("Connecting…");
    }
    return running ? QStringLiteral("Not connected") : QStringLiteral("Turn on sharing to connect");
}

// The tests run in the same order as in text() and tone(); a new status or problem has to be added
// to all three to keep them in agreement. An unreachable relay keeps the syncing icon because it
// is still being tried, while the two refusals get the blocked one.
QString RelayStatusModel::icon() const {
    if (!configured)
        return QStringLiteral("cloud_off");
    if (current == RelayStatus::connected)
        return QStringLiteral("cloud_done");
    if (current == RelayStatus::connecting) {
        if (problem == RelayProblem::wrongSecret || problem == RelayProblem::idHeld)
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
        if (problem == RelayProblem::wrongSecret || problem == RelayProblem::idHeld)
            return RelayTone::Error;
        return RelayTone::Pending;
    }
    return RelayTone::Muted;
}

RelaySettingsModel::RelaySettingsModel(QObject *parent) : QObject(parent) {}

// The state's signal is connected straight to this model's own, so any change in the state makes
// bindings read these settings again.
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

QString RelaySettingsModel::relayUrl() const {
    return state ? state->relayUrl() : QString();
}

// The promise that an empty field keeps the secret is carried out by store(), which passes an
// empty secret on as no value.
QString RelaySettingsModel::secretPlaceholder() const {
    return secretSaved() ? QStringLiteral("Relay secret saved — leave empty to keep it")
                         : QStringLiteral("Relay secret, only if your relay asks for one");
}

// Returns the message to show, or an empty string when the address is acceptable. An empty or
// blank address is acceptable too.
QString RelaySettingsModel::checkAddress(const QString &address) {
    const QString text = address.trimmed();
    if (text.isEmpty())
        return QString();
    const QString malformed = QStringLiteral("Enter a relay address such as https://relay.example.com");
    // Blanks around the address are already trimmed, so this refuses those inside it, as in "relay
    // .example.com".
    if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); }))
        return malformed;
    const qsizetype sep = text.indexOf(QLatin1String("://"));
    if (sep >= 0) {
        const QString scheme = text.left(sep).toLower();
        if (scheme != QLatin1String("https") && scheme != QLatin1String("http") &&
            scheme != QLatin1String("wss") && scheme != QLatin1String("ws"))
            return QStringLiteral("Use an address starting with https:// or http://");
    }
    const QString rest = sep >= 0 ? text.mid(sep + 3) : text;
    if (rest.isEmpty() || rest.startsWith(QLatin1Char('/')))
        return malformed;
    // The tunnel and client paths are built under the address: a query, fragment or login in it would
    // end up in the wrong place.
    const QUrl url(RelayClient::toWsUrl(text), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty())
        return malformed;
    return QString();
}

// The result says whether the address was accepted, not whether it was saved, since saving runs
// detached. A valid address also clears the message of an earlier attempt, so `changed` is emitted
// on both outcomes.
bool RelaySettingsModel::apply(const QString &address, const QString &secret) {
    error = checkAddress(address);
    if (!error.isEmpty()) {
        emit changed();
        return false;
    }
    emit changed();
    if (state)
        ReceiveMessages::detach(store(address, secret), "Internet access");
    return true;
}

// The parameters are taken by value because the coroutine can outlive the call in apply(), whose
// references might then be gone. The caller must have checked that a state is set.
QCoro::Task<void> RelaySettingsModel::store(QString address, QString secret) {
    co_await state->setRelaySettings(address.trimmed(),
                                     secret.isEmpty() ? std::nullopt : std::optional<QString>(secret));
}

// Here the address is the part given as no value, while the secret is an empty string. That
// differs from the missing value store() sends for an empty field, so the two must not be swapped.
void RelaySettingsModel::forgetSecret() {
    if (state)
        ReceiveMessages::detach(state->setRelaySettings(std::nullopt, QString()), "Internet access");
}
