#pragma once

#include "app_state.h"
#include "models/monitored_folder.h"
#include "ui/app_state_follower.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <qqmlintegration.h>

// The shared folders as tiles: label, path, subtitle, how many indexed files each shares (those whose
// display path begins with the folder's label and "/").
class HostFolderListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role { PathRole = Qt::UserRole + 1, LabelRole, SubtitleRole, FileCountRole, ExcludedRole };

    explicit HostFolderListModel(QObject *parent = nullptr);

    AppState *appState() const { return state; }
    void setAppState(AppState *appState);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void appStateChanged();
    void countChanged();

private:
    struct Row {
        MonitoredFolder folder;
        int fileCount = 0;
    };
    void rebuild();

    AppStateFollower state{this, [this] { rebuild(); }};
    QList<Row> rows;
};
