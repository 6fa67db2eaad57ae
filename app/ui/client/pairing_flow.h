#pragma once

#include "app_state.h"
#include "models/peer.h"
#include "peer_sections.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <qqmlintegration.h>

#include "receive_states.h"
#include "snackbar_queue.h"

// Pairing with a device on the LAN from the PIN dialog: reach it, send the PIN, keep the token, then
// open its file list if its row is still shown. The dialog stays open until pairing succeeds or the
// person cancels: a failure is shown under the field (with the time left while the host locks pairing)
// and the digits are selected for retyping. A failure that ends after the dialog closed is told as a
// transient message.
class PairingFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int pinLength READ pinLength CONSTANT)
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY wiringChanged)
    // The list whose rows count as "on screen".
    Q_PROPERTY(PeerSections *sections READ sections WRITE setSections NOTIFY wiringChanged)
    Q_PROPERTY(OrvaneSnackbarQueue *messages READ messages WRITE setMessages NOTIFY wiringChanged)
    // Whether the Receive tab is the one on screen; a pairing that ends while another tab is shown
    // does not pull the person away to the file list.
    Q_PROPERTY(bool pageShown READ pageShown WRITE setPageShown NOTIFY pageShownChanged)
    // The dialog's state: a request in flight, the text under the field, pairing locked by the host.
    Q_PROPERTY(bool busy READ busy NOTIFY dialogChanged)
    Q_PROPERTY(QString error READ error NOTIFY dialogChanged)
    Q_PROPERTY(bool locked READ locked NOTIFY dialogChanged)
public:
    struct Backend {
        std::function<std::optional<QString>(const Peer &)> resolveBaseUrl;
        std::function<QCoro::Task<QString>(QString baseUrl, QString pin, QString deviceId,
                                           QString deviceName)>
            pair;
        std::function<QCoro::Task<void>(Peer peer, QString token)> savePaired;
        std::function<QString()> deviceId;
        std::function<QString()> deviceName;
        // Whether the peer's row is still on screen.
        std::function<bool(const QString &peerId)> shown;
        std::function<void(const QString &)> notify;
        // The code to compare after pairing with the peer; empty or unset: none.
        std::function<QString(const QString &peerId)> pairingCode;
    };

    static constexpr int pinCharacters = 6;

    explicit PairingFlow(QObject *parent = nullptr);

    void setBackend(Backend value) { backend = std::move(value); }
    AppState *appState() const { return state; }
    void setAppState(AppState *value);
    PeerSections *sections() const { return shownRows; }
    void setSections(PeerSections *value);
    OrvaneSnackbarQueue *messages() const { return queue; }
    void setMessages(OrvaneSnackbarQueue *value);

    bool pageShown() const { return onScreen; }
    void setPageShown(bool value) {
        if (value != onScreen) {
            onScreen = value;
            emit pageShownChanged();
        }
    }

    int pinLength() const { return pinCharacters; }
    Q_INVOKABLE static QString dialogTitle(const QString &peerName);
    // What the dialog hands back when "Pair" is pressed: the typed text without surrounding spaces.
    Q_INVOKABLE static QString pinResult(const QString &typed);

    // `pin` is the dialog's result, none when it was cancelled or dismissed. Resolves to whether a
    // token was stored.
    QCoro::Task<bool> run(Peer peer, std::optional<QString> pin);
    // The dialog closed with "Pair" (or Enter) and this text.
    Q_INVOKABLE void submit(const QVariantMap &peer, const QString &typed);
    // The dialog opened or closed without pairing.
    Q_INVOKABLE void begin();
    Q_INVOKABLE void cancel();
    bool dialogOpen() const { return asking; }
    bool busy() const { return running; }
    QString error() const;
    bool locked() const { return lockLeft() > 0; }
    // "Too many wrong PINs. Try again in 0:30."
    static QString lockText(int seconds);

signals:
    // Push the file list of this peer.
    void openBrowse(const QVariantMap &peer);
    void wiringChanged();
    void pageShownChanged();
    void dialogChanged();
    // Pairing succeeded: the dialog closes.
    void paired();
    // Pairing failed with the dialog open: the digits are selected for retyping.
    void retype();

private:
    void wire();
    void fail(const QString &message, std::optional<int> lockSeconds = std::nullopt);
    int lockLeft() const;

    Backend backend;
    QPointer<AppState> state;
    QPointer<PeerSections> shownRows;
    QPointer<OrvaneSnackbarQueue> queue;
    bool onScreen = true;
    bool asking = false;
    bool running = false;
    QString failure;
    std::optional<QDeadlineTimer> lockEnd;
    QTimer lockTick;
};
