/*
 * Keeps preferences in an INI file through QSettings and secrets in a SecretStore, with typed
 * getters and coroutine setters over both. Setters change the value in memory first and then write
 * through persistPlain or persistSecrets, whose AppError reaches whoever awaits the setter.
 * Reading a secret falls back to a copy in the plain file until persistSecrets has saved it and
 * dropped that copy. create loads the secrets, fills in a missing identity and starts the first
 * writes in the background. The share log is buffered instead and written by a timer, by flush or
 * on destruction.
 */
#include "settings_service.h"
#include "settings_file.h"

#include "utils/errors.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QPointer>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QSysInfo>
#include <chrono>

namespace {
// These strings are the names under which values are stored; changing one leaves the value saved
// under the old name unread.
const QString kDeviceId = QStringLiteral("device_id");
const QString kHostPin = QStringLiteral("host_pin");
const QString kHostKey = QStringLiteral("host_key");
const QString kHostTokens = QStringLiteral("host_tokens");
const QString kHostTokenDevices = QStringLiteral("host_token_devices");
const QString kPeerTokens = QStringLiteral("peer_tokens");
const QString kSavedPeers = QStringLiteral("saved_peers");
const QString kAutoDownload = QStringLiteral("auto_download");
const QString kAutoDownloadedIds = QStringLiteral("auto_downloaded_ids");
const QString kShareLog = QStringLiteral("share_log");
const QString kMonitoredFolders = QStringLiteral("monitored_folders");
const QString kDeviceName = QStringLiteral("device_name");
const QString kShareMaxAgeDays = QStringLiteral("share_max_age_days");
const QString kLaunchOnBoot = QStringLiteral("launch_on_boot");
const QString kAutoStartHost = QStringLiteral("auto_start_host");
const QString kHostInternetEnabled = QStringLiteral("host_internet_enabled");
const QString kRelayUrl = QStringLiteral("relay_url");
const QString kRelaySecret = QStringLiteral("relay_secret");
const QString kDownloadDir = QStringLiteral("download_dir");
const QString kDownloadSubfolder = QStringLiteral("download_subfolder");
const QString kThemeInitialised = QStringLiteral("theme_initialised");

// Missing, damaged and non-object text all give an empty object, so callers need no separate error
// path.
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
    // An empty string means an empty list, not a list with one empty entry.
    if (value.metaType().id() == QMetaType::QString)
        return value.toString().isEmpty() ? QStringList() : QStringList{value.toString()};
    return value.toStringList();
}

// A value set in this run is still a bool, while one read from the INI file comes back as text.
// Only the exact text "true" counts, so a missing key reads as false.
bool toBool(const QVariant &value) {
    if (value.metaType().id() == QMetaType::Bool)
        return value.toBool();
    return value.toString() == QLatin1String("true");
}

qint64 toMillis(const QDateTime &dt) {
    return dt.toMSecsSinceEpoch();
}

// Opens the file again just to learn why reading failed; if that works, its content must have been
// the trouble.
QString readFailureReason(const QString &file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return f.errorString();
    return QStringLiteral("the file is damaged");
}
} // namespace

// The same six keys are listed again in moveSecretsOutOfPlainFile and persistSecrets; a new secret
// has to be added in all three places.
bool SettingsService::isSecretKey(const QString &key) {
    return key == kHostKey || key == kHostPin || key == kRelaySecret || key == kHostTokens ||
           key == kHostTokenDevices || key == kPeerTokens;
}

QString SettingsService::builtInRelayUrl() {
    return QStringLiteral(SENDWICK_DEFAULT_RELAY_URL);
}

SettingsService::SettingsService(std::unique_ptr<QSettings> prefs, std::unique_ptr<SecretStore> secretStore,
                                 std::chrono::milliseconds shareLogDelay)
    : store(std::move(prefs)), secrets(std::move(secretStore)) {
    // Single shot, so nothing is written while the log is idle; addShareRecord starts the timer
    // again when needed.
    shareLogTimer.setSingleShot(true);
    shareLogTimer.setInterval(shareLogDelay);
    connect(&shareLogTimer, &QTimer::timeout, this, &SettingsService::writeShareLog);
    connect(secrets.get(), &SecretStore::problem, this, &SettingsService::reportProblem);
}

// Saves share records still waiting for the timer. writeShareLog catches AppError, so a failed
// save does not throw out of the destructor.
SettingsService::~SettingsService() {
    flushShareLog();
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

// The options are taken by value because the coroutine waits on the secret store and must not
// depend on the caller's copy.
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
    // The lambda refers to a local list of this coroutine, so it must be cut off before the list
    // goes away. Later problems arrive through the connection made in the constructor.
    QObject::disconnect(collect);
    std::unique_ptr<SettingsService> service(
        new SettingsService(std::move(prefs), std::move(secretStore), options.shareLogDelay));
    service->problems = loadProblems;
    // A settings file that does not exist is no error for QSettings. After a real read error,
    // plainReadable keeps ensureIdentity from replacing a device id that may still be in the file.
    if (service->store->status() != QSettings::NoError) {
        service->plainReadable = false;
        service->reportProblem(
            QStringLiteral("Could not read settings from %1: %2. Sendwick starts with what it "
                           "could read.")
                .arg(service->preferenceFilePath(), readFailureReason(service->preferenceFilePath())));
    }
    // The identity comes before the move: secretString also sees plain copies, so a PIN or host
    // key still in the plain file is found and kept instead of being generated anew.
    service->ensureIdentity(options.computerName ? options.computerName() : QSysInfo::machineHostName());
    service->moveSecretsOutOfPlainFile();
    // Not awaited: the service is handed out without waiting for the keychain to take the secrets,
    // and failures are reported as problems.
    service->finishBackgroundWrites();
    co_return service;
}

void SettingsService::reportProblem(const QString &message) {
    // The same failure seen by the store and by whoever waited for it is told once.
    if (message == lastProblem)
        return;
    // Only the message just before is remembered, so a sequence A, A, B, A is told as A, B, A.
    lastProblem = message;
    // With nobody connected the message is kept for takeProblems; problems found during create
    // would be lost otherwise.
    if (isSignalConnected(QMetaMethod::fromSignal(&SettingsService::problem)))
        emit problem(message);
    else
        problems.append(message);
}

QStringList SettingsService::takeProblems() {
    return std::exchange(problems, {});
}

// QSettings keeps reporting its first error for good. Once it has, a write is known to have worked when
// it replaced the file (QSettings writes a new file and renames it over the old one).
void SettingsService::commitPlain(bool mustWrite) {
    // mustWrite says that the caller has changed something. After an earlier error an untouched
    // file proves nothing unless a write was due, so without mustWrite the call returns quietly.
    const bool failedBefore = store->status() != QSettings::NoError;
    // Taken before the sync, as the comparison below needs the state of the file that is about to
    // be replaced.
    const OrvaneFileStamp before = OrvaneFileStamp::of(preferenceFilePath());
    store->sync();
    if (store->status() == QSettings::NoError || (failedBefore && !mustWrite))
        return;
    if (failedBefore && !(OrvaneFileStamp::of(preferenceFilePath()) == before))
        return;
    throw AppError(QStringLiteral("Could not save settings to %1: %2")
                       .arg(preferenceFilePath(), orvaneWriteFailureReason(preferenceFilePath())));
}

// The identity and the moved secrets are written without anyone waiting; their failures are told here.
QCoro::Task<void> SettingsService::finishBackgroundWrites() {
    // The service may be destroyed while the secrets are being saved. This pointer lives in the
    // coroutine's own frame, so it can still be tested afterwards.
    QPointer<SettingsService> self(this);
    try {
        // Only a newly created device id makes this write a must. If it throws, persistSecrets is
        // skipped here and the plain copies of secrets stay for a later call.
        commitPlain(deviceIdCreated);
        co_await persistSecrets();
    } catch (const AppError &e) {
        if (self)
            reportProblem(e.message());
    }
}

QCoro::Task<void> SettingsService::flush() {
    // Remembered before the exchange below empties the pending log, because commitPlain needs to
    // know that there was something to write.
    const bool logPending = shareLogPending.has_value();
    if (logPending) {
        store->setValue(kShareLog, *std::exchange(shareLogPending, std::nullopt));
        // The log has just been handed to the settings, so the timer has nothing left to do.
        shareLogTimer.stop();
    }
    commitPlain(logPending);
    co_await persistSecrets();
}

void SettingsService::moveSecretsOutOfPlainFile() {
    // An unreadable store answers "not contained" even for secrets it may hold, so old plain
    // values must not be pushed over them.
    if (!secrets->readable())
        return;
    // A value already in protected storage wins over the plain copy.
    for (const QString &key : {kHostKey, kHostPin, kRelaySecret, kHostTokens, kHostTokenDevices, kPeerTokens})
        if (!secrets->contains(key) && store->contains(key))
            secrets->setValue(key, secretValue(key));
    // The plain copies go only once the secret store has them (persistSecrets).
}

// Draws from the system's random source. Each digit carries 4 bits: the 8 digits of a device id
// make 32 bits, the 24 of a token 96 and the 64 of a host key 256.
QString SettingsService::randomHex(int digits) const {
    static const char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(digits);
    auto *rng = QRandomGenerator::system();
    for (int i = 0; i < digits; ++i)
        out.append(QLatin1Char(hex[rng->bounded(16)]));
    return out;
}

// Drawn digit by digit, so leading zeros are kept: "004217" is as likely as any other PIN. It has
// to stay text, as a number would lose them.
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
    if (plainReadable && !store->contains(kDeviceId)) {
        // Remembered in deviceIdCreated so that the first commit insists on saving it; an id that
        // changed on each start would make this device look new every time.
        store->setValue(kDeviceId, randomHex(8));
        deviceIdCreated = true;
        // One's own devices must be told apart from the first pairing on; a stored name is never replaced.
        if (!store->contains(kDeviceName))
            store->setValue(kDeviceName, defaultDeviceName(computerName));
    }
    if (!secrets->readable())
        return;
    // An empty value, or one that is not a string, counts as missing here and is replaced.
    if (secretString(kHostPin).isEmpty())
        setSecretValue(kHostPin, generatePin());
    if (secretString(kHostKey).isEmpty())
        setSecretValue(kHostKey, randomHex(64));
}

// --- secret values --------------------------------------------------------------------------------

QJsonValue SettingsService::secretValue(const QString &key) const {
    // Protected storage is asked first, so an old copy in the plain file cannot hide a newer
    // value.
    if (secrets->contains(key))
        return secrets->value(key);
    const QVariant plain = store->value(key);
    if (!plain.isValid())
        return QJsonValue(QJsonValue::Undefined);
    // A list in the plain file becomes a JSON array. One with a single entry is read back as plain
    // text, which secretList accepts too.
    if (plain.metaType().id() == QMetaType::QStringList)
        return QJsonArray::fromStringList(plain.toStringList());
    return plain.toString();
}

void SettingsService::setSecretValue(const QString &key, const QJsonValue &value) {
    // A copy in the plain file is dropped by persistSecrets, once protected storage holds the value.
    secrets->setValue(key, value);
}

void SettingsService::removeSecret(const QString &key) {
    // Both copies have to go: with the plain one left behind, secretValue would fall back to it
    // and the removed secret would be back.
    secrets->remove(key);
    if (store->contains(key)) {
        store->remove(key);
        // Tells the next persistSecrets that the plain file must be rewritten, even though no
        // plain copy is left to find.
        plainSecretRemoved = true;
    }
}

QString SettingsService::secretString(const QString &key) const {
    const QJsonValue v = secretValue(key);
    return v.isString() ? v.toString() : QString();
}

QJsonObject SettingsService::secretObject(const QString &key) const {
    const QJsonValue v = secretValue(key);
    // The setters here store objects as JSON text, but a real JSON object is understood as well.
    if (v.isObject())
        return v.toObject();
    if (v.isString())
        return decodeObject(v.toString());
    return {};
}

QStringList SettingsService::secretList(const QString &key) const {
    const QJsonValue v = secretValue(key);
    QStringList out;
    // Entries that are not strings are skipped, so ["a", 5, "b"] gives a and b. A lone non-empty
    // string is a list of one.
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
    return decodeObject(store->value(key).toString());
}

void SettingsService::setPlainObject(const QString &key, const QJsonObject &object) {
    store->setValue(key, encodeObject(object));
}

QCoro::Task<void> SettingsService::persistSecrets() {
    QPointer<SettingsService> self(this);
    // This has to come before any removal. When saving fails it throws, and the plain copies
    // remain as the only lasting ones.
    co_await secrets->flush();
    // The service may have been destroyed during the wait; its members must not be touched then.
    if (!self)
        co_return;
    // Reset only after a successful flush, so that after a failure the next call still knows a
    // removal has to reach the file.
    bool dropped = std::exchange(plainSecretRemoved, false);
    // Drops just those plain copies whose value the secret store now holds.
    for (const QString &key : {kHostKey, kHostPin, kRelaySecret, kHostTokens, kHostTokenDevices, kPeerTokens})
        if (secrets->contains(key) && store->contains(key)) {
            store->remove(key);
            dropped = true;
        }
    commitPlain(dropped); // cheap when nothing changed
}

// Nothing is awaited in here. Being a coroutine, it carries an AppError inside the task, and the
// error is thrown where the task is awaited.
QCoro::Task<void> SettingsService::persistPlain() {
    // Written now, so that a failure reaches the caller and nothing waits for a later write.
    commitPlain();
    co_return;
}

// --- identity -------------------------------------------------------------------------------------

QString SettingsService::deviceId() const {
    // Empty when the settings file could not be read and gave no id.
    return store->value(kDeviceId).toString();
}
QString SettingsService::hostKey() const {
    return secretString(kHostKey);
}
QString SettingsService::pin() const {
    return secretString(kHostPin);
}

QCoro::Task<void> SettingsService::regeneratePin() {
    // The new PIN is saved before the tokens go. If that save throws, the issued tokens stay;
    // otherwise all of them are dropped and paired devices have to pair again.
    setSecretValue(kHostPin, generatePin());
    co_await persistSecrets();
    co_await clearTokens();
}

QString SettingsService::deviceName() const {
    // The default stands in only for a missing name; a stored empty name is returned as it is.
    const QVariant v = store->value(kDeviceName);
    return v.isValid() ? v.toString() : QStringLiteral("My Device");
}

QString SettingsService::defaultDeviceName(const QString &computerName) {
    // Trims the ends and reduces inner runs of white space to one space: "  Living   Room "
    // becomes "Living Room".
    const QString name = computerName.simplified();
    return name.isEmpty() ? QStringLiteral("My Device") : name;
}

QCoro::Task<void> SettingsService::setDeviceName(const QString &name) {
    store->setValue(kDeviceName, name);
    co_await persistPlain();
}

// --- tokens issued as a host ----------------------------------------------------------------------

QCoro::Task<QString> SettingsService::issueToken(const QString &clientId, const QString &clientName) {
    const QString token = randomHex(24);
    QStringList tokens = secretList(kHostTokens);
    if (!tokens.contains(token))
        tokens.append(token);
    setSecretValue(kHostTokens, QJsonArray::fromStringList(tokens));
    // The token is saved before its device entry. In between, issuedTokens already lists it while
    // deviceForToken still finds nothing.
    co_await persistSecrets();
    // Read only after the wait, so that entries added by another call in the meantime are not
    // overwritten.
    QJsonObject devices = secretObject(kHostTokenDevices);
    devices.insert(token, QJsonObject{{QStringLiteral("id"), clientId},
                                      {QStringLiteral("name"), clientName},
                                      {QStringLiteral("ts"), QDateTime::currentMSecsSinceEpoch()}});
    setSecretValue(kHostTokenDevices, encodeObject(devices));
    co_await persistSecrets();
    co_return token;
}

QStringList SettingsService::issuedTokens() const {
    return secretList(kHostTokens);
}

std::optional<TokenDevice> SettingsService::deviceForToken(const QString &token) const {
    if (token.isEmpty())
        return std::nullopt;
    const QJsonObject devices = secretObject(kHostTokenDevices);
    const QJsonValue entry = devices.value(token);
    if (!entry.isObject())
        return std::nullopt;
    const QJsonObject o = entry.toObject();
    const QJsonValue id = o.value(QStringLiteral("id"));
    const QJsonValue name = o.value(QStringLiteral("name"));
    // A damaged entry still yields a device: a missing id becomes an empty string and a missing
    // name a fixed label.
    return TokenDevice{id.isString() ? id.toString() : QString(),
                       name.isString() ? name.toString() : QStringLiteral("Unknown device")};
}

QCoro::Task<void> SettingsService::clearTokens() {
    // The tokens go first. If the second save fails, what is left are device entries whose tokens
    // are no longer in the issued list.
    removeSecret(kHostTokens);
    co_await persistSecrets();
    removeSecret(kHostTokenDevices);
    co_await persistSecrets();
}

// --- tokens held as a client, saved peers ----------------------------------------------------------

std::optional<QString> SettingsService::peerToken(const QString &peerId) const {
    // No entry and an entry that is not a string both mean that no token is held.
    const QJsonValue v = secretObject(kPeerTokens).value(peerId);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

QCoro::Task<void> SettingsService::setPeerToken(const QString &peerId, const std::optional<QString> &token) {
    QJsonObject tokens = secretObject(kPeerTokens);
    // Passing no token removes the peer's entry; the other peers' tokens are written back
    // unchanged.
    if (token)
        tokens.insert(peerId, *token);
    else
        tokens.remove(peerId);
    setSecretValue(kPeerTokens, encodeObject(tokens));
    co_await persistSecrets();
}

QList<Peer> SettingsService::savedPeers() const {
    QList<Peer> out;
    // Entries that cannot be decoded are left out of the result but stay in the settings.
    for (const QString &text : toStringList(store->value(kSavedPeers)))
        if (auto peer = Peer::fromJsonText(text.toUtf8()))
            out.append(*peer);
    return out;
}

// Replaces the entry with the same id, or adds one. Either way the peer ends up last in the list.
QCoro::Task<void> SettingsService::savePeer(const Peer &peer) {
    QStringList kept;
    for (const QString &text : toStringList(store->value(kSavedPeers))) {
        const auto existing = Peer::fromJsonText(text.toUtf8());
        if (existing && existing->id == peer.id)
            continue;
        // The original text is kept, even when it could not be decoded, so saving one peer does
        // not lose entries this code cannot read.
        kept.append(text);
    }
    kept.append(QString::fromUtf8(peer.toJsonText()));
    store->setValue(kSavedPeers, kept);
    co_await persistPlain();
}

QCoro::Task<void> SettingsService::removePeer(const QString &peerId) {
    QStringList kept;
    for (const QString &text : toStringList(store->value(kSavedPeers))) {
        const auto existing = Peer::fromJsonText(text.toUtf8());
        if (existing && existing->id == peerId)
            continue;
        kept.append(text);
    }
    store->setValue(kSavedPeers, kept);
    co_await persistPlain();
    // Runs only after the shortened list has been saved; if that save throws, the peer's token is
    // kept.
    co_await setPeerToken(peerId, std::nullopt);
}

// --- auto-download --------------------------------------------------------------------------------

QCoro::Task<void> SettingsService::setAutoDownload(const QString &peerId, bool on, const QDateTime &since) {
    QJsonObject all = plainObject(kAutoDownload);
    // Replaces the whole entry, so turning the feature off also stores the new start time.
    all.insert(peerId, QJsonObject{{QStringLiteral("on"), on}, {QStringLiteral("since"), toMillis(since)}});
    setPlainObject(kAutoDownload, all);
    co_await persistPlain();
}

bool SettingsService::autoDownloadEnabled(const QString &peerId) const {
    const QJsonValue entry = plainObject(kAutoDownload).value(peerId);
    // Only a JSON true counts; a missing entry, a number or the text "true" all mean off.
    return entry.isObject() && entry.toObject().value(QStringLiteral("on")) == QJsonValue(true);
}

std::optional<QDateTime> SettingsService::autoDownloadSince(const QString &peerId) const {
    const QJsonValue entry = plainObject(kAutoDownload).value(peerId);
    if (!entry.isObject())
        return std::nullopt;
    const QJsonValue since = entry.toObject().value(QStringLiteral("since"));
    if (!since.isDouble())
        return std::nullopt;
    // JSON numbers are doubles, which hold whole numbers up to 2^53 exactly. Present-day
    // milliseconds, around 1.7 * 10^12, are far below that.
    return QDateTime::fromMSecsSinceEpoch(qint64(since.toDouble()));
}

QCoro::Task<void> SettingsService::recordDownload(const QString &peerId, const QString &fileId,
                                                  const QString &display, const std::optional<QString> &path,
                                                  const QString &signature,
                                                  const std::optional<QString> &uri) {
    // The records are nested: peer id, then file id, then the record. A second download of the
    // same file id replaces the earlier record, and a missing peer starts as an empty object.
    QJsonObject all = plainObject(kAutoDownloadedIds);
    QJsonObject forPeer = all.value(peerId).toObject();
    forPeer.insert(fileId, DownloadRecord{signature, display, path, uri}.toJson());
    all.insert(peerId, forPeer);
    setPlainObject(kAutoDownloadedIds, all);
    co_await persistPlain();
}

QHash<QString, DownloadRecord> SettingsService::downloadedRecords(const QString &peerId) const {
    QHash<QString, DownloadRecord> out;
    const QJsonObject forPeer = plainObject(kAutoDownloadedIds).value(peerId).toObject();
    // Entries that do not decode as a record are skipped.
    for (auto it = forPeer.begin(); it != forPeer.end(); ++it)
        if (auto record = DownloadRecord::fromJsonValue(it.value()))
            out.insert(it.key(), *record);
    return out;
}

QHash<QString, QString> SettingsService::autoDownloadedSignatures(const QString &peerId) const {
    QHash<QString, QString> out;
    const QJsonObject forPeer = plainObject(kAutoDownloadedIds).value(peerId).toObject();
    for (auto it = forPeer.begin(); it != forPeer.end(); ++it) {
        // An entry may be the bare signature as text or an object holding it under "sig". An
        // object without that field gives an empty signature, but its file id is still listed.
        if (it.value().isString())
            out.insert(it.key(), it.value().toString());
        else if (it.value().isObject())
            out.insert(it.key(), it.value().toObject().value(QStringLiteral("sig")).toString());
    }
    return out;
}

// --- share log ------------------------------------------------------------------------------------

QStringList &SettingsService::shareLog() {
    // Loads the log into memory on first use. From then on it counts as pending, and the returned
    // reference is valid only until the log is written or cleared.
    if (!shareLogPending)
        shareLogPending = toStringList(store->value(kShareLog));
    return *shareLogPending;
}

// Served files are logged in memory and written at most once per delay, so a burst of requests does not
// rewrite the preference file for each one.
QCoro::Task<bool> SettingsService::addShareRecord(const ShareRecord &record) {
    QStringList &log = shareLog();
    // Asking again for a file just served (HEAD, retries) refreshes its record instead of pushing older
    // ones out of the history. Records are oldest first, so only the tail can be that recent.
    const qint64 spanStart = record.time.toMillis() - std::chrono::milliseconds(shareRepeatSpan).count();
    bool repeat = false;
    // Goes from the newest record backwards and stops at the first one older than the span, so a
    // long history is not decoded for each request. Records that cannot be decoded are passed
    // over.
    for (qsizetype i = log.size() - 1; i >= 0; --i) {
        const auto earlier = ShareRecord::fromJsonText(log.at(i).toUtf8());
        if (!earlier)
            continue;
        // A record exactly at the start of the span still counts as recent.
        if (earlier->time.toMillis() < spanStart)
            break;
        // Both file and device must match: the same file fetched by another device gets its own
        // record.
        if (earlier->fileId == record.fileId && earlier->deviceId == record.deviceId) {
            // The new record is appended below with its own time, which keeps the list ordered
            // from oldest to newest.
            log.removeAt(i);
            repeat = true;
            break;
        }
    }
    log.append(QString::fromUtf8(record.toJsonText()));
    // Cuts the surplus from the front, where the oldest records are; a stored log far over the cap
    // is shortened in one go.
    if (log.size() > shareLogCap)
        log.erase(log.begin(), log.begin() + (log.size() - shareLogCap));
    // A running timer is not restarted. Otherwise a steady stream of requests could put off the
    // write without end.
    if (!shareLogTimer.isActive())
        shareLogTimer.start();
    // False tells the caller that this only refreshed an earlier record.
    co_return !repeat;
}

void SettingsService::writeShareLog() {
    if (!shareLogPending)
        return;
    // Empties the buffer as the list moves to the settings, so the next record starts from the
    // stored list again.
    store->setValue(kShareLog, *std::exchange(shareLogPending, std::nullopt));
    // The timer and the destructor have no caller to hand an exception to, so the failure is
    // reported as a problem.
    try {
        commitPlain();
    } catch (const AppError &e) {
        reportProblem(e.message());
    }
}

void SettingsService::flushShareLog() {
    shareLogTimer.stop();
    writeShareLog();
}

QList<ShareRecord> SettingsService::shareRecords() const {
    QList<ShareRecord> out;
    // The buffer, when there is one, is newer than the settings, so records not yet written are
    // included.
    const QStringList log = shareLogPending ? *shareLogPending : toStringList(store->value(kShareLog));
    out.reserve(log.size());
    for (const QString &text : log)
        if (auto record = ShareRecord::fromJsonText(text.toUtf8()))
            out.append(*record);
    return out;
}

QCoro::Task<void> SettingsService::clearShareLog() {
    // The buffer has to be dropped as well, or a later write would bring the cleared records back.
    shareLogPending.reset();
    shareLogTimer.stop();
    store->remove(kShareLog);
    co_await persistPlain();
}

// --- folders and preferences ----------------------------------------------------------------------

QList<MonitoredFolder> SettingsService::monitoredFolders() const {
    QList<MonitoredFolder> out;
    for (const QString &text : toStringList(store->value(kMonitoredFolders)))
        if (auto folder = MonitoredFolder::fromJsonText(text.toUtf8()))
            out.append(*folder);
    return out;
}

QCoro::Task<void> SettingsService::setMonitoredFolders(const QList<MonitoredFolder> &folders) {
    QStringList list;
    for (const auto &folder : folders)
        list.append(QString::fromUtf8(folder.toJsonText()));
    // Replaces the whole stored list; an empty one leaves no monitored folders.
    store->setValue(kMonitoredFolders, list);
    co_await persistPlain();
}

int SettingsService::shareMaxAgeDays() const {
    bool ok = false;
    const int days = store->value(kShareMaxAgeDays).toInt(&ok);
    // A missing value or one that is not a number gives 0. Other numbers are returned as stored,
    // with no range check.
    return ok ? days : 0;
}

QCoro::Task<void> SettingsService::setShareMaxAgeDays(int days) {
    store->setValue(kShareMaxAgeDays, days);
    co_await persistPlain();
}

bool SettingsService::launchOnBoot() const {
    return toBool(store->value(kLaunchOnBoot));
}
QCoro::Task<void> SettingsService::setLaunchOnBoot(bool on) {
    store->setValue(kLaunchOnBoot, on);
    co_await persistPlain();
}

bool SettingsService::autoStartHost() const {
    return toBool(store->value(kAutoStartHost));
}
QCoro::Task<void> SettingsService::setAutoStartHost(bool on) {
    store->setValue(kAutoStartHost, on);
    co_await persistPlain();
}

bool SettingsService::hostInternetEnabled() const {
    return toBool(store->value(kHostInternetEnabled));
}
QCoro::Task<void> SettingsService::setHostInternetEnabled(bool on) {
    store->setValue(kHostInternetEnabled, on);
    co_await persistPlain();
}

QString SettingsService::relayUrl() const {
    const QString stored = store->value(kRelayUrl).toString();
    // The built-in address is not written to the settings, so an installation without its own
    // address follows the one in the running program.
    return stored.isEmpty() ? builtInRelayUrl() : stored;
}

QCoro::Task<void> SettingsService::setRelayUrl(const QString &url) {
    // Text of nothing but spaces counts as empty and removes the stored address, which brings the
    // built-in one back.
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty())
        store->remove(kRelayUrl);
    else
        store->setValue(kRelayUrl, trimmed);
    co_await persistPlain();
}

QString SettingsService::relaySecret() const {
    return secretString(kRelaySecret);
}

QCoro::Task<void> SettingsService::setRelaySecret(const QString &secret) {
    // An empty secret is removed rather than stored, together with any copy in the plain file.
    if (secret.isEmpty())
        removeSecret(kRelaySecret);
    else
        setSecretValue(kRelaySecret, secret);
    co_await persistSecrets();
}

std::optional<QString> SettingsService::downloadDir() const {
    const QString dir = store->value(kDownloadDir).toString();
    // An empty stored path means the same as none, so callers have a single "not set" case.
    if (dir.isEmpty())
        return std::nullopt;
    return dir;
}

QCoro::Task<void> SettingsService::setDownloadDir(const std::optional<QString> &folder) {
    // Clearing removes the key, both for no value and for an empty path.
    if (folder && !folder->isEmpty())
        store->setValue(kDownloadDir, *folder);
    else
        store->remove(kDownloadDir);
    co_await persistPlain();
}

QString SettingsService::downloadSubfolder() const {
    return store->value(kDownloadSubfolder).toString();
}

bool SettingsService::themeInitialised() const {
    return toBool(store->value(kThemeInitialised));
}
QCoro::Task<void> SettingsService::setThemeInitialised() {
    // Nothing in this class sets it back to false, so it stays on once saved.
    store->setValue(kThemeInitialised, true);
    co_await persistPlain();
}
