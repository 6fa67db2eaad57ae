/*
 * Lists the subfolders of one shared folder with a tick for each excluded one, and saves the
 * ticks. load() fetches the list once through a detached coroutine, and until it arrives subdirs
 * is unset and the model has no rows. Ticks live apart from the rows in the set excluded, where an
 * entry stands for its whole subtree, so no entry is needed below another. save() hands the sorted
 * set to the application state.
 */
#include "exclusions_model.h"

#include "index/file_index.h"
#include "ui/detached_task.h"
#include "utils/logging.h"

#include <algorithm>

ExclusionsModel::ExclusionsModel(QObject *parent) : QAbstractListModel(parent) {}

void ExclusionsModel::setAppState(AppState *appState) {
    if (state == appState)
        return;
    state = appState;
    emit folderChanged();
}

void ExclusionsModel::setFolderPath(const QString &folderPath) {
    if (path == folderPath)
        return;
    path = folderPath;
    emit folderChanged();
}

void ExclusionsModel::setFolderLabel(const QString &folderLabel) {
    if (label == folderLabel)
        return;
    label = folderLabel;
    emit folderChanged();
}

void ExclusionsModel::setInitialExclusions(const QStringList &list) {
    initial = list;
    excluded = QSet<QString>(list.begin(), list.end());
    emit folderChanged();
    // The ticks may be set before or after the listing arrives; rows already shown must be drawn
    // again.
    if (subdirs && !subdirs->isEmpty())
        emit dataChanged(index(0), index(int(subdirs->size()) - 1));
}

void ExclusionsModel::load() {
    // Without a state the request isn't marked as made, so a later call can still load.
    if (requested || !state)
        return;
    requested = true;
    runDetached(this, "List subfolders", fetch(this, state, path));
}

// Everything needed after the co_await is passed by value, since the model may be destroyed
// meanwhile. A failed listing is only logged and arrives as an empty list.
QCoro::Task<void> ExclusionsModel::fetch(QPointer<ExclusionsModel> self, QPointer<AppState> state,
                                         QString path) {
    QStringList list;
    try {
        list = co_await state->fileIndex()->listSubdirs(path);
    } catch (const std::exception &e) {
        qCDebug(lcUi).noquote() << "Could not list subfolders of " + path + ": " +
                                       QString::fromUtf8(e.what());
    }
    // The screen may have been closed while the listing ran.
    if (self)
        self->arrived(std::move(list));
}

void ExclusionsModel::arrived(QStringList list) {
    beginResetModel();
    subdirs = std::move(list);
    endResetModel();
    emit stateChanged();
}

bool ExclusionsModel::excludedByAncestor(const QString &subdir) const {
    for (const auto &e : excluded)
        if (e != subdir && subdir.startsWith(e + QLatin1Char('/')))
            return true;
    return false;
}

bool ExclusionsModel::isTicked(const QString &subdir) const {
    return excluded.contains(subdir) || excludedByAncestor(subdir);
}

// Ticking a folder swallows the entries below it: with "a/b" excluded, toggling "a" leaves only
// "a", and toggling it again leaves nothing, so "a/b" doesn't come back. A row covered by an
// ancestor can't be changed on its own.
void ExclusionsModel::toggle(const QString &subdir) {
    if (excludedByAncestor(subdir))
        return;
    if (excluded.contains(subdir)) {
        excluded.remove(subdir);
    } else {
        const QString below = subdir + QLatin1Char('/');
        excluded.removeIf([&](const QString &e) { return e.startsWith(below); });
        excluded.insert(subdir);
    }
    // One toggle can change every row below it, so all rows are refreshed.
    if (subdirs && !subdirs->isEmpty())
        emit dataChanged(index(0), index(int(subdirs->size()) - 1), {TickedRole, EnabledRole});
}

QStringList ExclusionsModel::excludedList() const {
    // A QSet has no fixed order; sorting gives the same list for the same ticks.
    QStringList list(excluded.begin(), excluded.end());
    std::sort(list.begin(), list.end()); // QString's operator< compares code units
    return list;
}

void ExclusionsModel::save() {
    if (!state || !canSave())
        return;
    saving = true;
    emit stateChanged();
    // The list is taken now, so ticks changed while saving aren't part of it. The callbacks may
    // use this because runDetached skips them once the owner is gone.
    runDetached(
        this, "Save exclusions", state->setFolderExclusions(path, excludedList()),
        [this] {
            saving = false;
            emit stateChanged();
            emit saved();
        },
        [this](const QString &message) {
            saving = false;
            emit stateChanged();
            emit failed(message);
        });
}

int ExclusionsModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() || !subdirs ? 0 : int(subdirs->size());
}

QVariant ExclusionsModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || !subdirs || index.row() >= subdirs->size())
        return {};
    const QString &p = subdirs->at(index.row());
    switch (role) {
    case PathRole:
        return p;
    case NameRole:
        // The last path part: "a/b" shows as "b".
        return p.section(QLatin1Char('/'), -1);
    case DepthRole:
        return depth(p);
    case SubtitleRole:
        return depth(p) >= 1 ? p : QString();
    case TickedRole:
        return isTicked(p);
    case EnabledRole:
        return !excludedByAncestor(p);
    default:
        return {};
    }
}

QHash<int, QByteArray> ExclusionsModel::roleNames() const {
    return {{PathRole, "path"},         {NameRole, "name"},     {DepthRole, "depth"},
            {SubtitleRole, "subtitle"}, {TickedRole, "ticked"}, {EnabledRole, "rowEnabled"}};
}
