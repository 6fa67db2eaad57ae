/*
 * Presents the shared folders as list rows, each pairing a folder record with its indexed file
 * count. rebuild() takes a fresh snapshot from the file index and compares it with the cached
 * rows, then either updates single rows or resets the whole model. data() reads only that cache,
 * and leaves the wording of the subtitle to HostDashboardModel.
 */
#include "host_folder_list_model.h"

#include "host_dashboard_model.h"
#include "index/file_index.h"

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
    // The sizes must be compared first, because this form of std::equal reads as many elements
    // from rows as fresh holds. Paths are compared position by position, so the same folders in
    // another order count as a new shape and cause a reset.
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
            // No roles are named, which tells views to reread every role; the subtitle depends on
            // both the count and the folder.
            emit dataChanged(index(i), index(i));
        }
        return;
    }
    beginResetModel();
    rows = fresh;
    endResetModel();
    // Sent after any reset, even when one folder replaced another and the count is the same.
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
