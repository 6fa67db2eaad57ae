/*
 * Lists the first files of one shared folder, with a total covering the rest. Setting a different
 * label, a new application state, or a change reported by the follower leads to rebuild(), which
 * asks the file index again and replaces the rows only if they differ. data() then serves from
 * that cached list and never queries the index itself.
 */
#include "host_folder_files_model.h"

#include "host_dashboard_model.h"
#include "index/file_index.h"
#include "utils/format.h"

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
    // Without a state or a label this stays default-constructed, so the comparisons below also
    // handle emptying the list.
    FileIndex::FolderFiles fresh;
    if (state && !folderLabel.isEmpty())
        fresh = state->fileIndex()->filesOf(folderLabel, HostDashboardModel::fileRowLimit);
    if (fresh.count == totalCount && fresh.first == listed)
        return; // the state changed elsewhere: the rows stay as they are
    totalCount = fresh.count;
    // Total and rows are compared separately: going from 250 to 251 files with the same first 200
    // changes moreText() from 50 to 51 but resets no rows.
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
        // Drops the label and the slash after it: with label "Photos", "Photos/2024/a.jpg" is cut
        // at 7 and gives "2024/a.jpg".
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
