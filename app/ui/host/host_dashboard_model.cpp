#include "host_dashboard_model.h"

#include <QSet>

#include "services/file_index.h"
#include "ui/detached_task.h"
#include "utils/format.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaEnum>

namespace {

const QString separator = QStringLiteral("/");

} // namespace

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
    emit appStateChanged();
    emit changed();
}

bool HostDashboardModel::hosting() const {
    return state && state->isHosting();
}

QString HostDashboardModel::statusLine() const {
    return hosting() ? QStringLiteral("Sharing on this network") : QStringLiteral("Sharing is off");
}

QString HostDashboardModel::summaryLine() const {
    if (!state)
        return {};
    return summaryFor(state->deviceName(), state->fileIndex()->fileCount(), hosting());
}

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
    if (!state || state->fileIndex()->folders().isEmpty())
        return {};
    return state->fileIndex()->folders().last().path;
}

QVariantList HostDashboardModel::ageChoices() const {
    const int current = state ? state->shareMaxAgeDays() : 0;
    QVariantList list;
    for (const auto &choice : ageTable())
        list.append(QVariantMap{{QStringLiteral("days"), choice.days},
                                {QStringLiteral("label"), choice.label},
                                {QStringLiteral("checked"), choice.days == current}});
    return list;
}

QVariantList HostDashboardModel::menuItems() {
    struct Entry {
        HostMenu::Item item;
        const char *label;
        const char *icon;
    };
    static const Entry entries[] = {
        {HostMenu::history, "Sharing history", "history"},
        {HostMenu::maxAge, "Only share recent files", "schedule"},
        {HostMenu::internet, "Internet access", "public"},
        {HostMenu::appearance, "Appearance", "palette"},
        {HostMenu::deviceName, "Device name", "badge"},
        {HostMenu::checkUpdates, "Check for updates", "system_update"},
    };
    QVariantList list;
    for (const auto &e : entries)
        // QML reads enumerators only when they start with a capital, so entries are told apart by name.
        list.append(
            QVariantMap{{QStringLiteral("key"),
                         QString::fromLatin1(QMetaEnum::fromType<HostMenu::Item>().valueToKey(e.item))},
                        {QStringLiteral("label"), QString::fromUtf8(e.label)},
                        {QStringLiteral("icon"), QString::fromUtf8(e.icon)},
                        {QStringLiteral("dividerBefore"), e.item == HostMenu::checkUpdates}});
    return list;
}

QString HostDashboardModel::spacedPin(const QString &pin) {
    QString out;
    for (const QChar c : pin) {
        if (!out.isEmpty())
            out += QLatin1Char(' ');
        out += c;
    }
    return out;
}

QString HostDashboardModel::folderSubtitle(int fileCount, int excludedCount, const QString &path) {
    QString text = QString::number(fileCount) +
                   (fileCount == 1 ? QStringLiteral(" file · ") : QStringLiteral(" files · "));
    if (excludedCount > 0)
        text += QString::number(excludedCount) + QStringLiteral(" folder") +
                (excludedCount == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" excluded\n");
    return text + path;
}

std::optional<QString> HostDashboardModel::acceptedName(const QString &typed) {
    const QString name = typed.trimmed();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

MonitoredFolder HostDashboardModel::folderFor(const QString &path) {
    QString clean = QDir::cleanPath(path);
    QString label = QFileInfo(clean).fileName();
    if (label.isEmpty())
        label = clean; // a drive or file-system root has no last component
    return {clean, label, {}};
}

namespace {
// The dashboard tells every failed operation the same way.
std::function<void(const QString &)> failuresOf(HostDashboardModel *model) {
    return [model](const QString &message) { emit model->failed(message); };
}
} // namespace

void HostDashboardModel::setHosting(bool on) {
    if (!state)
        return;
    if (on)
        runDetached(this, "Start sharing", state->startHosting(), {}, failuresOf(this));
    else
        runDetached(this, "Stop sharing", state->stopHosting(), {}, failuresOf(this));
}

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
    const MonitoredFolder folder = folderFor(path);
    runDetached(
        this, "Add folder", state->addFolder(folder),
        [this, label = folder.label] {
            if (state && !state->isHosting())
                emit startOffered(label + QStringLiteral(" added. Sharing is off."));
        },
        failuresOf(this));
}

void HostDashboardModel::removeFolder(const QString &path) {
    if (state)
        runDetached(this, "Remove folder", state->removeFolder(path), {}, failuresOf(this));
}

bool HostDashboardModel::saveDeviceName(const QString &typed) {
    const auto name = acceptedName(typed);
    if (!state || !name)
        return false;
    runDetached(this, "Device name", state->setDeviceName(*name), {}, failuresOf(this));
    return true;
}

void HostDashboardModel::chooseMaxAge(int days) {
    if (state)
        runDetached(this, "Shared file age", state->setShareMaxAgeDays(days), {}, failuresOf(this));
}

// ---------------------------------------------------------------------------------------------------

HostFolderListModel::HostFolderListModel(QObject *parent) : QAbstractListModel(parent) {}

void HostFolderListModel::setAppState(AppState *appState) {
    if (!state.follow(appState))
        return;
    emit appStateChanged();
    rebuild();
}

void HostFolderListModel::rebuild() {
    QList<Row> fresh;
    if (state) {
        const FileIndex *index = state->fileIndex();
        for (const auto &folder : index->folders())
            fresh.append({folder, index->filesOf(folder.label, 0).count});
    }
    const bool sameShape =
        fresh.size() == rows.size() &&
        std::equal(fresh.begin(), fresh.end(), rows.begin(),
                   [](const Row &a, const Row &b) { return a.folder.path == b.folder.path; });
    if (sameShape) {
        // Keeps the tiles (and whether each is expanded) when only their contents changed, and touches
        // only the tiles that did.
        for (int i = 0; i < int(rows.size()); ++i) {
            if (rows[i].fileCount == fresh[i].fileCount && rows[i].folder == fresh[i].folder)
                continue;
            rows[i] = fresh[i];
            emit dataChanged(index(i), index(i));
        }
        return;
    }
    beginResetModel();
    rows = fresh;
    endResetModel();
    emit countChanged();
}

int HostFolderListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(rows.size());
}

QVariant HostFolderListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rows.size())
        return {};
    const Row &row = rows.at(index.row());
    switch (role) {
    case pathRole:
        return row.folder.path;
    case labelRole:
        return row.folder.label;
    case subtitleRole:
        return HostDashboardModel::folderSubtitle(row.fileCount, int(row.folder.excludedSubdirs.size()),
                                                  row.folder.path);
    case fileCountRole:
        return row.fileCount;
    case excludedRole:
        return row.folder.excludedSubdirs;
    default:
        return {};
    }
}

QHash<int, QByteArray> HostFolderListModel::roleNames() const {
    return {{pathRole, "path"},
            {labelRole, "label"},
            {subtitleRole, "subtitle"},
            {fileCountRole, "fileCount"},
            {excludedRole, "excludedSubdirs"}};
}

// ---------------------------------------------------------------------------------------------------

HostFolderFilesModel::HostFolderFilesModel(QObject *parent) : QAbstractListModel(parent) {}

void HostFolderFilesModel::setAppState(AppState *appState) {
    if (!state.follow(appState))
        return;
    emit appStateChanged();
    rebuild();
}

void HostFolderFilesModel::setLabel(const QString &label) {
    if (folderLabel == label)
        return;
    folderLabel = label;
    emit labelChanged();
    rebuild();
}

QString HostFolderFilesModel::moreText() const {
    const int more = totalCount - int(listed.size());
    return more > 0 ? QStringLiteral("…and %1 more").arg(more) : QString();
}

void HostFolderFilesModel::rebuild() {
    FileIndex::FolderFiles fresh;
    if (state && !folderLabel.isEmpty())
        fresh = state->fileIndex()->filesOf(folderLabel, HostDashboardModel::fileRowLimit);
    if (fresh.count == totalCount && fresh.first == listed)
        return; // the state changed elsewhere: the rows stay as they are
    totalCount = fresh.count;
    if (fresh.first != listed) {
        beginResetModel();
        listed = std::move(fresh.first);
        endResetModel();
    }
    emit contentChanged();
}

int HostFolderFilesModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(listed.size());
}

QVariant HostFolderFilesModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= listed.size())
        return {};
    const SharedFile &file = listed.at(index.row());
    switch (role) {
    case nameRole:
        return file.name;
    case innerPathRole:
        return file.path.mid(folderLabel.size() + 1);
    case sizeRole:
        return humanSize(file.size);
    default:
        return {};
    }
}

QHash<int, QByteArray> HostFolderFilesModel::roleNames() const {
    return {{nameRole, "name"}, {innerPathRole, "innerPath"}, {sizeRole, "size"}};
}
