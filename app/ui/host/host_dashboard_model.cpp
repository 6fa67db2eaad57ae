#include "host_dashboard_model.h"

#include <QSet>

#include "services/file_index.h"
#include "ui_task.h"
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
    if (state == appState)
        return;
    disconnect(stateConnection);
    state = appState;
    if (state)
        stateConnection = connect(state, &AppState::changed, this, &HostDashboardModel::changed);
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

#define SENDWICK_RUN(task)                                                                                   \
    uitask::run(this, task, {}, [this](const QString &message) { emit failed(message); })

void HostDashboardModel::setHosting(bool on) {
    if (!state)
        return;
    if (on)
        SENDWICK_RUN(state->startHosting());
    else
        SENDWICK_RUN(state->stopHosting());
}

void HostDashboardModel::setAutoStart(bool on) {
    if (state)
        SENDWICK_RUN(state->setAutoStart(on));
}

void HostDashboardModel::setLaunchOnBoot(bool on) {
    if (state)
        SENDWICK_RUN(state->setLaunchOnBoot(on));
}

void HostDashboardModel::regeneratePin() {
    if (state)
        SENDWICK_RUN(state->regeneratePin());
}

void HostDashboardModel::refresh() {
    if (state)
        SENDWICK_RUN(state->refreshHost());
}

void HostDashboardModel::addFolder(const QString &path) {
    if (!state || path.isEmpty())
        return;
    const MonitoredFolder folder = folderFor(path);
    uitask::run(
        this, state->addFolder(folder),
        [this, label = folder.label] {
            if (state && !state->isHosting())
                emit startOffered(label + QStringLiteral(" added. Sharing is off."));
        },
        [this](const QString &message) { emit failed(message); });
}

void HostDashboardModel::removeFolder(const QString &path) {
    if (state)
        SENDWICK_RUN(state->removeFolder(path));
}

bool HostDashboardModel::saveDeviceName(const QString &typed) {
    const auto name = acceptedName(typed);
    if (!state || !name)
        return false;
    SENDWICK_RUN(state->setDeviceName(*name));
    return true;
}

void HostDashboardModel::chooseMaxAge(int days) {
    if (state)
        SENDWICK_RUN(state->setShareMaxAgeDays(days));
}

#undef SENDWICK_RUN

// ---------------------------------------------------------------------------------------------------

HostFolderListModel::HostFolderListModel(QObject *parent) : QAbstractListModel(parent) {}

void HostFolderListModel::setAppState(AppState *appState) {
    if (state == appState)
        return;
    disconnect(stateConnection);
    state = appState;
    if (state)
        stateConnection = connect(state, &AppState::changed, this, &HostFolderListModel::rebuild);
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
    case PathRole:
        return row.folder.path;
    case LabelRole:
        return row.folder.label;
    case SubtitleRole:
        return HostDashboardModel::folderSubtitle(row.fileCount, int(row.folder.excludedSubdirs.size()),
                                                  row.folder.path);
    case FileCountRole:
        return row.fileCount;
    case ExcludedRole:
        return row.folder.excludedSubdirs;
    default:
        return {};
    }
}

QHash<int, QByteArray> HostFolderListModel::roleNames() const {
    return {{PathRole, "path"},
            {LabelRole, "label"},
            {SubtitleRole, "subtitle"},
            {FileCountRole, "fileCount"},
            {ExcludedRole, "excludedSubdirs"}};
}

// ---------------------------------------------------------------------------------------------------

HostFolderFilesModel::HostFolderFilesModel(QObject *parent) : QAbstractListModel(parent) {}

void HostFolderFilesModel::setAppState(AppState *appState) {
    if (state == appState)
        return;
    disconnect(stateConnection);
    state = appState;
    if (state)
        stateConnection = connect(state, &AppState::changed, this, &HostFolderFilesModel::rebuild);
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
    case NameRole:
        return file.name;
    case InnerPathRole:
        return file.path.mid(folderLabel.size() + 1);
    case SizeRole:
        return humanSize(file.size);
    default:
        return {};
    }
}

QHash<int, QByteArray> HostFolderFilesModel::roleNames() const {
    return {{NameRole, "name"}, {InnerPathRole, "innerPath"}, {SizeRole, "size"}};
}
