#pragma once

#include "app_state.h"
#include "models/share_record.h"
#include "ui/app_state_follower.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QPointer>
#include <qqmlintegration.h>

// The downloads (and deletions) other devices made from this host, newest first, read afresh from the
// application state each time it changes.
class ShareHistoryModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY countChanged)
public:
    enum Role { TitleRole = Qt::UserRole + 1, SubtitleRole, IconRole };

    explicit ShareHistoryModel(QObject *parent = nullptr);

    AppState *appState() const { return state; }
    void setAppState(AppState *appState);
    bool empty() const { return records.isEmpty(); }

    // Local time as 2024-03-05 09:07.
    static QString formatTime(const QDateTime &local);
    // The last "/"-separated part of the shared path.
    static QString fileName(const QString &path);
    // "to <device> · <time> · <size>", or for a file the device deleted "deleted by <device> · …".
    static QString subtitle(const ShareRecord &record);

    // Removes every record; the screen asks for confirmation first.
    Q_INVOKABLE void clear();

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void appStateChanged();
    void countChanged();
    void failed(const QString &message);

private:
    void rebuild();

    AppStateFollower state{this, StateArea::sharing, [this] { rebuild(); }};
    QList<ShareRecord> records; // newest first
};
