/*
 * Shows the share history as title, subtitle and icon rows, newest first. Each rebuild() copies
 * the whole history from the application state and reverses it, with no row-by-row comparison.
 * clear() only starts the removal in the state and leaves the cached rows alone, so they change at
 * the next rebuild(). The static helpers turn a record into its display text.
 */
#include "share_history_model.h"

#include "ui/detached_task.h"
#include "utils/format.h"

#include <algorithm>

ShareHistoryModel::ShareHistoryModel(QObject *parent) : QAbstractListModel(parent) {}

void ShareHistoryModel::setAppState(AppState *appState) {
    if (!state.follow(appState))
        return;
    emit appStateChanged();
    rebuild();
}

QString ShareHistoryModel::formatTime(const QDateTime &local) {
    const QDate d = local.date();
    const QTime t = local.time();
    // Pads to two digits with zeros, so 9 becomes "09" and 12 stays as it is.
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return QString::number(d.year()) + QLatin1Char('-') + two(d.month()) + QLatin1Char('-') + two(d.day()) +
           QLatin1Char(' ') + two(t.hour()) + QLatin1Char(':') + two(t.minute());
}

QString ShareHistoryModel::fileName(const QString &path) {
    // Section -1 counts from the end: "Photos/2024/a.jpg" gives "a.jpg", and a path without a
    // slash comes back whole.
    return path.section(QLatin1Char('/'), -1);
}

QString ShareHistoryModel::subtitle(const ShareRecord &record) {
    // formatTime() prints the date and time fields as given, so the conversion to local time has
    // to happen here.
    return (record.deleted ? QStringLiteral("deleted by ") : QStringLiteral("to ")) + record.deviceName +
           QStringLiteral(" · ") + formatTime(record.time.toLocalDateTime()) + QStringLiteral(" · ") +
           humanSize(record.size);
}

void ShareHistoryModel::rebuild() {
    const int before = int(records.size());
    beginResetModel();
    records = state ? state->shareHistory() : QList<ShareRecord>();
    std::reverse(records.begin(), records.end());
    endResetModel();
    // Compared after the reset has ended, so that handlers of countChanged, which also notifies
    // `empty`, already read the new list.
    if (before != records.size())
        emit countChanged();
}

void ShareHistoryModel::clear() {
    if (state)
        runDetached(this, "Clear share history", state->clearShareHistory(), {},
                    [this](const QString &message) { emit failed(message); });
}

int ShareHistoryModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(records.size());
}

QVariant ShareHistoryModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= records.size())
        return {};
    const ShareRecord &record = records.at(index.row());
    if (role == TitleRole)
        return fileName(record.path);
    if (role == SubtitleRole)
        return subtitle(record);
    if (role == IconRole)
        return record.deleted ? QStringLiteral("delete") : QStringLiteral("upload_file");
    return {};
}

QHash<int, QByteArray> ShareHistoryModel::roleNames() const {
    return {{TitleRole, "title"}, {SubtitleRole, "subtitle"}, {IconRole, "icon"}};
}
