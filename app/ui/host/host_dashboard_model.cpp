/*
 * Turns the application state into the texts and lists of the host page and passes the page's
 * commands back to it. The getters read the state afresh on each call and give an empty or neutral
 * value when there is none; the static helpers beside them build the wording from plain values.
 * Most commands go through runDetached(), and their errors come out of failed(). A separate thread
 * of control is the offer to start sharing after a folder is added: startOfferId links the message
 * shown to the button press that answers it, with 0 meaning no open offer.
 */
#include "host_dashboard_model.h"

#include <QSet>

#include "index/file_index.h"
#include "ui/detached_task.h"
#include "ui/host/share_history_model.h"
#include "utils/errors.h"
#include "utils/format.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaEnum>

namespace {

const QString separator = QStringLiteral("/");

} // namespace

// The table is built on the first call and shared afterwards, so the returned reference stays
// valid. Zero days stands for no age limit.
const QList<HostDashboardModel::AgeChoice> &HostDashboardModel::ageTable() {
    static const QList<AgeChoice> table = {
        {0, QStringLiteral("All files")},     {7, QStringLiteral("Last 7 days")},
        {30, QStringLiteral("Last 30 days")}, {90, QStringLiteral("Last 90 days")},
        {365, QStringLiteral("Last year")},
    };
    return table;
}

HostDashboardModel::HostDashboardModel(QObject *parent) : QObject(parent) {}

void HostDashboardModel::setAppState(AppState *appState) {
    if (!state.follow(appState))
        return;
    // This connection belongs to the previous state's device list, so it goes even when the new
    // state is null. Otherwise changes in the old list would still refresh this page.
    disconnect(devicesConnection);
    if (state)
        // Every request moves a device's "last seen": only the list follows it.
        devicesConnection = connect(state->pairedDevices(), &PairedDevices::changed, this,
                                    &HostDashboardModel::devicesChanged);
    emit appStateChanged();
    emit changed();
    emit devicesChanged();
}

void HostDashboardModel::setMessages(OrvaneSnackbarQueue *value) {
    if (value == queue)
        return;
    if (queue)
        disconnect(queue, nullptr, this, nullptr);
    queue = value;
    // Message ids belong to the queue that issued them, so an offer made in the old queue must not
    // match an id from the new one.
    startOfferId = 0;
    if (queue)
        connect(queue, &OrvaneSnackbarQueue::actionTriggered, this, [this](int id) {
            // The queue reports the buttons of all its messages; only the one from addFolder() may
            // start sharing.
            if (id != startOfferId)
                return;
            // Cleared before sharing starts, so that the same offer cannot be accepted twice.
            startOfferId = 0;
            setHosting(true);
        });
    emit messagesChanged();
}

void HostDashboardModel::stateChanged() {
    // An offer to start what already runs would be a dead button.
    if (startOfferId != 0 && hosting()) {
        if (queue)
            queue->withdraw(startOfferId);
        startOfferId = 0;
    }
    emit changed();
    emit devicesChanged();
}

bool HostDashboardModel::hosting() const {
    return state && state->isHosting();
}

namespace {

// A missing state or discovery object counts as no outage.
std::optional<DnsSdOutage> discoveryOutage(const AppState *state) {
    return state && state->discovery() ? state->discovery()->outage() : std::nullopt;
}

} // namespace

// Being off takes precedence: an outage is mentioned only while sharing runs.
QString HostDashboardModel::statusLine() const {
    if (!hosting())
        return QStringLiteral("Sharing is off");
    // The server answers, but nobody on the LAN learns that it is there.
    return discoveryOutage(state) ? QStringLiteral("Sharing, but not visible on this network")
                                  : QStringLiteral("Sharing on this network");
}

QString HostDashboardModel::discoveryNotice() const {
    const auto outage = discoveryOutage(state);
    if (!hosting() || !outage)
        return {};
    // The reason and the remedy are set into the middle of sentences, and the punctuation is added
    // here.
    return QStringLiteral("LAN discovery is unavailable: ") + outage->reason +
           QStringLiteral(". Devices on this network can't find this one; ") + outage->remedy + u'.';
}

QString HostDashboardModel::nextStepLine() const {
    return state ? nextStepFor(state->deviceName(), state->pin(), hosting()) : QString();
}

// A device called Desk with PIN 4821 gives "… pick Desk; the PIN is 4821."; without a PIN the
// sentence ends after the name. There is no next step while sharing is off.
QString HostDashboardModel::nextStepFor(const QString &deviceName, const QString &pin, bool hosting) {
    if (!hosting)
        return {};
    const QString pick =
        QStringLiteral("On your other device, open Sendwick → Receive and pick ") + deviceName;
    return pin.isEmpty() ? pick + u'.' : pick + QStringLiteral("; the PIN is ") + pin + u'.';
}

QString HostDashboardModel::summaryLine() const {
    if (!state)
        return {};
    return summaryFor(state->deviceName(), state->fileIndex()->fileCount(), hosting());
}

// Gives, for example, "Desk · 1 file shared" while sharing and "Desk · 12 files ready to share"
// otherwise.
QString HostDashboardModel::summaryFor(const QString &deviceName, int fileCount, bool hosting) {
    const QString files =
        QString::number(fileCount) + (fileCount == 1 ? QStringLiteral(" file") : QStringLiteral(" files"));
    return deviceName + QStringLiteral(" · ") + files +
           (hosting ? QStringLiteral(" shared") : QStringLiteral(" ready to share"));
}

bool HostDashboardModel::autoStart() const {
    return state && state->autoStartHost();
}

QString HostDashboardModel::launchOnBootLabel() {
#ifdef Q_OS_WIN
    return QStringLiteral("Start automatically when Windows starts");
#else
    return QStringLiteral("Start automatically when you sign in");
#endif
}

// Three wordings, for none, one and several devices; the sentence about the old PIN follows each
// of them.
QString HostDashboardModel::newPinWarningFor(int pairedDevices) {
    const QString rest = QStringLiteral(" The PIN shown now stops working.");
    if (pairedDevices <= 0)
        return QStringLiteral("No device is paired with this one yet.") + rest;
    if (pairedDevices == 1)
        return QStringLiteral("The device paired with this one will have to pair again with the new PIN.") +
               rest;
    return QStringLiteral("The %1 devices paired with this one will have to pair again with the new PIN.")
               .arg(pairedDevices) +
           rest;
}

QString HostDashboardModel::newPinWarning() const {
    if (!state)
        return newPinWarningFor(0);
    // A device that paired twice holds two tokens but is one device.
    QSet<QString> devices;
    for (const QString &token : state->settings()->issuedTokens()) {
        const auto device = state->settings()->deviceForToken(token);
        // A token with no known device counts as a device of its own. Two tokens of one device and
        // one unknown token make three tokens but a count of two.
        devices.insert(device ? device->id : token);
    }
    return newPinWarningFor(int(devices.size()));
}

bool HostDashboardModel::launchOnBoot() const {
    return state && state->launchOnBoot();
}

QString HostDashboardModel::pinText() const {
    return state ? spacedPin(state->pin()) : QString();
}

bool HostDashboardModel::showAddress() const {
    // hosting() is false without a state, so the state can be used after it. addressText() relies
    // on this method for both the state and the address.
    return hosting() && state->lanIp().has_value();
}

QString HostDashboardModel::addressText() const {
    if (!showAddress())
        return {};
    return *state->lanIp() + QLatin1Char(':') + QString::number(state->hostPort());
}

QString HostDashboardModel::deviceName() const {
    return state ? state->deviceName() : QString();
}

QString HostDashboardModel::lastFolderPath() const {
    // last() needs a list that is not empty.
    if (!state || state->fileIndex()->folders().isEmpty())
        return {};
    return state->fileIndex()->folders().last().path;
}

QString HostDashboardModel::deviceDetail(const PairedDevice &device) {
    QStringList parts;
    if (device.pairedAt)
        parts.append(QStringLiteral("Paired ") +
                     ShareHistoryModel::formatTime(device.pairedAt->toLocalTime()));
    // This part is added in either case, so the text is never empty and its first character can be
    // changed below.
    parts.append(device.lastSeen ? QStringLiteral("last seen ") +
                                       ShareHistoryModel::formatTime(device.lastSeen->toLocalTime())
                                 : QStringLiteral("not seen since pairing"));
    parts.append(device.filesFetched == 1 ? QStringLiteral("1 file fetched")
                                          : QStringLiteral("%1 files fetched").arg(device.filesFetched));
    QString text = parts.join(QStringLiteral(" · "));
    // Which part comes first depends on pairedAt. Without it, "not seen since pairing · 3 files
    // fetched" leads and needs its capital here.
    text[0] = text[0].toUpper();
    return text;
}

// The id in each row is what removeDevice() expects back.
QVariantList HostDashboardModel::pairedDevices() const {
    QVariantList rows;
    if (!state)
        return rows;
    for (const PairedDevice &device : state->pairedDevices()->list())
        rows.append(QVariantMap{
            {QStringLiteral("id"), device.id},
            {QStringLiteral("name"), AppState::shownName(device.name, QStringLiteral("Unknown device"))},
            {QStringLiteral("detail"), deviceDetail(device)}});
    return rows;
}

void HostDashboardModel::removeDevice(const QString &id) {
    if (!state)
        return;
    QString name;
    // The name is looked up before the device is revoked, because the message afterwards needs it.
    // An id that is not in the list leaves it empty, and nothing happens.
    for (const PairedDevice &device : state->pairedDevices()->list())
        if (device.id == id)
            name = AppState::shownName(device.name, QStringLiteral("Unknown device"));
    if (name.isEmpty())
        return;
    // The coroutine gets its values as parameters, which are kept in its frame. Captures would
    // belong to the temporary lambda, which is gone once this statement ends, while the coroutine
    // may still be waiting.
    [](QPointer<HostDashboardModel> self, PairedDevices *devices, QString id,
       QString name) -> QCoro::Task<void> {
        try {
            const bool removed = co_await devices->revoke(id);
            // The model can be destroyed during the wait, so the guarded pointer is tested before
            // each use from here on.
            if (!self || !removed)
                co_return;
            emit self->changed(); // the New PIN question counts the devices
            if (self->queue)
                self->queue->show(name + QStringLiteral(" removed. It can pair again with the PIN."));
        } catch (const AppError &e) {
            if (self)
                emit self->failed(e.message());
        }
    }(this, state->pairedDevices(), id, name);
}

QVariantList HostDashboardModel::ageChoices() const {
    // Without a state "All files" is ticked. A stored age that is not in the table, such as 14,
    // ticks no row.
    const int current = state ? state->shareMaxAgeDays() : 0;
    QVariantList list;
    for (const auto &choice : ageTable())
        list.append(QVariantMap{{QStringLiteral("days"), choice.days},
                                {QStringLiteral("label"), choice.label},
                                {QStringLiteral("checked"), choice.days == current}});
    return list;
}

// The entries are fixed and do not depend on the state. Only the update check has a divider above
// it.
QVariantList HostDashboardModel::menuItems() {
    struct Entry {
        HostMenu::Item item;
        const char *label;
        const char *icon;
    };
    static const Entry entries[] = {
        {HostMenu::History, "Sharing history", "history"},
        {HostMenu::MaxAge, "Only share recent files", "schedule"},
        {HostMenu::Internet, "Internet access", "public"},
        {HostMenu::Appearance, "Appearance", "palette"},
        {HostMenu::DeviceName, "Device name", "badge"},
        {HostMenu::CheckUpdates, "Check for updates", "system_update"},
    };
    QVariantList list;
    for (const auto &e : entries)
        // `item` is what the page branches on (HostMenu.History in QML), `key` names the entry's object.
        list.append(
            QVariantMap{{QStringLiteral("item"), int(e.item)},
                        {QStringLiteral("key"),
                         QString::fromLatin1(QMetaEnum::fromType<HostMenu::Item>().valueToKey(e.item))},
                        {QStringLiteral("label"), QString::fromUtf8(e.label)},
                        {QStringLiteral("icon"), QString::fromUtf8(e.icon)},
                        {QStringLiteral("dividerBefore"), e.item == HostMenu::CheckUpdates}});
    return list;
}

// "4821" becomes "4 8 2 1"; an empty PIN stays empty.
QString HostDashboardModel::spacedPin(const QString &pin) {
    QString out;
    for (const QChar c : pin) {
        if (!out.isEmpty())
            out += QLatin1Char(' ');
        out += c;
    }
    return out;
}

// Twelve files with two excluded folders give "12 files · 2 folders excluded", then the path on a
// second line. With nothing excluded it all stays on one line, as in "1 file · /data/photos".
QString HostDashboardModel::folderSubtitle(int fileCount, int excludedCount, const QString &path) {
    QString text = QString::number(fileCount) +
                   (fileCount == 1 ? QStringLiteral(" file · ") : QStringLiteral(" files · "));
    if (excludedCount > 0)
        text += QString::number(excludedCount) + QStringLiteral(" folder") +
                (excludedCount == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" excluded\n");
    return text + path;
}

// Spaces around the name are dropped, and a name of spaces only is refused like an empty one.
std::optional<QString> HostDashboardModel::acceptedName(const QString &typed) {
    const QString name = typed.trimmed();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

MonitoredFolder HostDashboardModel::folderFor(const QString &path) {
    // A trailing slash would leave fileName() empty: "/data/photos/" has to become "/data/photos"
    // to get the label "photos".
    QString clean = QDir::cleanPath(path);
    QString label = QFileInfo(clean).fileName();
    if (label.isEmpty())
        label = clean; // a drive or file-system root has no last component
    return {clean, label, {}};
}

namespace {
// The dashboard tells every failed operation the same way.
std::function<void(const QString &)> failuresOf(HostDashboardModel *model) {
    // The callback holds a plain pointer, so it may be called only while the model exists.
    return [model](const QString &message) { emit model->failed(message); };
}
} // namespace

// Keeps no flag of its own. hosting() goes on reading the state, so the page shows what the state
// reports and not what was asked for here.
void HostDashboardModel::setHosting(bool on) {
    if (!state)
        return;
    if (on)
        runDetached(this, "Start sharing", state->startHosting(), {}, failuresOf(this));
    else
        runDetached(this, "Stop sharing", state->stopHosting(), {}, failuresOf(this));
}

// Like the other plain commands, it does nothing without a state and passes an empty callback
// where addFolder() has its follow-up.
void HostDashboardModel::setAutoStart(bool on) {
    if (state)
        runDetached(this, "Auto-start", state->setAutoStart(on), {}, failuresOf(this));
}

void HostDashboardModel::setLaunchOnBoot(bool on) {
    if (state)
        runDetached(this, "Launch at sign-in", state->setLaunchOnBoot(on), {}, failuresOf(this));
}

void HostDashboardModel::regeneratePin() {
    if (state)
        runDetached(this, "New PIN", state->regeneratePin(), {}, failuresOf(this));
}

void HostDashboardModel::refresh() {
    if (state)
        runDetached(this, "Refresh", state->refreshHost(), {}, failuresOf(this));
}

void HostDashboardModel::addFolder(const QString &path) {
    if (!state || path.isEmpty())
        return;
    // The follow-up searches the index for this cleaned path, not for the one passed in. It holds
    // its own copies of path and label, because this local is gone by the time it runs.
    const MonitoredFolder folder = folderFor(path);
    runDetached(
        this, "Add folder", state->addFolder(folder),
        [this, path = folder.path, label = folder.label] {
            // Checked again because the state may have gone or sharing may have begun while the
            // folder was being added. No offer is needed then.
            if (!state || state->isHosting())
                return;
            // The index may have given the folder another label, one that no other folder has.
            QString shown = label;
            for (const MonitoredFolder &added : state->fileIndex()->folders())
                if (added.path == path)
                    shown = added.label;
            const QString message = shown + QStringLiteral(" added. Sharing is off.");
            if (queue) {
                // The previous offer is taken back first, so adding two folders in a row leaves
                // one offer, for the second. The new id is what the handler in setMessages()
                // compares with.
                queue->withdraw(startOfferId);
                startOfferId = queue->show(message, QStringLiteral("Start sharing"));
            }
            // Sent with or without a message queue, so a listener can present the offer itself.
            emit startOffered(message);
        },
        failuresOf(this));
}

void HostDashboardModel::removeFolder(const QString &path) {
    if (state)
        runDetached(this, "Remove folder", state->removeFolder(path), {}, failuresOf(this));
}

// True means that the name was accepted and its saving begun, not that it is stored; a later error
// comes through failed(). False means an empty name or no state.
bool HostDashboardModel::saveDeviceName(const QString &typed) {
    const auto name = acceptedName(typed);
    if (!state || !name)
        return false;
    runDetached(this, "Device name", state->setDeviceName(*name), {}, failuresOf(this));
    return true;
}

// Nothing is ticked here: ageChoices() takes the current age from the state when it is next read.
void HostDashboardModel::chooseMaxAge(int days) {
    if (state)
        runDetached(this, "Shared file age", state->setShareMaxAgeDays(days), {}, failuresOf(this));
}
