#pragma once

// app/settings: what is stored. It owns the table of settings (settings_table), the preference file and
// its checked writes (settings_file, settings_service), the secrets and their protected storage
// (secret_store, keychain_access). It may use the platform layer, models and utils only.

#include "models/download_record.h"
#include "models/monitored_folder.h"
#include "models/peer.h"
#include "models/share_record.h"
#include "settings/secret_store.h"
#include "settings/settings_file.h"
#include "settings/settings_table.h"

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

struct TokenDevice {
    QString id;
    QString name;
};

// Every value that outlives a run: identity, PIN, tokens, peers, auto-download state, the share log,
// folders and preferences. Getters read the in-memory copy; setters change it at once and complete when
// the write has been accepted, so interleaved operations never lose each other's changes. A setter whose
// value equals the one in effect writes nothing. A change the file refuses holds for this run only and is
// never written later by anything else. The share log and the download records are kept parsed in memory
// and written together, at most once per `recordWriteDelay` and always at the end.
//
// Another program may change the same settings (the command line beside a running window): the
// preference file and the private secrets file are watched, and what another program stored there is
// taken as soon as it is seen, or at the latest by this service's next write, which keeps it.
class SettingsService : public QObject {
    Q_OBJECT
public:
    struct Options {
        Options(QString dir = {}, SecretStore::Backend backend = SecretStore::Backend::automatic)
            : configDir(std::move(dir)), secrets(backend) {}
        QString configDir; // empty: the user's configuration folder
        SecretStore::Backend secrets;
        std::shared_ptr<KeychainAccess> keychain; // empty: the system keychain
        KeychainRetry keychainRetry;
        // Served and received files come in bursts; their records are written at most this often, so
        // this is also the most that a killed process can lose of them.
        std::chrono::milliseconds recordWriteDelay{1000};
        // The computer's name, which a new install takes as its device name; empty: the host name.
        std::function<QString()> computerName;
    };

    // Repeated requests for the same file by the same device within this span are one record.
    static constexpr std::chrono::seconds shareRepeatSpan{60};

    static constexpr int shareLogCap = 5000;

    // Opens the preference store and creates the identity on the first run.
    static QCoro::Task<std::unique_ptr<SettingsService>> create(Options options);
    static QCoro::Task<std::unique_ptr<SettingsService>> create() { return create(Options{}); }

    // The preference file `create` opens for these options.
    static QString preferenceFile(const Options &options);
    QSettings *prefs() const { return store.get(); }
    QString preferenceFilePath() const { return store->fileName(); }
    SecretStore *secretStore() const { return secrets.get(); }
    // Persists everything written so far (tests and orderly shutdown); throws AppError when a write failed.
    QCoro::Task<void> flush();
    // Writes the share log and the download records now if any are waiting (shutdown). Failures are
    // reported, not thrown.
    void flushRecords();
    ~SettingsService() override;

    // Problems found before anybody listened to `problem` (at start-up); taking them empties the list.
    QStringList takeProblems();

    // The settings of the table (settings_table.h): what each holds, or its default.
    template <typename T> T value(const Setting<T> &setting) const;
    // Stores a setting of the table, completing when the write has been accepted (protected storage for
    // a secret). An empty value of a row whose blank is `unset` removes the key.
    template <typename T> QCoro::Task<void> set(const Setting<T> &setting, T value);

    // The getters and setters the table names.
#define SENDWICK_SETTING_ACCESS_readWrite(name, setter, type)                                                \
    type name() const {                                                                                      \
        return value(Settings::name);                                                                        \
    }                                                                                                        \
    QCoro::Task<void> setter(type v) {                                                                       \
        return set(Settings::name, std::move(v));                                                            \
    }
#define SENDWICK_SETTING_ACCESS_readOnly(name, setter, type)                                                 \
    type name() const {                                                                                      \
        return value(Settings::name);                                                                        \
    }
#define SENDWICK_SETTING_ACCESS_own(name, setter, type)
#define SENDWICK_SETTING_ACCESSORS(name, setter, type, key, storage, notifies, fallback, blank, access)      \
    SENDWICK_SETTING_ACCESS_##access(name, setter, type)
    SENDWICK_SETTINGS(SENDWICK_SETTING_ACCESSORS)
#undef SENDWICK_SETTING_ACCESSORS
#undef SENDWICK_SETTING_ACCESS_own
#undef SENDWICK_SETTING_ACCESS_readOnly
#undef SENDWICK_SETTING_ACCESS_readWrite

    // Identity
    QCoro::Task<void> regeneratePin();
    // The name a new install gives itself: the computer's name, or "My Device" when it has none.
    static QString defaultDeviceName(const QString &computerName);

    // Tokens issued as a host
    // `pairedAt`: when the device paired (by default now).
    QCoro::Task<QString> issueToken(const QString &deviceId, const QString &deviceName,
                                    std::optional<QDateTime> pairedAt = std::nullopt);
    QStringList issuedTokens() const;
    std::optional<TokenDevice> deviceForToken(const QString &token) const;
    QCoro::Task<void> clearTokens();
    // The record kept with each issued token, by token ({"id","name","ts"} and what PairedDevices notes);
    // tokens issued before records were kept have none.
    QJsonObject issuedTokenRecords() const;
    // Replaces the issued tokens and their records at once (the values hold as soon as this is called).
    QCoro::Task<void> setIssuedTokens(const QStringList &tokens, const QJsonObject &records);
    QCoro::Task<void> setIssuedTokenRecords(const QJsonObject &records);

    // Tokens held as a client, saved peers
    std::optional<QString> peerToken(const QString &peerId) const;
    QCoro::Task<void> setPeerToken(const QString &peerId, const std::optional<QString> &token);
    QList<Peer> savedPeers() const;
    QCoro::Task<void> savePeer(const Peer &peer);
    QCoro::Task<void> removePeer(const QString &peerId);

    // Auto-download
    QCoro::Task<void> setAutoDownload(const QString &peerId, bool on, const QDateTime &since);
    bool autoDownloadEnabled(const QString &peerId) const;
    std::optional<QDateTime> autoDownloadSince(const QString &peerId) const;
    QCoro::Task<void> recordDownload(const QString &peerId, const QString &fileId, const QString &display,
                                     const std::optional<QString> &path, const QString &signature,
                                     const std::optional<QString> &uri);
    QHash<QString, DownloadRecord> downloadedRecords(const QString &peerId) const;
    QHash<QString, QString> autoDownloadedSignatures(const QString &peerId) const;

    // Share log
    // Returns false when the record only refreshed one of the same file for the same device within the
    // repeat span, so that whoever reports downloads live can collapse repeats the same way.
    QCoro::Task<bool> addShareRecord(const ShareRecord &record);
    QList<ShareRecord> shareRecords() const;
    QCoro::Task<void> clearShareLog();

    // Folders
    QList<MonitoredFolder> monitoredFolders() const;
    QCoro::Task<void> setMonitoredFolders(const QList<MonitoredFolder> &folders);
    // An empty address falls back to the built-in one; spaces around it are dropped.
    QCoro::Task<void> setRelayUrl(const QString &url);
    // The first run's look has been chosen (and is not chosen again).
    QCoro::Task<void> setThemeInitialised() {
        return set(Settings::themeInitialised, true);
    }

    // The keys kept in protected storage, from the table.
    static QStringList secretKeys();
    static bool isSecretKey(const QString &key);
    static QString builtInRelayUrl();

    // The areas the rows of these keys notify.
    static StateAreas areasOf(const QStringList &keys);
    // Tells a program running on these settings to look at them again, also when only protected storage
    // changed (a keychain is not watched): the preference file gets a new modification time.
    void touchPreferenceFile();

signals:
    // Another program stored new values for these keys of the table; the getters give them already.
    void changedElsewhere(const QStringList &keys);
    // A failure nobody else passes on: a background write, an unreadable store at start-up.
    void problem(const QString &message);

private:
    SettingsService(std::unique_ptr<QSettings> prefs, std::unique_ptr<SecretStore> secrets,
                    std::chrono::milliseconds recordWriteDelay);
    void ensureIdentity(const QString &computerName);
    void moveSecretsOutOfPlainFile();
    QCoro::Task<void> finishBackgroundWrites();
    void reportProblem(const QString &message);
    void watchFiles();
    void onFilesChanged();
    // Takes what another program wrote to the files since they were last read, then tells the keys.
    QCoro::Task<void> rereadChanged();
    // The plain values in effect, by key (no entry: none), and the keys whose values differ from `before`.
    QHash<QString, QVariant> plainSnapshot() const;
    QStringList changedPlain(const QHash<QString, QVariant> &before) const;
    void noteChangedElsewhere(const QStringList &keys);
    // Writes the plain file now; throws AppError naming the file and the reason when that fails.
    // `mustWrite`: changes are known to be waiting, so a file left as it was means failure.
    void commitPlain(bool mustWrite = true);
    // The plain value in effect: one the file refused this run, else the store's.
    QVariant plainValue(const QString &key) const;
    bool hasPlain(const QString &key) const;
    // Writes one plain key (no value: removes it) unless that is what it holds already. When the file
    // refuses, the key keeps the new value for this run only and AppError is thrown.
    void setPlain(const QString &key, const std::optional<QVariant> &value);
    void scheduleRecords();
    // Hands the waiting records to the store and writes it; throws AppError when that fails.
    void commitRecords();
    void writeRecords();
    struct ShareLog;
    ShareLog &shareLog() const;
    using DownloadRecords = QHash<QString, QHash<QString, DownloadRecord>>; // peer id -> file id -> record
    DownloadRecords &downloads() const;
    QString randomHex(int digits) const;
    QString generatePin() const;

    QVariant storedScalar(const SettingRow &row) const;
    // Secret keys read from protected storage first, then from the plain file.
    QJsonValue secretValue(const QString &key) const;
    void setSecretValue(const QString &key, const QJsonValue &value);
    void removeSecret(const QString &key);
    QString secretString(const QString &key) const;
    QJsonObject secretObject(const QString &key) const;
    QStringList secretList(const QString &key) const;
    QJsonObject plainObject(const QString &key) const;
    void setPlainObject(const QString &key, const QJsonObject &object);
    QCoro::Task<void> persistSecrets();

    std::unique_ptr<QSettings> store;
    std::unique_ptr<SecretStore> secrets;
    bool plainReadable = true;
    QStringList problems;
    QString lastProblem;
    bool deviceIdCreated = false;
    bool plainSecretRemoved = false;
    // Values the plain file refused; no value: a removal it refused.
    QHash<QString, std::optional<QVariant>> unsaved;
    // Parsed from the store on first use, then only changed here.
    mutable std::unique_ptr<ShareLog> shareLogCache;
    mutable std::optional<DownloadRecords> downloadCache;
    bool shareLogDirty = false;
    bool downloadsDirty = false;
    // Folders of files recorded as received since the records were last written: their volumes are
    // flushed first, so a record never claims a file the disk may not hold yet.
    QSet<QString> receivedFolders;
    QTimer recordsTimer;
    // Another program's writes: the files and folder watched, the stamps of the files as last read or
    // written here, and keys taken but not told yet.
    QFileSystemWatcher watcher;
    QTimer rereadTimer;
    SettingsFileStamp knownPrefs, knownSecrets;
    QHash<QString, QVariant> knownPlain;
    QStringList takenKeys;
    bool secretsWanted = false;
    bool rereading = false;
    bool rereadAgain = false;
};
