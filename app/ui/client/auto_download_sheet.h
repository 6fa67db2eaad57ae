#pragma once

#include "app_state.h"
#include "models/peer.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QPointer>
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
    Q_PROPERTY(AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged)
    // Setting the peer fills the sheet from its stored values.
    Q_PROPERTY(QVariantMap peer READ peerMap WRITE setPeerMap NOTIFY loaded)
    Q_PROPERTY(QString title READ title NOTIFY loaded)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QDateTime since READ since NOTIFY sinceChanged)
    Q_PROPERTY(QString sinceLabel READ sinceLabel NOTIFY sinceChanged)
    Q_PROPERTY(QDate sinceDate READ sinceDate NOTIFY sinceChanged)
    Q_PROPERTY(int sinceHour READ sinceHour NOTIFY sinceChanged)
    Q_PROPERTY(int sinceMinute READ sinceMinute NOTIFY sinceChanged)
    // The date the picker opens on, as numbers (month 1 to 12).
    // The calendar's language and first day of the week: the program's, not the machine's.
    Q_PROPERTY(QLocale locale READ locale CONSTANT)
    Q_PROPERTY(int pickerYear READ pickerYear NOTIFY sinceChanged)
    Q_PROPERTY(int pickerMonth READ pickerMonth NOTIFY sinceChanged)
    Q_PROPERTY(int pickerDay READ pickerDay NOTIFY sinceChanged)
public:
    struct Backend {
        std::function<bool(const QString &peerId)> enabled;
        std::function<std::optional<QDateTime>(const QString &peerId)> since;
        std::function<QCoro::Task<void>(Peer peer, bool on, QDateTime since)> save;
        std::function<QDateTime()> now;
    };

    explicit AutoDownloadSheetModel(QObject *parent = nullptr);

    void setBackend(Backend value) { backend = std::move(value); }
    AppState *appState() const { return state; }
    void setAppState(AppState *value);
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
    QDate pickerStartDate() const;
    int pickerYear() const { return pickerStartDate().year(); }
    int pickerMonth() const { return pickerStartDate().month(); }
    int pickerDay() const { return pickerStartDate().day(); }
    // Dates go to QML as numbers; a date crossing into script would be shifted by the time zone.
    Q_INVOKABLE bool dateAllowed(int year, int month, int day) const;
    // Whether any day of the month may be picked.
    Q_INVOKABLE bool monthAllowed(int year, int month) const;
    // The picker's date after moving `by` months: {year, month, day}, the day brought inside the new
    // month (31 January becomes 28 or 29 February) and inside the offered range, so "OK" stays usable.
    Q_INVOKABLE QVariantMap shiftMonth(int year, int month, int day, int by) const;

    static QLocale locale();
    // "January 2027" for month 1 of 2027.
    Q_INVOKABLE static QString monthTitle(int year, int month);

    Q_INVOKABLE void setNow();
    // The date picker gave `date`; then the time picker gave a time, or was cancelled (midnight).
    void pickTime(QDate date, int hour, int minute);
    void pickDateOnly(QDate date);
    Q_INVOKABLE void pickDateTime(int year, int month, int day, int hour, int minute) {
        pickTime(QDate(year, month, day), hour, minute);
    }
    Q_INVOKABLE void pickDay(int year, int month, int day) { pickDateOnly(QDate(year, month, day)); }

    QCoro::Task<void> save();
    Q_INVOKABLE void requestSave();

signals:
    void appStateChanged();
    void loaded();
    void enabledChanged();
    void sinceChanged();
    // Storing has finished; the sheet closes if it is still open.
    void saved();

private:
    void setSince(const QDateTime &value);
    QDateTime now() const;

    Backend backend;
    QPointer<AppState> state;
    Peer target;
    bool on = false;
    QDateTime start;
};
