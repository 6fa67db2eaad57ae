#pragma once

#include "app_state.h"
#include "host_menu.h"
#include "models/monitored_folder.h"
#include "models/shared_file.h"
#include "sharing/paired_devices.h"
#include "snackbar_queue.h"
#include "ui/app_state_follower.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <optional>
#include <qqmlintegration.h>

// What the sharing dashboard shows, read from the application state, and the operations its controls
// start. The state's `changed` rebuilds everything; failures of an operation come out of `failed` as the
// text to show.
class HostDashboardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(bool hosting READ hosting NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QString summaryLine READ summaryLine NOTIFY changed)
    // While sharing and LAN discovery doesn't work: why, and what to do; empty otherwise.
    Q_PROPERTY(QString discoveryNotice READ discoveryNotice NOTIFY changed)
    // While sharing: what to do on the other device, in one line; empty otherwise.
    Q_PROPERTY(QString nextStepLine READ nextStepLine NOTIFY changed)
    // Internet access is on: the card tells how the relay connection stands.
    Q_PROPERTY(bool showRelayStatus READ showRelayStatus NOTIFY changed)
    Q_PROPERTY(bool autoStart READ autoStart NOTIFY changed)
    Q_PROPERTY(bool launchOnBoot READ launchOnBoot NOTIFY changed)
    Q_PROPERTY(QString launchOnBootLabel READ launchOnBootLabel CONSTANT)
    // What "New PIN" asks before it revokes every pairing.
    Q_PROPERTY(QString newPinWarning READ newPinWarning NOTIFY changed)
    Q_PROPERTY(bool showPin READ hosting NOTIFY changed)
    Q_PROPERTY(QString pinText READ pinText NOTIFY changed)
    Q_PROPERTY(bool showAddress READ showAddress NOTIFY changed)
    Q_PROPERTY(QString addressText READ addressText NOTIFY changed)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
    Q_PROPERTY(QVariantList ageChoices READ ageChoices NOTIFY changed)
    Q_PROPERTY(QVariantList menuItems READ menuItems CONSTANT)
    // Where the offer to start sharing goes; the window's transient messages.
    Q_PROPERTY(OrvaneSnackbarQueue *messages READ messages WRITE setMessages NOTIFY messagesChanged)
    // [{id, name, detail}] of the devices holding access, most recently seen first.
    Q_PROPERTY(QVariantList pairedDevices READ pairedDevices NOTIFY devicesChanged)
    // The folder shared last (the picker starts beside it), or empty.
    Q_PROPERTY(QString lastFolderPath READ lastFolderPath NOTIFY changed)
public:
    // Days of the age limit and their labels; 0 is no limit.
    struct AgeChoice {
        int days;
        QString label;
    };
    static const QList<AgeChoice> &ageTable();
    static constexpr int fileRowLimit = 200;

    explicit HostDashboardModel(QObject *parent = nullptr);

    AppState *appState() const { return state; }
    void setAppState(AppState *appState);
    OrvaneSnackbarQueue *messages() const { return queue; }
    void setMessages(OrvaneSnackbarQueue *value);

    bool hosting() const;
    QString statusLine() const;
    QString summaryLine() const;
    QString discoveryNotice() const;
    QString nextStepLine() const;
    // "On your other device, open Sendwick → Receive and pick <name>; the PIN is <pin>.", without the
    // PIN when there is none (a keyring that can't be read), empty while sharing is off.
    static QString nextStepFor(const QString &deviceName, const QString &pin, bool hosting);
    bool autoStart() const;
    bool showRelayStatus() const { return state && state->hostInternetEnabled(); }
    bool launchOnBoot() const;
    // The sign-in switch in this platform's words.
    static QString launchOnBootLabel();
    QString newPinWarning() const;
    static QString newPinWarningFor(int pairedDevices);
    QString pinText() const;
    bool showAddress() const;
    QString addressText() const;
    QString deviceName() const;
    QString lastFolderPath() const;
    QVariantList pairedDevices() const;
    // "Paired 2024-03-05 09:07 · last seen 2024-03-06 10:42 · 3 files fetched".
    static QString deviceDetail(const PairedDevice &device);
    // [{days, label, checked}] in table order; at most one row is checked.
    QVariantList ageChoices() const;
    // [{item, label, icon, dividerBefore}] in menu order.
    static QVariantList menuItems();

    // "123456" -> "1 2 3 4 5 6".
    static QString spacedPin(const QString &pin);
    // The line under the state: the device name and how many files are shared, or ready to be while
    // sharing is off.
    static QString summaryFor(const QString &deviceName, int fileCount, bool hosting);
    // The text under a folder's name: its file count, its exclusions and its path.
    static QString folderSubtitle(int fileCount, int excludedCount, const QString &path);
    // The name the device-name dialog stores, or nothing when only blanks were typed.
    static std::optional<QString> acceptedName(const QString &typed);
    // The folder record that sharing a picked folder adds.
    static MonitoredFolder folderFor(const QString &path);

    Q_INVOKABLE void setHosting(bool on);
    Q_INVOKABLE void setAutoStart(bool on);
    Q_INVOKABLE void setLaunchOnBoot(bool on);
    Q_INVOKABLE void regeneratePin();
    Q_INVOKABLE void refresh();
    // A folder from the picker; an empty path (cancelled) does nothing. Added while sharing is off, the
    // folder's files would reach no one, so `startOffered` offers to start sharing there and then: in
    // `messages` with a "Start sharing" action, taken away again once sharing is on by any means.
    Q_INVOKABLE void addFolder(const QString &path);
    Q_INVOKABLE void removeFolder(const QString &path);
    // Returns whether the name was stored (blanks only leave it unchanged).
    Q_INVOKABLE bool saveDeviceName(const QString &typed);
    Q_INVOKABLE void chooseMaxAge(int days);
    // Revokes the tokens of the paired device `id` only; the others keep theirs. "<name> removed" goes
    // to `messages`.
    Q_INVOKABLE void removeDevice(const QString &id);

signals:
    void appStateChanged();
    void messagesChanged();
    void changed();
    void failed(const QString &message);
    // A folder was added while sharing is off: `message` goes with a "Start sharing" action.
    void startOffered(const QString &message);
    void devicesChanged();

private:
    void stateChanged();

    AppStateFollower state{this, StateArea::sharing | StateArea::settings | StateArea::relay,
                           [this] { stateChanged(); }};
    QMetaObject::Connection devicesConnection;
    QPointer<OrvaneSnackbarQueue> queue;
    int startOfferId = 0; // the offer shown or waiting in `queue`, 0 when none
};
