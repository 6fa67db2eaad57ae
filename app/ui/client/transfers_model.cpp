/*
 * Shows the transfers of a TransfersService as list rows and passes the rows' actions back to it.
 * Only keys are kept here, newest first; data() looks each transfer up in the service when a view
 * asks, so the service stays the one source of state. Its listChanged signal rebuilds the rows,
 * transferChanged refreshes one of them, and the action methods leave the rows as they are until
 * such a signal comes. The service is held by a QPointer, which turns null when the service is
 * destroyed, so every use checks it first.
 */
#include "transfers_model.h"

#include "utils/format.h"

#include <cmath>

using State = TransfersService::State;

TransfersModel::TransfersModel(QObject *parent) : QAbstractListModel(parent) {}

void TransfersModel::setAppState(AppState *value) {
    if (state == value)
        return;
    state = value;
    // The rows are switched before appStateChanged goes out, so its listeners already find the new
    // list. A null state detaches the service and empties the model.
    setService(value ? value->transfers() : nullptr);
    emit appStateChanged();
}

void TransfersModel::setService(TransfersService *value) {
    // Without this, a replaced service that lives on would keep triggering reloads, and setting
    // the same one again would connect it twice.
    if (service)
        disconnect(service, nullptr, this, nullptr);
    service = value;
    if (service) {
        connect(service, &TransfersService::listChanged, this, &TransfersModel::reload);
        connect(service, &TransfersService::transferChanged, this, &TransfersModel::rowChanged);
    }
    reload();
}

void TransfersModel::reload() {
    beginResetModel();
    rows.clear();
    if (service) {
        // Newest first: what was just asked for is at the top.
        const QList<TransfersService::Transfer> all = service->transfers();
        // Walked backwards: transfers a, b, c in the service's order become rows c, b, a.
        for (auto it = all.crbegin(); it != all.crend(); ++it)
            rows.append(it->key);
    }
    endResetModel();
    emit summaryChanged();
}

void TransfersModel::rowChanged(const QString &key) {
    const qsizetype row = rows.indexOf(key);
    // A transfer without a row means the keys are out of date, so the whole list is rebuilt.
    // reload() emits summaryChanged itself, hence the early return.
    if (row < 0) {
        reload();
        return;
    }
    emit dataChanged(index(int(row)), index(int(row)));
    emit summaryChanged();
}

// Minutes are rounded to the nearest: 89 s gives (89 + 30) / 60 = 1 min, 90 s gives 2 min. From an
// hour on the rounded minutes are split, so 3900 s becomes 65 and reads "1 h 5 min", while 3600 s
// reads just "1 h". Zero and negative input read "1 s".
QString TransfersModel::durationText(qint64 seconds) {
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(std::max<qint64>(seconds, 1));
    if (seconds < 3600)
        return QStringLiteral("%1 min").arg((seconds + 30) / 60);
    const qint64 minutes = (seconds + 30) / 60;
    return minutes % 60 == 0 ? QStringLiteral("%1 h").arg(minutes / 60)
                             : QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
}

QString TransfersModel::statusText(const TransfersService::Transfer &t,
                                   std::chrono::steady_clock::time_point now) {
    const QString device = AppState::shownName(t.peerName, QStringLiteral("the device"));
    const QString waiting = QStringLiteral("Waiting for ") + device + QChar(0x2026);
    const qint64 size = t.file.size;
    // Rounded down, so 100 shows only once received has reached the size: 999 of 1000 bytes is 99.
    // A size of 0 can't be divided by and gives 0.
    const int percent = size > 0 ? int(std::floor(100.0 * double(t.received) / double(size))) : 0;
    switch (t.state) {
    case State::queued:
        return QStringLiteral("Queued");
    case State::running: {
        if (now - t.lastProgress > TransfersService::stallShown)
            return waiting;
        QString text =
            QStringLiteral("%1 % · %2 of %3").arg(percent).arg(humanSize(t.received), humanSize(size));
        // Without a speed there is nothing to divide by, so speed and time left are both dropped.
        // The time is rounded up: 1000 bytes left at 300 per second is 3.33 and shows as 4 s.
        if (t.bytesPerSecond > 0) {
            text += QStringLiteral(" · ") + humanSize(qint64(t.bytesPerSecond)) + QStringLiteral("/s");
            const qint64 left = qint64(std::ceil(double(size - t.received) / t.bytesPerSecond));
            text += QStringLiteral(" · ") + durationText(left) + QStringLiteral(" left");
        }
        return text;
    }
    case State::waiting: {
        if (!t.nextAttempt)
            return waiting;
        // Rounded up: "in 0 s" would be wrong until the attempt starts.
        const auto inMs = std::chrono::duration_cast<std::chrono::milliseconds>(*t.nextAttempt - now).count();
        // Adding 999 rounds up to whole seconds: 4200 ms gives 5199 / 1000 = 5. An attempt already
        // due gives zero or less and is raised to 1 below.
        const qint64 inSeconds = (inMs + 999) / 1000;
        return waiting + QStringLiteral(" Trying again in ") + durationText(std::max<qint64>(inSeconds, 1)) +
               QLatin1Char('.');
    }
    case State::paused:
        return QStringLiteral("Paused · %1 %").arg(percent);
    case State::failed:
        return QStringLiteral("Failed: ") + (t.reason.isEmpty() ? AppError::fallbackText() : t.reason);
    case State::done:
        return QStringLiteral("Saved");
    }
    return {};
}

int TransfersModel::unfinished() const {
    return service ? service->unfinishedCount() : 0;
}

QString TransfersModel::summary() const {
    if (!service || rows.isEmpty())
        return QStringLiteral("No downloads");
    int running = 0, paused = 0, failed = 0, waiting = 0;
    // Queued ones count as running and done ones aren't counted. One running, one queued and one
    // paused give "2 running, 1 paused"; a list of done ones alone leaves parts empty and reads
    // "All downloads saved".
    for (const auto &t : service->transfers()) {
        running += (t.state == State::running || t.state == State::queued) ? 1 : 0;
        paused += t.state == State::paused ? 1 : 0;
        failed += t.state == State::failed ? 1 : 0;
        waiting += t.state == State::waiting ? 1 : 0;
    }
    QStringList parts;
    if (running > 0)
        parts << QStringLiteral("%1 running").arg(running);
    if (waiting > 0)
        parts << QStringLiteral("%1 waiting").arg(waiting);
    if (paused > 0)
        parts << QStringLiteral("%1 paused").arg(paused);
    if (failed > 0)
        parts << QStringLiteral("%1 failed").arg(failed);
    return parts.isEmpty() ? QStringLiteral("All downloads saved") : parts.join(QStringLiteral(", "));
}

void TransfersModel::pause(const QString &key) {
    if (service)
        service->pause(key);
}
void TransfersModel::resume(const QString &key) {
    if (service)
        service->resume(key);
}
// A waiting transfer is resumed, not paused, though its row offers both. A failed one goes through
// retry, a done one is left alone, and the rest, running or queued, is paused.
void TransfersModel::toggle(const QString &key) {
    const TransfersService::Transfer *t = service ? service->find(key) : nullptr;
    if (!t)
        return;
    if (t->state == State::paused || t->state == State::waiting)
        service->resume(key);
    else if (t->state == State::failed)
        service->retry(key);
    else if (t->state != State::done)
        service->pause(key);
}
void TransfersModel::toggleBatch(const QString &key) {
    const TransfersService::Transfer *t = service ? service->find(key) : nullptr;
    if (!t)
        return;
    if (t->batch.isEmpty()) {
        toggle(key);
        return;
    }
    const QString batch = t->batch;
    // The row pressed decides for the entire batch, whatever the states of its other files. Unlike
    // in toggle, a failed row leads to a resume and a done one to a pause.
    if (t->state == State::paused || t->state == State::failed || t->state == State::waiting)
        service->resumeBatch(batch);
    else
        service->pauseBatch(batch);
}
void TransfersModel::cancel(const QString &key) {
    if (service)
        service->cancel(key);
}
void TransfersModel::retry(const QString &key) {
    if (service)
        service->retry(key);
}
// An empty name marks a transfer outside a batch (see toggleBatch), so it is ignored here and in
// the two methods below.
void TransfersModel::pauseBatch(const QString &batch) {
    if (service && !batch.isEmpty())
        service->pauseBatch(batch);
}
void TransfersModel::resumeBatch(const QString &batch) {
    if (service && !batch.isEmpty())
        service->resumeBatch(batch);
}
void TransfersModel::cancelBatch(const QString &batch) {
    if (service && !batch.isEmpty())
        service->cancelBatch(batch);
}
void TransfersModel::pauseAll() {
    if (!service)
        return;
    for (const auto &t : service->transfers())
        service->pause(t.key);
}
void TransfersModel::resumeAll() {
    if (!service)
        return;
    // Failed transfers get resume here too, not the retry that toggle uses; the service decides
    // what the call means in each state.
    for (const auto &t : service->transfers())
        service->resume(t.key);
}
void TransfersModel::clearFinished() {
    if (service)
        service->clearEnded();
}

int TransfersModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(rows.size());
}

QVariant TransfersModel::data(const QModelIndex &index, int role) const {
    if (!service || !index.isValid() || index.row() >= rows.size())
        return {};
    const TransfersService::Transfer *t = service->find(rows.at(index.row()));
    if (!t)
        return {};
    switch (role) {
    case KeyRole:
        return t->key;
    case NameRole:
        return t->file.name;
    case DeviceRole:
        return AppState::shownName(t->peerName, QStringLiteral("A device"));
    case StatusRole:
        // The clock is read on each request, so a stall or countdown text moves on only when the
        // view asks again.
        return statusText(*t, std::chrono::steady_clock::now());
    // A file of size 0 has no ratio: it counts as full once done and as unknown (-1) before that.
    // Otherwise 2 of 8 bytes gives 0.25.
    case FractionRole:
        return t->file.size > 0 ? double(t->received) / double(t->file.size)
                                : (t->state == State::done ? 1.0 : -1.0);
    case StateRole: {
        // Indexed by the enum's number, so the order must match the declaration of
        // TransfersService::State, and a state added there needs its name here.
        static const char *names[] = {"queued", "running", "waiting", "paused", "failed", "done"};
        return QString::fromLatin1(names[int(t->state)]);
    }
    case CanPauseRole:
        return t->state == State::running || t->state == State::queued || t->state == State::waiting;
    case CanResumeRole:
        return t->state == State::paused || t->state == State::waiting;
    case CanRetryRole:
        return t->state == State::failed;
    case CanCancelRole:
        return t->state != State::done;
    case BatchRole:
        return t->batch;
    default:
        return {};
    }
}

QHash<int, QByteArray> TransfersModel::roleNames() const {
    return {{KeyRole, "key"},           {NameRole, "name"},
            {DeviceRole, "device"},     {StatusRole, "status"},
            {FractionRole, "fraction"}, {StateRole, "state"},
            {CanPauseRole, "canPause"}, {CanResumeRole, "canResume"},
            {CanRetryRole, "canRetry"}, {CanCancelRole, "canCancel"},
            {BatchRole, "batch"}};
}
