#include "auto_download_sheet.h"

#include "utils/alive.h"
#include "utils/format.h"

#include "receive_values.h"
#include "ui/detached_task.h"
#include "utils/errors.h"
#include "utils/logging.h"

#include <QDebug>
#include <QPointer>
#include <algorithm>

AutoDownloadSheetModel::AutoDownloadSheetModel(QObject *parent) : QObject(parent) {}

// Replaces the whole backend, including one given to setBackend(), so now() goes back to the
// system clock. The lambdas hold a guarded pointer: once the state is gone, a device reads as off
// and without a date.
void AutoDownloadSheetModel::setAppState(AppState *value) {
    state = value;
    const QPointer<AppState> s = value;
    Backend b;
    b.enabled = [s](const QString &peerId) { return s && s->autoDownloadEnabled(peerId); };
    b.since = [s](const QString &peerId) { return s ? s->autoDownloadSince(peerId) : std::nullopt; };
    b.save = [s](Peer peer, bool on, QDateTime since) -> QCoro::Task<void> {
        if (s)
            co_await s->setAutoDownload(peer, on, since);
    };
    backend = b;
    emit appStateChanged();
}

QDateTime AutoDownloadSheetModel::now() const {
    return backend.now ? backend.now() : QDateTime::currentDateTime();
}

void AutoDownloadSheetModel::open(const Peer &peer) {
    target = peer;
    on = backend.enabled(peer.id);
    // A device without a stored moment starts from now. Local time matters because the hour,
    // minute and date getters read start as it stands.
    start = backend.since(peer.id).value_or(now()).toLocalTime();
    emit loaded();
    emit enabledChanged();
    emit sinceChanged();
}

QVariantMap AutoDownloadSheetModel::peerMap() const {
    return ReceiveValues::fromPeer(target);
}

void AutoDownloadSheetModel::setPeerMap(const QVariantMap &map) {
    open(ReceiveValues::toPeer(map));
}

QString AutoDownloadSheetModel::title() const {
    return QStringLiteral("Auto-download from ") + target.name;
}

void AutoDownloadSheetModel::setEnabled(bool value) {
    if (value == on)
        return;
    on = value;
    emit enabledChanged();
}

QString AutoDownloadSheetModel::label(const QDateTime &moment) {
    const QDateTime local = moment.toLocalTime();
    const auto two = [](int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return QString::number(local.date().year()) + QLatin1Char('-') + two(local.date().month()) +
           QLatin1Char('-') + two(local.date().day()) + QLatin1Char(' ') + two(local.time().hour()) +
           QLatin1Char(':') + two(local.time().minute());
}

QDate AutoDownloadSheetModel::lastDate() const {
    return now().addSecs(86400).toLocalTime().date();
}

QDate AutoDownloadSheetModel::pickerStartDate() const {
    return std::clamp(start.date(), firstDate(), lastDate());
}

bool AutoDownloadSheetModel::dateAllowed(int year, int month, int day) const {
    const QDate date(year, month, day);
    return date.isValid() && date >= firstDate() && date <= lastDate();
}

// The month must overlap the range. December 1999 fails because the month after it starts on 1
// January 2000, which is not later than the first date.
bool AutoDownloadSheetModel::monthAllowed(int year, int month) const {
    const QDate first(year, month, 1);
    return first.isValid() && first <= lastDate() && first.addMonths(1) > firstDate();
}

QVariantMap AutoDownloadSheetModel::shiftMonth(int year, int month, int day, int by) const {
    // Counts months from year 0 so that years carry over by themselves: December 2024 plus one is
    // 2024 * 12 + 11 + 1 = 24300, giving year 2025 and month 1.
    const int index = year * 12 + (month - 1) + by;
    const int y = index / 12;
    const int m = index % 12 + 1;
    // An invalid month has 0 days; the max() below keeps the clamp's bounds in order then.
    const int last = QDate(y, m, 1).daysInMonth();
    QDate date(y, m, std::clamp(day, 1, std::max(last, 1)));
    if (date.isValid())
        date = std::clamp(date, firstDate(), std::max(firstDate(), lastDate()));
    // Clamping to the range may land in another month only when that month is not offered at all.
    if (!date.isValid() || date.year() != y || date.month() != m)
        return {
            {QStringLiteral("year"), year}, {QStringLiteral("month"), month}, {QStringLiteral("day"), day}};
    return {{QStringLiteral("year"), y}, {QStringLiteral("month"), m}, {QStringLiteral("day"), date.day()}};
}

QLocale AutoDownloadSheetModel::locale() {
    return programLocale();
}

QString AutoDownloadSheetModel::monthTitle(int year, int month) {
    return programLocale().standaloneMonthName(month, QLocale::LongFormat) + QLatin1Char(' ') +
           QString::number(year);
}

void AutoDownloadSheetModel::setNow() {
    setSince(now().toLocalTime());
}

void AutoDownloadSheetModel::pickTime(QDate date, int hour, int minute) {
    const QTime time(hour, minute);
    if (!date.isValid())
        return;
    setSince(QDateTime(date, time.isValid() ? time : QTime(0, 0)));
}

void AutoDownloadSheetModel::pickDateOnly(QDate date) {
    if (!date.isValid())
        return;
    setSince(QDateTime(date, QTime(0, 0)));
}

void AutoDownloadSheetModel::setSince(const QDateTime &value) {
    start = value;
    emit sinceChanged();
}

QCoro::Task<void> AutoDownloadSheetModel::save() {
    const Alive self(this);
    const auto store = backend.save;
    try {
        co_await store(target, on, start);
    } catch (...) {
        // The sheet tells nothing; it stays open so the user sees the setting was not taken.
        qCInfo(lcUi).noquote() << "Auto-download setting not saved:" << errorText(std::current_exception());
        co_return;
    }
    if (self)
        emit self->saved();
}

void AutoDownloadSheetModel::requestSave() {
    runDetached(this, "Auto-download setting", save());
}
