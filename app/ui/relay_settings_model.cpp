/*
 * Backs the relay settings form, reading stored values straight from the application state and
 * holding only the error and saved messages itself. apply() checks the address synchronously, then
 * stores it in a detached task whose callbacks set one of those messages. All properties share the
 * `changed` signal, so each path that alters a message emits it.
 */
#include "relay_settings_model.h"

#include "sharing/host_server.h"
#include "ui/detached_task.h"

#include <QUrl>
#include <algorithm>

RelaySettingsModel::RelaySettingsModel(QObject *parent) : QObject(parent) {}

void RelaySettingsModel::setAppState(AppState *value) {
    state.follow(value);
    emit changed();
}

void RelaySettingsModel::setInternetEnabled(bool on) {
    if (state)
        // The switch has no message line of its own: a failure is shown as the window's notice.
        runDetached(this, "Internet access", state->setHostInternetEnabled(on), {},
                    [this](const QString &message) {
                        // Checked again because the state may have gone away while the task was
                        // running.
                        if (state)
                            state->notify(message);
                    });
}

QString RelaySettingsModel::relayUrl() const {
    return state ? state->relayUrl() : QString();
}

QString RelaySettingsModel::secretPlaceholder() const {
    return secretSaved() ? QStringLiteral("Relay secret saved — leave empty to keep it")
                         : QStringLiteral("Relay secret, only if your relay asks for one");
}

QString RelaySettingsModel::checkAddress(const QString &address) {
    const QString text = address.trimmed();
    if (text.isEmpty())
        return QString();
    const QString malformed = QStringLiteral("Enter a relay address such as https://relay.example.com");
    // Outer blanks were trimmed above, so this catches only whitespace inside the address.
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

bool RelaySettingsModel::apply(const QString &address, const QString &secret) {
    error = checkAddress(address);
    // Cleared before the outcome is known, so a refused address also takes down an earlier saved
    // message.
    saved.clear();
    if (!error.isEmpty()) {
        emit changed();
        return false;
    }
    emit changed();
    if (state)
        runDetached(
            this, "Internet access", store(address, secret),
            [this] {
                saved = savedMessage;
                emit changed();
            },
            [this](const QString &message) {
                error = message;
                emit changed();
            });
    // True means only that the address passed the check; storing may still fail later, which then
    // shows up in `error`.
    return true;
}

void RelaySettingsModel::edited() {
    // Returning early keeps further edits from emitting `changed` when there is no message to
    // remove.
    if (saved.isEmpty())
        return;
    saved.clear();
    emit changed();
}

// The parameters are taken by value so that they live in the coroutine frame across the
// suspension. `state` is used unchecked, so callers must test it first, as apply() does.
QCoro::Task<void> RelaySettingsModel::store(QString address, QString secret) {
    // An empty field becomes nullopt, which keeps the saved secret, whereas forgetSecret() passes
    // an actual empty string to drop it.
    co_await state->setRelaySettings(address.trimmed(),
                                     secret.isEmpty() ? std::nullopt : std::optional<QString>(secret));
}

void RelaySettingsModel::forgetSecret() {
    // Here nullopt stands for the address, leaving it unchanged. No callbacks are passed, so this
    // touches neither `error` nor `saved`.
    if (state)
        runDetached(this, "Internet access", state->setRelaySettings(std::nullopt, QString()));
}
