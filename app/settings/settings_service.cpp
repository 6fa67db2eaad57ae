#include "settings_service.h"
#include "settings/settings_file.h"

#include "platform/file_system.h"
#include "utils/alive.h"
#include "utils/errors.h"
#include "utils/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QSysInfo>
#include <chrono>
#include <cmath>
#include <map>
#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <unistd.h>
#endif

namespace {
QJsonObject decodeObject(const QString &text) {
    const auto doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

QString encodeObject(const QJsonObject &object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// QSettings hands back a single string for a one-element list in INI files.
QStringList toStringList(const QVariant &value) {
    if (value.metaType().id() == QMetaType::QStringList)
        return value.toStringList();
    if (value.metaType().id() == QMetaType::QString)
        return value.toString().isEmpty() ? QStringList() : QStringList{value.toString()};
    return value.toStringList();
}

bool toBool(const QVariant &value) {
    if (value.metaType().id() == QMetaType::Bool)
        return value.toBool();
    return value.toString() == QLatin1String("true");
}

qint64 toMillis(const QDateTime &dt) {
    return dt.toMSecsSinceEpoch();
}

// Values as the INI file holds them: what was just set (a bool, an int) equals what a later start reads
// back (its text).
bool sameStored(const QVariant &a, const QVariant &b) {
    const bool listA = a.metaType().id() == QMetaType::QStringList;
    const bool listB = b.metaType().id() == QMetaType::QStringList;
    if (listA || listB)
        return toStringList(a) == toStringList(b);
    return a.toString() == b.toString();
}

// Why the file or its folder takes no writes (QSettings replaces the file through a new one beside it),
// without writing anything; empty when both look writable.
QString unwritableReason(const QString &file) {
    const QString folder = QFileInfo(file).absolutePath();
#ifdef Q_OS_UNIX
    for (const QString &path : {file, folder}) {
        if (path == file && !QFileInfo::exists(file))
            continue;
        if (::access(QFile::encodeName(path).constData(), W_OK) != 0)
            return QString::fromLocal8Bit(std::strerror(errno));
    }
    return {};
#else
    if (QFileInfo::exists(file) && !QFileInfo(file).isWritable())
        return QStringLiteral("the file is read-only");
    if (!QFileInfo(folder).isWritable())
        return QStringLiteral("its folder is read-only");
    return {};
#endif
}

QString readFailureReason(const QString &file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return f.errorString();
    return QStringLiteral("the file is damaged");
}
} // namespace

// The share log in order of arrival, and for each file and device its latest record, so that a repeat is
// found without decoding the log.
struct SettingsService::ShareLog {
    std::map<quint64, ShareRecord> records; // by arrival, oldest first
    QHash<QString, quint64> latest;         // file id + device id -> key in `records`
    quint64 next = 0;

    // A deletion is never taken for a repeat of the download before it.
    static QString keyOf(const ShareRecord &r) {
        return r.fileId + QLatin1Char('\n') + r.deviceId + (r.deleted ? QStringLiteral("\ndel") : QString());
    }
    void append(const ShareRecord &r) {
        records.emplace(next, r);
        latest.insert(keyOf(r), next++);
    }
    void dropOldest() {
        const auto oldest = records.begin();
        const QString key = keyOf(oldest->second);
        if (latest.value(key) == oldest->first)
            latest.remove(key);
        records.erase(oldest);
    }
};

bool SettingsService::isSecretKey(const QString &key) {
    return secretKeys().contains(key);
}

QStringList SettingsService::secretKeys() {
    QStringList keys;
    for (const SettingRow &row : Settings::all)
        if (row.storage == SettingStorage::secret)
            keys.append(QString::fromLatin1(row.key));
    return keys;
}

QString SettingsService::builtInRelayUrl() {
    return QStringLiteral(SENDWICK_DEFAULT_RELAY_URL);
}

SettingsService::SettingsService(std::unique_ptr<QSettings> prefs, std::unique_ptr<SecretStore> secretStore,
                                 std::chrono::milliseconds recordWriteDelay)
    : store(std::move(prefs)), secrets(std::move(secretStore)) {
    recordsTimer.setSingleShot(true);
    recordsTimer.setInterval(recordWriteDelay);
    connect(&recordsTimer, &QTimer::timeout, this, &SettingsService::writeRecords);
    connect(secrets.get(), &SecretStore::problem, this, &SettingsService::reportProblem);
    connect(secrets.get(), &SecretStore::changedElsewhere, this, &SettingsService::noteChangedElsewhere);
    // A write is a lock file, a new file and a rename: seen once they are all done.
    rereadTimer.setSingleShot(true);
    connect(&rereadTimer, &QTimer::timeout, this, &SettingsService::rereadChanged);
}

SettingsService::~SettingsService() {
    writeRecords();
}

namespace {
QString configFolder(const SettingsService::Options &options) {
    if (!options.configDir.isEmpty())
        return options.configDir;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Sendwick");
}
} // namespace

QString SettingsService::preferenceFile(const Options &options) {
    return configFolder(options) + QStringLiteral("/Sendwick.conf");
}

QCoro::Task<std::unique_ptr<SettingsService>> SettingsService::create(Options options) {
    const QString dir = configFolder(options);
    QDir().mkpath(dir);
    auto prefs = std::make_unique<QSettings>(preferenceFile(options), QSettings::IniFormat);
    auto secretStore =
        std::make_unique<SecretStore>(QStringLiteral("Sendwick"), dir + QStringLiteral("/secrets.json"),
                                      options.secrets, options.keychain, options.keychainRetry);
    // What the secret store finds while loading is passed on once the service exists.
    QStringList loadProblems;
    auto collect =
        QObject::connect(secretStore.get(), &SecretStore::problem,
                         [&loadProblems](const QString &message) { loadProblems.append(message); });
    co_await secretStore->load();
    QObject::disconnect(collect);
    std::unique_ptr<SettingsService> service(
        new SettingsService(std::move(prefs), std::move(secretStore), options.recordWriteDelay));
    service->problems = loadProblems;
    // QSettings parses a group only when one of its keys is first read, and a group it cannot parse
    // then fails every later write; reading every key now finds such a file before anything is written.
    service->knownPrefs = SettingsFileStamp::of(service->preferenceFilePath());
    service->store->allKeys();
    service->knownPlain = service->plainSnapshot();
    if (service->store->status() != QSettings::NoError) {
        service->plainReadable = false;
        service->reportProblem(
            QStringLiteral("Could not read settings from %1: %2. Sendwick starts with what it "
                           "could read.")
                .arg(service->preferenceFilePath(), readFailureReason(service->preferenceFilePath())));
    }
    if (const QString reason = unwritableReason(service->preferenceFilePath()); !reason.isEmpty())
        service->reportProblem(
            QStringLiteral("Settings cannot be saved to %1: %2. Changes you make are kept until Sendwick "
                           "closes.")
                .arg(service->preferenceFilePath(), reason));
    service->ensureIdentity(options.computerName ? options.computerName() : QSysInfo::machineHostName());
    service->moveSecretsOutOfPlainFile();
    service->finishBackgroundWrites();
    service->watchFiles();
    co_return service;
}

void SettingsService::reportProblem(const QString &message) {
    // The same failure seen by the store and by whoever waited for it is told once.
    if (message == lastProblem)
        return;
    lastProblem = message;
    if (isSignalConnected(QMetaMethod::fromSignal(&SettingsService::problem)))
        emit problem(message);
    else
        problems.append(message);
}

QStringList SettingsService::takeProblems() {
    return std::exchange(problems, {});
}

void SettingsService::commitPlain(bool mustWrite) {
    // QSettings takes in what another program wrote before writing over it; what that changed is told.
    // What differs from the values last known before the write is this service's own change.
    const bool replaced = !(SettingsFileStamp::of(preferenceFilePath()) == knownPrefs);
    const QStringList own = replaced ? changedPlain(knownPlain) : QStringList();
    const std::optional<QString> reason = writeSettingsFile(*store, mustWrite);
    knownPrefs = SettingsFileStamp::of(preferenceFilePath());
    if (replaced) {
        QStringList elsewhere = changedPlain(knownPlain);
        for (const QString &key : own)
            elsewhere.removeAll(key);
        secretsWanted = true;
        noteChangedElsewhere(elsewhere);
    }
    knownPlain = plainSnapshot();
    if (reason)
        throw AppError(
            QStringLiteral("Could not save settings to %1: %2").arg(preferenceFilePath(), *reason));
}

// --- another program's writes -----------------------------------------------------------------------

void SettingsService::watchFiles() {
    if (secrets->activeBackend() == SecretStore::Backend::file)
        knownSecrets = SettingsFileStamp::of(secrets->fallbackFilePath());
    connect(&watcher, &QFileSystemWatcher::fileChanged, this, &SettingsService::onFilesChanged);
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &SettingsService::onFilesChanged);
    // The folder sees a file renamed over the old one; the files see a new modification time.
    watcher.addPath(QFileInfo(preferenceFilePath()).absolutePath());
    onFilesChanged();
}

void SettingsService::onFilesChanged() {
    // A file replaced by a rename is a new file: watching the old one would see nothing more.
    for (const QString &file : {preferenceFilePath(), secrets->fallbackFilePath()}) {
        watcher.removePath(file);
        if (QFileInfo::exists(file))
            watcher.addPath(file);
    }
    rereadTimer.start(50);
}

void SettingsService::touchPreferenceFile() {
    QFile file(preferenceFilePath());
    if (!file.open(QIODevice::ReadOnly) ||
        !file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime))
        qCWarning(lcSettings).noquote() << "Could not touch" << preferenceFilePath() << file.errorString();
}

QHash<QString, QVariant> SettingsService::plainSnapshot() const {
    QHash<QString, QVariant> out;
    for (const SettingRow &row : Settings::all) {
        const QString key = QString::fromLatin1(row.key);
        if (row.storage == SettingStorage::plain && hasPlain(key))
            out.insert(key, plainValue(key));
    }
    return out;
}

QStringList SettingsService::changedPlain(const QHash<QString, QVariant> &before) const {
    const QHash<QString, QVariant> now = plainSnapshot();
    QStringList keys;
    for (const SettingRow &row : Settings::all) {
        const QString key = QString::fromLatin1(row.key);
        const auto was = before.constFind(key);
        const auto is = now.constFind(key);
        const bool hadIt = was != before.constEnd();
        if (hadIt != (is != now.constEnd()) || (hadIt && !sameStored(*was, *is)))
            keys.append(key);
    }
    return keys;
}

void SettingsService::noteChangedElsewhere(const QStringList &keys) {
    for (const QString &key : keys)
        if (!takenKeys.contains(key))
            takenKeys.append(key);
    // Told from the event loop: a setter that took them in is not interrupted by those who follow.
    if (!takenKeys.isEmpty() || secretsWanted)
        rereadTimer.start(0);
}

QCoro::Task<void> SettingsService::rereadChanged() {
    if (rereading) {
        rereadAgain = true;
        co_return;
    }
    const Alive self(this);
    rereading = true;
    do {
        rereadAgain = false;
        const SettingsFileStamp prefsNow = SettingsFileStamp::of(preferenceFilePath());
        const bool prefsReplaced = !(prefsNow == knownPrefs);
        if (prefsReplaced) {
            // With nothing waiting to be written, QSettings reads a file changed since it last did (it
            // may have done so already: what changed is found against the values last known here).
            store->sync();
            knownPrefs = SettingsFileStamp::of(preferenceFilePath());
            noteChangedElsewhere(changedPlain(knownPlain));
            knownPlain = plainSnapshot();
        }
        // The command line touches the preference file whenever it changed protected storage, so a
        // keychain is read again only then.
        const SettingsFileStamp secretsNow = secrets->activeBackend() == SecretStore::Backend::file
                                                 ? SettingsFileStamp::of(secrets->fallbackFilePath())
                                                 : SettingsFileStamp();
        if (prefsReplaced || std::exchange(secretsWanted, false) || !(secretsNow == knownSecrets)) {
            knownSecrets = secretsNow;
            const QStringList fromSecrets = co_await secrets->reload();
            if (!self)
                co_return;
            noteChangedElsewhere(fromSecrets);
        }
        const QStringList keys = std::exchange(takenKeys, {});
        if (keys.isEmpty())
            continue;
        // Parsed records follow the file unless some of this run's wait to be written over it.
        if (keys.contains(Settings::shareLog.key()) && !shareLogDirty)
            shareLogCache.reset();
        if (keys.contains(Settings::autoDownloadedIds.key()) && !downloadsDirty)
            downloadCache.reset();
        emit changedElsewhere(keys);
        if (!self)
            co_return;
    } while (rereadAgain);
    rereading = false;
}

StateAreas SettingsService::areasOf(const QStringList &keys) {
    StateAreas areas;
    for (const SettingRow &row : Settings::all)
        if (keys.contains(QString::fromLatin1(row.key)))
            areas |= row.notifies;
    return areas;
}

// The identity and the moved secrets are written without anyone waiting; their failures are told here.
QCoro::Task<void> SettingsService::finishBackgroundWrites() {
    const Alive self(this);
    try {
        commitPlain(deviceIdCreated);
        co_await persistSecrets();
    } catch (const AppError &e) {
        if (self)
            reportProblem(e.message());
    }
}

QCoro::Task<void> SettingsService::flush() {
    if (shareLogDirty || downloadsDirty)
        commitRecords();
    else
        commitPlain(false);
    co_await persistSecrets();
}

void SettingsService::moveSecretsOutOfPlainFile() {
    if (!secrets->readable())
        return;
    for (const QString &key : secretKeys())
        if (!secrets->contains(key) && store->contains(key))
            secrets->setValue(key, secretValue(key));
    // The plain copies go only once the secret store has them (persistSecrets).
}

QString SettingsService::randomHex(int digits) const {
    static const char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(digits);
    auto *rng = QRandomGenerator::system();
    for (int i = 0; i < digits; ++i)
        out.append(QLatin1Char(hex[rng->bounded(16)]));
    return out;
}

QString SettingsService::generatePin() const {
    QString out;
    auto *rng = QRandomGenerator::system();
    for (int i = 0; i < 6; ++i)
        out.append(QLatin1Char(char('0' + rng->bounded(10))));
    return out;
}

// Only a store that answered "nothing here" gets new values: one that could not be read may hold the
// identity that paired devices and the relay know.
void SettingsService::ensureIdentity(const QString &computerName) {
    if (plainReadable && !store->contains(Settings::deviceId.key())) {
        store->setValue(Settings::deviceId.key(), randomHex(8));
        deviceIdCreated = true;
        // One's own devices must be told apart from the first pairing on; a stored name is never replaced.
        if (!store->contains(Settings::deviceName.key()))
            store->setValue(Settings::deviceName.key(), defaultDeviceName(computerName));
    }
    if (!secrets->readable())
        return;
    if (pin().isEmpty())
        setSecretValue(Settings::pin.key(), generatePin());
    if (hostKey().isEmpty())
        setSecretValue(Settings::hostKey.key(), randomHex(64));
}

// --- secret values --------------------------------------------------------------------------------

QJsonValue SettingsService::secretValue(const QString &key) const {
    if (secrets->contains(key))
        return secrets->value(key);
    const QVariant plain = store->value(key);
    if (!plain.isValid())
        return QJsonValue(QJsonValue::Undefined);
    if (plain.metaType().id() == QMetaType::QStringList)
        return QJsonArray::fromStringList(plain.toStringList());
    return plain.toString();
}

void SettingsService::setSecretValue(const QString &key, const QJsonValue &value) {
    // A copy in the plain file is dropped by persistSecrets, once protected storage holds the value.
    secrets->setValue(key, value);
}

void SettingsService::removeSecret(const QString &key) {
    secrets->remove(key);
    if (store->contains(key)) {
        store->remove(key);
        plainSecretRemoved = true;
    }
}

QString SettingsService::secretString(const QString &key) const {
    const QJsonValue v = secretValue(key);
    return v.isString() ? v.toString() : QString();
}

QJsonObject SettingsService::secretObject(const QString &key) const {
    const QJsonValue v = secretValue(key);
    if (v.isObject())
        return v.toObject();
    if (v.isString())
        return decodeObject(v.toString());
    return {};
}

QStringList SettingsService::secretList(const QString &key) const {
    const QJsonValue v = secretValue(key);
    QStringList out;
    if (v.isArray()) {
        for (const auto &item : v.toArray())
            if (item.isString())
                out.append(item.toString());
    } else if (v.isString() && !v.toString().isEmpty()) {
        out.append(v.toString());
    }
    return out;
}

QJsonObject SettingsService::plainObject(const QString &key) const {
    return decodeObject(plainValue(key).toString());
}

void SettingsService::setPlainObject(const QString &key, const QJsonObject &object) {
    setPlain(key, encodeObject(object));
}

QVariant SettingsService::plainValue(const QString &key) const {
    const auto refused = unsaved.constFind(key);
    if (refused != unsaved.constEnd())
        return refused->value_or(QVariant());
    return store->value(key);
}

bool SettingsService::hasPlain(const QString &key) const {
    const auto refused = unsaved.constFind(key);
    return refused != unsaved.constEnd() ? refused->has_value() : store->contains(key);
}

void SettingsService::setPlain(const QString &key, const std::optional<QVariant> &value) {
    const auto holds = [value](bool present, const QVariant &current) {
        return value ? present && sameStored(current, *value) : !present;
    };
    // What the file holds already is not written again. A value refused earlier is tried again when it
    // is set again: the person asked for it once more.
    const bool saved = store->contains(key);
    const QVariant savedValue = store->value(key);
    if (holds(saved, savedValue)) {
        unsaved.remove(key);
        return;
    }
    if (value)
        store->setValue(key, *value);
    else
        store->remove(key);
    try {
        commitPlain();
    } catch (const AppError &e) {
        // The store goes back to what the file holds, so that no later write of another value takes
        // this one along; the run goes on with the new value.
        if (saved)
            store->setValue(key, savedValue);
        else
            store->remove(key);
        unsaved.insert(key, value);
        throw AppError(e.message() + QStringLiteral(". The change is kept until Sendwick closes."));
    }
    unsaved.remove(key);
}

QCoro::Task<void> SettingsService::persistSecrets() {
    const Alive self(this);
    co_await secrets->flush();
    if (!self)
        co_return;
    bool dropped = std::exchange(plainSecretRemoved, false);
    for (const QString &key : secretKeys())
        if (secrets->contains(key) && store->contains(key)) {
            store->remove(key);
            dropped = true;
        }
    commitPlain(dropped); // cheap when nothing changed
}

// --- identity -------------------------------------------------------------------------------------

QCoro::Task<void> SettingsService::regeneratePin() {
    co_await set(Settings::pin, generatePin());
    co_await clearTokens();
}

QString SettingsService::defaultDeviceName(const QString &computerName) {
    const QString name = computerName.simplified();
    return name.isEmpty() ? QStringLiteral("My Device") : name;
}

// --- tokens issued as a host ----------------------------------------------------------------------

QCoro::Task<QString> SettingsService::issueToken(const QString &clientId, const QString &clientName,
                                                 std::optional<QDateTime> pairedAt) {
    const qint64 paired = pairedAt ? pairedAt->toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
    const QString token = randomHex(24);
    QStringList tokens = value(Settings::hostTokens);
    if (!tokens.contains(token))
        tokens.append(token);
    co_await set(Settings::hostTokens, tokens);
    QJsonObject devices = value(Settings::hostTokenDevices);
    devices.insert(token, QJsonObject{{QStringLiteral("id"), clientId},
                                      {QStringLiteral("name"), clientName},
                                      {QStringLiteral("ts"), paired}});
    co_await set(Settings::hostTokenDevices, devices);
    co_return token;
}

QStringList SettingsService::issuedTokens() const {
    return value(Settings::hostTokens);
}

std::optional<TokenDevice> SettingsService::deviceForToken(const QString &token) const {
    if (token.isEmpty())
        return std::nullopt;
    const QJsonObject devices = value(Settings::hostTokenDevices);
    const QJsonValue entry = devices.value(token);
    if (!entry.isObject())
        return std::nullopt;
    const QJsonObject o = entry.toObject();
    const QJsonValue id = o.value(QStringLiteral("id"));
    const QJsonValue name = o.value(QStringLiteral("name"));
    return TokenDevice{id.isString() ? id.toString() : QString(),
                       name.isString() ? name.toString() : QStringLiteral("Unknown device")};
}

QCoro::Task<void> SettingsService::clearTokens() {
    removeSecret(Settings::hostTokens.key());
    co_await persistSecrets();
    removeSecret(Settings::hostTokenDevices.key());
    co_await persistSecrets();
}

QJsonObject SettingsService::issuedTokenRecords() const {
    return value(Settings::hostTokenDevices);
}

QCoro::Task<void> SettingsService::setIssuedTokenRecords(const QJsonObject &records) {
    co_await set(Settings::hostTokenDevices, records);
}

QCoro::Task<void> SettingsService::setIssuedTokens(const QStringList &tokens, const QJsonObject &records) {
    // Both change in one write, so that no record outlives its token or the other way round.
    if (tokens.isEmpty())
        removeSecret(Settings::hostTokens.key());
    else
        setSecretValue(Settings::hostTokens.key(), QJsonArray::fromStringList(tokens));
    if (records.isEmpty())
        removeSecret(Settings::hostTokenDevices.key());
    else
        setSecretValue(Settings::hostTokenDevices.key(), encodeObject(records));
    co_await persistSecrets();
}

// --- tokens held as a client, saved peers ----------------------------------------------------------

std::optional<QString> SettingsService::peerToken(const QString &peerId) const {
    const QJsonValue v = value(Settings::peerTokens).value(peerId);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

QCoro::Task<void> SettingsService::setPeerToken(const QString &peerId, const std::optional<QString> &token) {
    QJsonObject tokens = value(Settings::peerTokens);
    if (token)
        tokens.insert(peerId, *token);
    else
        tokens.remove(peerId);
    co_await set(Settings::peerTokens, tokens);
}

QList<Peer> SettingsService::savedPeers() const {
    QList<Peer> out;
    for (const QString &text : value(Settings::savedPeers))
        if (auto peer = Peer::fromJsonText(text.toUtf8()))
            out.append(*peer);
    return out;
}

QCoro::Task<void> SettingsService::savePeer(const Peer &peer) {
    QStringList kept;
    for (const QString &text : value(Settings::savedPeers)) {
        const auto existing = Peer::fromJsonText(text.toUtf8());
        if (existing && existing->id == peer.id)
            continue;
        kept.append(text);
    }
    kept.append(QString::fromUtf8(peer.toJsonText()));
    setPlain(Settings::savedPeers.key(), kept);
    co_return;
}

QCoro::Task<void> SettingsService::removePeer(const QString &peerId) {
    QStringList kept;
    for (const QString &text : value(Settings::savedPeers)) {
        const auto existing = Peer::fromJsonText(text.toUtf8());
        if (existing && existing->id == peerId)
            continue;
        kept.append(text);
    }
    setPlain(Settings::savedPeers.key(), kept);
    co_await setPeerToken(peerId, std::nullopt);
}

// --- auto-download --------------------------------------------------------------------------------

QCoro::Task<void> SettingsService::setAutoDownload(const QString &peerId, bool on, const QDateTime &since) {
    QJsonObject all = value(Settings::autoDownload);
    all.insert(peerId, QJsonObject{{QStringLiteral("on"), on}, {QStringLiteral("since"), toMillis(since)}});
    setPlainObject(Settings::autoDownload.key(), all);
    co_return;
}

bool SettingsService::autoDownloadEnabled(const QString &peerId) const {
    const QJsonValue entry = value(Settings::autoDownload).value(peerId);
    return entry.isObject() && entry.toObject().value(QStringLiteral("on")) == QJsonValue(true);
}

std::optional<QDateTime> SettingsService::autoDownloadSince(const QString &peerId) const {
    const QJsonValue entry = value(Settings::autoDownload).value(peerId);
    if (!entry.isObject())
        return std::nullopt;
    const QJsonValue since = entry.toObject().value(QStringLiteral("since"));
    // A number no date can hold (a damaged or hand-edited file) is no start at all.
    constexpr double maxMillis = 8.64e15;
    if (!since.isDouble() || !(std::abs(since.toDouble()) <= maxMillis))
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(since.toDouble()));
}

QCoro::Task<void> SettingsService::recordDownload(const QString &peerId, const QString &fileId,
                                                  const QString &display, const std::optional<QString> &path,
                                                  const QString &signature,
                                                  const std::optional<QString> &uri) {
    downloads()[peerId].insert(fileId, DownloadRecord{signature, display, path, uri});
    downloadsDirty = true;
    if (path)
        receivedFolders.insert(QFileInfo(*path).absolutePath());
    scheduleRecords();
    co_return;
}

QHash<QString, DownloadRecord> SettingsService::downloadedRecords(const QString &peerId) const {
    return downloads().value(peerId);
}

QHash<QString, QString> SettingsService::autoDownloadedSignatures(const QString &peerId) const {
    QHash<QString, QString> out;
    const auto records = downloads().value(peerId);
    for (auto it = records.begin(); it != records.end(); ++it)
        out.insert(it.key(), it.value().sig);
    return out;
}

SettingsService::DownloadRecords &SettingsService::downloads() const {
    if (!downloadCache) {
        DownloadRecords all;
        const QJsonObject stored = value(Settings::autoDownloadedIds);
        for (auto peer = stored.begin(); peer != stored.end(); ++peer) {
            const QJsonObject files = peer.value().toObject();
            auto &forPeer = all[peer.key()];
            for (auto file = files.begin(); file != files.end(); ++file)
                if (auto record = DownloadRecord::fromJsonValue(file.value()))
                    forPeer.insert(file.key(), *record);
        }
        downloadCache = std::move(all);
    }
    return *downloadCache;
}

// --- share log ------------------------------------------------------------------------------------

SettingsService::ShareLog &SettingsService::shareLog() const {
    if (!shareLogCache) {
        shareLogCache = std::make_unique<ShareLog>();
        for (const QString &text : value(Settings::shareLog))
            if (auto record = ShareRecord::fromJsonText(text.toUtf8()))
                shareLogCache->append(*record);
    }
    return *shareLogCache;
}

QCoro::Task<bool> SettingsService::addShareRecord(const ShareRecord &record) {
    ShareLog &log = shareLog();
    // Asking again for a file just served (HEAD, retries) refreshes its record instead of pushing older
    // ones out of the history.
    const qint64 spanStart = record.time.toMillis() - std::chrono::milliseconds(shareRepeatSpan).count();
    bool repeat = false;
    const auto latest = log.latest.constFind(ShareLog::keyOf(record));
    if (latest != log.latest.constEnd()) {
        const auto earlier = log.records.find(*latest);
        if (earlier != log.records.end() && earlier->second.time.toMillis() >= spanStart) {
            log.records.erase(earlier);
            repeat = true;
        }
    }
    log.append(record);
    while (log.records.size() > size_t(shareLogCap))
        log.dropOldest();
    shareLogDirty = true;
    scheduleRecords();
    co_return !repeat;
}

QList<ShareRecord> SettingsService::shareRecords() const {
    QList<ShareRecord> out;
    const ShareLog &log = shareLog();
    out.reserve(qsizetype(log.records.size()));
    for (const auto &[arrival, record] : log.records)
        out.append(record);
    return out;
}

QCoro::Task<void> SettingsService::clearShareLog() {
    shareLogCache = std::make_unique<ShareLog>();
    shareLogDirty = true;
    commitRecords();
    co_return;
}

// --- writing the records ----------------------------------------------------------------------------

// Records come in bursts (a folder fetched file by file): they are written together, at most once per
// delay, and the first one of a burst starts the clock, so a steady stream is still written on time.
void SettingsService::scheduleRecords() {
    if (!recordsTimer.isActive())
        recordsTimer.start();
}

void SettingsService::commitRecords() {
    recordsTimer.stop();
    if (shareLogDirty) {
        QStringList texts;
        texts.reserve(qsizetype(shareLog().records.size()));
        for (const auto &[arrival, record] : shareLog().records)
            texts.append(QString::fromUtf8(record.toJsonText()));
        if (texts.isEmpty())
            store->remove(Settings::shareLog.key());
        else
            store->setValue(Settings::shareLog.key(), texts);
    }
    if (downloadsDirty) {
        for (const QString &folder : std::as_const(receivedFolders))
            FileSystem::flushVolume(folder);
        receivedFolders.clear();
        QJsonObject all;
        for (auto peer = downloadCache->begin(); peer != downloadCache->end(); ++peer) {
            QJsonObject files;
            for (auto file = peer->begin(); file != peer->end(); ++file)
                files.insert(file.key(), file->toJson());
            all.insert(peer.key(), files);
        }
        store->setValue(Settings::autoDownloadedIds.key(), encodeObject(all));
    }
    // Kept waiting on failure: the next record or the end of the run tries again.
    commitPlain();
    shareLogDirty = downloadsDirty = false;
}

void SettingsService::writeRecords() {
    if (!shareLogDirty && !downloadsDirty)
        return;
    try {
        commitRecords();
    } catch (const AppError &e) {
        reportProblem(e.message());
    }
}

void SettingsService::flushRecords() {
    writeRecords();
}

// --- folders and preferences ----------------------------------------------------------------------

QList<MonitoredFolder> SettingsService::monitoredFolders() const {
    QList<MonitoredFolder> out;
    for (const QString &text : value(Settings::monitoredFolders))
        if (auto folder = MonitoredFolder::fromJsonText(text.toUtf8()))
            out.append(*folder);
    return out;
}

QCoro::Task<void> SettingsService::setMonitoredFolders(const QList<MonitoredFolder> &folders) {
    QStringList list;
    for (const auto &folder : folders)
        list.append(QString::fromUtf8(folder.toJsonText()));
    setPlain(Settings::monitoredFolders.key(), list);
    co_return;
}

QCoro::Task<void> SettingsService::setRelayUrl(const QString &url) {
    co_await set(Settings::relayUrl, url.trimmed());
}

// --- the table's settings -------------------------------------------------------------------------

namespace {
// The value of a scalar setting as it is stored; nothing when the row says the value is empty.
std::optional<QVariant> storedForm(const SettingRow &row, const QVariant &value) {
    if (row.blank == SettingBlank::unset && value.toString().isEmpty())
        return std::nullopt;
    return value;
}
} // namespace

// A scalar setting as the file holds it, or its fallback text when it holds none.
QVariant SettingsService::storedScalar(const SettingRow &row) const {
    const QString key = QString::fromLatin1(row.key);
    QVariant held;
    if (row.storage == SettingStorage::secret) {
        if (const QJsonValue secret = secretValue(key); secret.isString())
            held = secret.toString();
    } else {
        held = plainValue(key);
    }
    if (!held.isValid() || (row.blank == SettingBlank::unset && held.toString().isEmpty()))
        return QString::fromUtf8(row.fallback);
    return held;
}

template <typename T> T SettingsService::value(const Setting<T> &setting) const {
    const bool secret = setting.row.storage == SettingStorage::secret;
    if constexpr (std::is_same_v<T, QStringList>) {
        return secret ? secretList(setting.key()) : toStringList(plainValue(setting.key()));
    } else if constexpr (std::is_same_v<T, QJsonObject>) {
        return secret ? secretObject(setting.key()) : plainObject(setting.key());
    } else {
        const QVariant held = storedScalar(setting.row);
        if constexpr (std::is_same_v<T, bool>) {
            return toBool(held);
        } else if constexpr (std::is_same_v<T, int>) {
            bool ok = false;
            const int number = held.toInt(&ok);
            return ok ? number : QString::fromUtf8(setting.row.fallback).toInt();
        } else if constexpr (std::is_same_v<T, std::optional<QString>>) {
            const QString text = held.toString();
            return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
        } else {
            static_assert(std::is_same_v<T, QString>, "a value type the settings table has no form for");
            return held.toString();
        }
    }
}

template <typename T> QCoro::Task<void> SettingsService::set(const Setting<T> &setting, T value) {
    const QString key = setting.key();
    if (setting.row.storage == SettingStorage::plain) {
        if constexpr (std::is_same_v<T, QJsonObject>)
            setPlainObject(key, value);
        else if constexpr (std::is_same_v<T, std::optional<QString>>)
            setPlain(key, value ? storedForm(setting.row, *value) : std::nullopt);
        else
            setPlain(key, storedForm(setting.row, QVariant::fromValue(value)));
        co_return;
    }
    if constexpr (std::is_same_v<T, QStringList>) {
        setSecretValue(key, QJsonArray::fromStringList(value));
    } else if constexpr (std::is_same_v<T, QJsonObject>) {
        setSecretValue(key, encodeObject(value));
    } else if constexpr (std::is_same_v<T, QString>) {
        if (storedForm(setting.row, value))
            setSecretValue(key, value);
        else
            removeSecret(key);
    } else {
        Q_UNREACHABLE(); // the table keeps no other secrets (settings_table.h checks)
    }
    co_await persistSecrets();
}

#define SENDWICK_SETTING_TYPES(X)                                                                            \
    X(bool) X(int) X(QString) X(std::optional<QString>) X(QStringList) X(QJsonObject)
#define SENDWICK_SETTING_INSTANCES(type)                                                                     \
    template type SettingsService::value(const Setting<type> &) const;                                       \
    template QCoro::Task<void> SettingsService::set(const Setting<type> &, type);
SENDWICK_SETTING_TYPES(SENDWICK_SETTING_INSTANCES)
#undef SENDWICK_SETTING_INSTANCES
#undef SENDWICK_SETTING_TYPES
