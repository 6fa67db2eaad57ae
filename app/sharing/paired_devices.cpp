/*
 * Turns the issued tokens and the JSON record stored with each into a list of devices, and notes
 * when those devices were last used. A use goes first into `pending` in memory through touch(),
 * which starts a timer; the timer, or a direct flush(), merges it into the stored records. list()
 * adds what is still pending to what is stored, so it is current before the write. Tokens and
 * records are read afresh from the settings on each call, and revoke() drops both along with the
 * pending use.
 */
#include "paired_devices.h"

#include "settings/settings_service.h"
#include "utils/alive.h"
#include "utils/errors.h"
#include "utils/logging.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QPointer>
#include <algorithm>

namespace {

const QString kId = QStringLiteral("id");
const QString kName = QStringLiteral("name");
const QString kPaired = QStringLiteral("ts");
const QString kSeen = QStringLiteral("seen");
const QString kFiles = QStringLiteral("files");

// Times are stored as milliseconds since the epoch. A missing, non-numeric, zero or negative value
// counts as unknown, so an absent field never shows up as 1970.
std::optional<QDateTime> timeOf(const QJsonObject &record, const QString &key) {
    const QJsonValue v = record.value(key);
    if (!v.isDouble() || v.toDouble() <= 0)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(v.toDouble()));
}

// The later of two times, either of which may be unknown.
std::optional<QDateTime> later(const std::optional<QDateTime> &a, const std::optional<QDateTime> &b) {
    if (!a)
        return b;
    if (!b)
        return a;
    return std::max(*a, *b);
}

} // namespace

PairedDevices::PairedDevices(SettingsService *settings, QObject *parent)
    : QObject(parent), settings(settings) {
    writeTimer.setSingleShot(true);
    writeTimer.setInterval(defaultWriteDelay);
    connect(&writeTimer, &QTimer::timeout, this, [this] { writeUse(); });
}

PairedDevices::~PairedDevices() = default;

// The same token gives the same id each time: revoke() works it out again to find the device that
// list() named.
QString PairedDevices::anonymousId(const QString &token) {
    return QStringLiteral("token-") +
           QString::fromLatin1(
               QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
}

QList<PairedDevice> PairedDevices::list() const {
    const QJsonObject records = settings->issuedTokenRecords();
    QList<PairedDevice> devices;
    QHash<QString, qsizetype> byId;
    for (const QString &token : settings->issuedTokens()) {
        const QJsonObject record = records.value(token).toObject();
        const QJsonValue storedId = record.value(kId);
        // An empty or non-string id counts as none. revoke() applies the same test, and the two
        // must agree or a listed device could not be revoked.
        const QString id =
            storedId.isString() && !storedId.toString().isEmpty() ? storedId.toString() : anonymousId(token);
        const QJsonValue storedName = record.value(kName);
        const QString name = storedName.isString() && !storedName.toString().trimmed().isEmpty()
                                 ? storedName.toString()
                                 : QStringLiteral("Unknown device");
        const std::optional<QDateTime> paired = timeOf(record, kPaired);
        std::optional<QDateTime> seen = timeOf(record, kSeen);
        int files = std::max(0, record.value(kFiles).toInt(0));
        // With 3 files stored and 2 pending the token counts 5; after a flush it is 5 stored and
        // none pending, so the sum stays the same.
        if (const auto use = pending.constFind(token); use != pending.constEnd()) {
            seen = later(seen, use->seen);
            files += use->files;
        }
        auto at = byId.constFind(id);
        // `byId` holds positions, not pointers, because appending may move the list's elements.
        if (at == byId.constEnd()) {
            at = byId.insert(id, devices.size());
            // Files and tokens start at 0 since the lines below add this token's share for new and
            // known devices alike.
            devices.append(PairedDevice{id, name, paired, seen, 0, 0});
        }
        PairedDevice &device = devices[*at];
        // The name sent with its latest pairing.
        if (paired && (!device.pairedAt || *paired >= *device.pairedAt))
            device.name = name;
        // Raised only after the name is chosen, as the test above compares with the pairings of
        // the tokens before this one.
        device.pairedAt = later(device.pairedAt, paired);
        device.lastSeen = later(device.lastSeen, seen);
        device.filesFetched += files;
        ++device.tokens;
    }
    // A device with neither time gets an invalid QDateTime, which sorts last; equal ones keep the
    // order of their tokens.
    std::stable_sort(devices.begin(), devices.end(), [](const PairedDevice &a, const PairedDevice &b) {
        const auto recent = [](const PairedDevice &d) { return later(d.lastSeen, d.pairedAt); };
        return recent(a).value_or(QDateTime()) > recent(b).value_or(QDateTime());
    });
    return devices;
}

QCoro::Task<bool> PairedDevices::revoke(QString id) {
    const QStringList tokens = settings->issuedTokens();
    QJsonObject records = settings->issuedTokenRecords();
    QStringList kept;
    for (const QString &token : tokens) {
        const QJsonValue storedId = records.value(token).toObject().value(kId);
        const bool named = storedId.isString() && !storedId.toString().isEmpty();
        if ((named ? storedId.toString() : anonymousId(token)) == id) {
            records.remove(token);
            pending.remove(token);
        } else {
            kept.append(token);
        }
    }
    // No token matched, so nothing is written and no change is reported.
    if (kept.size() == tokens.size())
        co_return false;
    // This object may be destroyed while the write is awaited; the signal is sent only if it still
    // exists.
    const Alive self(this);
    co_await settings->setIssuedTokens(kept, records);
    if (self)
        emit changed();
    co_return true;
}

void PairedDevices::touch(const QString &token, const QDateTime &when, bool fileFetched) {
    if (!settings->issuedTokens().contains(token))
        return;
    Use &use = pending[token];
    // A request reported late with an earlier time doesn't move the last use back.
    if (!use.seen.isValid() || when > use.seen)
        use.seen = when;
    if (fileFetched)
        ++use.files;
    // A running timer is left alone: restarting it on each request would let steady traffic put
    // the write off for good.
    if (!writeTimer.isActive())
        writeTimer.start();
    emit changed();
}

QCoro::Task<void> PairedDevices::flush() {
    writeTimer.stop();
    if (pending.isEmpty())
        co_return;
    const QStringList tokens = settings->issuedTokens();
    QJsonObject records = settings->issuedTokenRecords();
    for (auto use = pending.constBegin(); use != pending.constEnd(); ++use) {
        // Revoked since it was noted; writing it would bring back a record without a token.
        if (!tokens.contains(use.key()))
            continue;
        QJsonObject record = records.value(use.key()).toObject();
        const auto seen = later(timeOf(record, kSeen), use->seen);
        if (seen)
            record.insert(kSeen, seen->toMSecsSinceEpoch());
        // Added to the stored count, so an entry must leave `pending` once merged or it would be
        // counted twice.
        record.insert(kFiles, std::max(0, record.value(kFiles).toInt(0)) + use->files);
        records.insert(use.key(), record);
    }
    // Cleared before the wait, so that a touch() arriving during the write starts a new entry and
    // is kept for the next one.
    pending.clear();
    // Only the records: the tokens may have been revoked meanwhile by another program on these settings.
    co_await settings->setIssuedTokenRecords(records);
}

// Run by the timer, with no caller to take an exception, so a refused write ends in the log here.
// Direct callers of flush() get the AppError themselves.
QCoro::Task<void> PairedDevices::writeUse() {
    try {
        co_await flush();
    } catch (const AppError &e) {
        qCWarning(lcHost).noquote() << "Could not note the use of paired devices: " + e.message();
    }
}
