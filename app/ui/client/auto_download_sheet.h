#pragma once

#include "models/peer.h"

#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <qqmlintegration.h>

// The auto-download settings of one device while its sheet is open: the switch and the moment from
// which new files count. Nothing is stored until "Save".
class AutoDownloadSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap peer READ peerMap WRITE setPeerMap NOTIFY loaded)
    Q_PROPERTY(QString title READ title NOTIFY loaded)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QDateTime since READ since NOTIFY sinceChanged)
    Q_PROPERTY(QString sinceLabel READ sinceLabel NOTIFY sinceChanged)
    Q_PROPERTY(QDate sinceDate READ sinceDate NOTIFY sinceChanged)
    Q_PROPERTY(int sinceHour READ sinceHour NOTIFY sinceChanged)
    Q_PROPERTY(int sinceMinute READ sinceMinute NOTIFY sinceChanged)
    Q_PROPERTY(QDate firstDate READ firstDate CONSTANT)
    Q_PROPERTY(QDate lastDate READ lastDate NOTIFY loaded)
public:
    struct Backend {
        std::function<bool(const QString &peerId)> enabled;
        std::function<std::optional<QDateTime>(const QString &peerId)> since;
        std::function<QCoro::Task<void>(Peer peer, bool on, QDateTime since)> save;
        std::function<QDateTime()> now;
    };

    explicit AutoDownloadSheetModel(QObject *parent = nullptr);

    void setBackend(Backend value) { backend = std::move(value); }
    // Fills the sheet from the stored values of this peer.
    void open(const Peer &peer);
    QVariantMap peerMap() const;
    void setPeerMap(const QVariantMap &map);

    QString title() const;
    bool enabled() const { return on; }
    void setEnabled(bool value);
    QDateTime since() const { return start; }
    QString sinceLabel() const { return label(start); }
    QDate sinceDate() const { return start.date(); }
    int sinceHour() const { return start.time().hour(); }
    int sinceMinute() const { return start.time().minute(); }

    // Local date and time as year-MM-dd HH:mm.
    static QString label(const QDateTime &moment);
    // The dates the picker offers: from 1 January 2000 up to one day after the present moment.
    QDate firstDate() const { return QDate(2000, 1, 1); }
    QDate lastDate() const;
    // The date the picker opens on: the start's date, brought inside the offered range.
    Q_INVOKABLE QDate pickerStartDate() const;

    Q_INVOKABLE void setNow();
    // The date picker gave `date`; then the time picker gave a time, or was cancelled (midnight).
    Q_INVOKABLE void pickTime(QDate date, int hour, int minute);
    Q_INVOKABLE void pickDateOnly(QDate date);

    QCoro::Task<void> save();
    Q_INVOKABLE void requestSave();

signals:
    void loaded();
    void enabledChanged();
    void sinceChanged();
    // Storing has finished; the sheet closes if it is still open.
    void saved();

private:
    void setSince(const QDateTime &value);
    QDateTime now() const;

    Backend backend;
    Peer target;
    bool on = false;
    QDateTime start;
};
