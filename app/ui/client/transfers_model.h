#pragma once

#include "app_state.h"
#include "receiving/transfers_service.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <chrono>
#include <qqmlintegration.h>

// The transfers list: every download running, queued, waiting, paused, failed or recently saved, with
// what each row says and which of pause, resume, cancel and retry it offers.
class TransfersModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(int unfinished READ unfinished NOTIFY summaryChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY summaryChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY summaryChanged)
public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        NameRole,
        DeviceRole,
        StatusRole,   // what the row says, in words
        FractionRole, // 0 … 1, or -1 when nothing is known yet
        StateRole,    // "queued", "running", "waiting", "paused", "failed" or "done"
        CanPauseRole,
        CanResumeRole,
        CanRetryRole,
        CanCancelRole,
        BatchRole
    };

    explicit TransfersModel(QObject *parent = nullptr);

    AppState *appState() const { return state; }
    void setAppState(AppState *value);
    // Tests: a service without an application state.
    void setService(TransfersService *value);

    // What a row says now. Running: "42 % · 3.4 MB of 8.0 MB · 2.1 MB/s · 4 s left", or "Waiting for
    // Studio PC…" once no byte came for TransfersService::stallShown; waiting for its host: "Waiting for
    // Studio PC…" and when the next attempt comes; then "Queued", "Paused · 42 %", "Failed: <reason>",
    // "Saved".
    static QString statusText(const TransfersService::Transfer &transfer,
                              std::chrono::steady_clock::time_point now);
    // "4 s", "3 min", "1 h 5 min"
    static QString durationText(qint64 seconds);

    int unfinished() const;
    // "2 downloads running, 1 paused"; "No downloads" when the list is empty.
    QString summary() const;
    bool empty() const { return rows.isEmpty(); }

    Q_INVOKABLE void pause(const QString &key);
    Q_INVOKABLE void resume(const QString &key);
    // Pauses a running one and resumes a paused one (the Space key on a row).
    Q_INVOKABLE void toggle(const QString &key);
    Q_INVOKABLE void cancel(const QString &key);
    Q_INVOKABLE void retry(const QString &key);
    // The same for every file of the row's batch (Shift+Space on a row); a row outside a batch is
    // toggled alone.
    Q_INVOKABLE void toggleBatch(const QString &key);
    Q_INVOKABLE void pauseBatch(const QString &batch);
    Q_INVOKABLE void resumeBatch(const QString &batch);
    Q_INVOKABLE void cancelBatch(const QString &batch);
    Q_INVOKABLE void pauseAll();
    Q_INVOKABLE void resumeAll();
    Q_INVOKABLE void clearFinished();

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void appStateChanged();
    void summaryChanged();

private:
    void reload();
    void rowChanged(const QString &key);

    QPointer<AppState> state;
    QPointer<TransfersService> service;
    QList<QString> rows;
};
