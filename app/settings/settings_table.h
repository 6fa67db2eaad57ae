#pragma once

#include <QFlags>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <type_traits>

// The parts of what the screens show that change together: AppState has one change signal for each,
// and a screen follows only the parts it shows.
enum class StateArea {
    none = 0,
    sharing = 1 << 0,   // hosting, address, PIN and paired devices, shared folders and files, share log
    peers = 1 << 1,     // saved and discovered devices, their tokens, proofs and auto-download
    downloads = 1 << 2, // where received files go, what was received
    relay = 1 << 3,     // internet access and the relay's address and secret
    settings = 1 << 4,  // this device's own preferences: name, start-up behaviour
};
using StateAreas = QFlags<StateArea>;
Q_DECLARE_OPERATORS_FOR_FLAGS(StateAreas)

// Where a setting is kept: the plain preference file, or protected storage (keychain or private file).
// A secret found in the plain file (written by an older version) is moved to protected storage at start.
enum class SettingStorage { plain, secret };

// What an empty value means: a value like any other, or no value at all (the setter removes the key and
// the getter gives the default).
enum class SettingBlank { keep, unset };

// One stored setting. Its value type is the handle's (`Setting<bool>`); `fallback` is what a missing key
// reads as, written as the file would hold it ("false", "0", a text).
struct SettingRow {
    const char *key;
    SettingStorage storage;
    StateArea notifies;
    const char *fallback;
    SettingBlank blank;
};

template <typename T> struct Setting {
    SettingRow row;
    QString key() const { return QString::fromLatin1(row.key); }
};

// Every stored setting, once. The key names and the values' forms are what stored files hold: never
// rename a key or change how its value is written.
//
// Columns: handle name, setter name (readWrite rows only), value type, key in the file, where it is kept,
// which AppState area is told of a change, what a missing key reads as, what an empty value means, which
// accessors SettingsService offers:
//   readWrite  a getter named after the handle and the setter (QCoro::Task<void>), made from this row;
//   readOnly   only the getter (the value is made or changed by an operation of SettingsService);
//   own        none: SettingsService reads and writes it in methods of its own (lists, records), or the
//              look-and-feel kit does (the theme mode, OrvaneThemeService::prefsKey).
// Value types: bool, int, QString, std::optional<QString> (empty reads as none), QStringList, QJsonObject.
//
// To add a setting, add one row here (keys are lower_snake_case and never reused). A `readWrite` row gets
// `settings->name()` and `settings->setName(value)`; a screen's view model reads it with
// `appState->setting(Settings::name)`, changes it with `appState->change(Settings::name, value)` (which
// stores it and emits the signal of the row's area) and follows that area
// (`AppStateFollower state{this, Settings::name.row.notifies, ...}`). A secret row needs nothing more: it
// is kept in protected storage, and moved there when an older file holds it in plain text.
#define SENDWICK_SETTINGS(X)                                                                                 \
    X(deviceId, , QString, "device_id", plain, none, "", keep, readOnly)                                     \
    X(deviceName, setDeviceName, QString, "device_name", plain, settings, "My Device", keep, readWrite)      \
    X(pin, , QString, "host_pin", secret, sharing, "", keep, readOnly)                                       \
    X(hostKey, , QString, "host_key", secret, none, "", keep, readOnly)                                      \
    X(hostTokens, , QStringList, "host_tokens", secret, sharing, "", keep, own)                              \
    X(hostTokenDevices, , QJsonObject, "host_token_devices", secret, sharing, "", keep, own)                 \
    X(peerTokens, , QJsonObject, "peer_tokens", secret, peers, "", keep, own)                                \
    X(hostIdentity, , QJsonObject, "host_identity", secret, sharing, "", keep, own)                          \
    X(peerCertificates, , QJsonObject, "peer_certificates", secret, peers, "", keep, own)                    \
    X(savedPeers, , QStringList, "saved_peers", plain, peers, "", keep, own)                                 \
    X(autoDownload, , QJsonObject, "auto_download", plain, peers, "", keep, own)                             \
    X(autoDownloadedIds, , QJsonObject, "auto_downloaded_ids", plain, downloads, "", keep, own)              \
    X(shareLog, , QStringList, "share_log", plain, sharing, "", keep, own)                                   \
    X(monitoredFolders, , QStringList, "monitored_folders", plain, sharing, "", keep, own)                   \
    X(shareMaxAgeDays, setShareMaxAgeDays, int, "share_max_age_days", plain, sharing, "0", keep, readWrite)  \
    X(launchOnBoot, setLaunchOnBoot, bool, "launch_on_boot", plain, settings, "false", keep, readWrite)      \
    X(autoStartHost, setAutoStartHost, bool, "auto_start_host", plain, settings, "false", keep, readWrite)   \
    X(hostInternetEnabled, setHostInternetEnabled, bool, "host_internet_enabled", plain, relay, "false",     \
      keep, readWrite)                                                                                       \
    X(relayUrl, , QString, "relay_url", plain, relay, SENDWICK_DEFAULT_RELAY_URL, unset, readOnly)           \
    X(relaySecret, setRelaySecret, QString, "relay_secret", secret, relay, "", unset, readWrite)             \
    X(downloadDir, setDownloadDir, std::optional<QString>, "download_dir", plain, downloads, "", unset,      \
      readWrite)                                                                                             \
    X(downloadSubfolder, setDownloadSubfolder, QString, "download_subfolder", plain, downloads, "", keep,    \
      readWrite)                                                                                             \
    X(themeInitialised, , bool, "theme_initialised", plain, none, "false", keep, readOnly)                   \
    X(themeMode, , QString, "orvane_theme_mode", plain, none, "", keep, own)

namespace Settings {
#define SENDWICK_SETTING_HANDLE(name, setter, type, key, storage, notifies, fallback, blank, access)         \
    inline constexpr Setting<type> name{                                                                     \
        {key, SettingStorage::storage, StateArea::notifies, fallback, SettingBlank::blank}};                 \
    static_assert(SettingStorage::storage == SettingStorage::plain || std::is_same_v<type, QString> ||       \
                      std::is_same_v<type, QStringList> || std::is_same_v<type, QJsonObject>,                \
                  "protected storage holds texts, lists and objects");
SENDWICK_SETTINGS(SENDWICK_SETTING_HANDLE)
#undef SENDWICK_SETTING_HANDLE

#define SENDWICK_SETTING_ROW(name, setter, type, key, storage, notifies, fallback, blank, access) name.row,
// Every row, in the table's order.
inline constexpr SettingRow all[] = {SENDWICK_SETTINGS(SENDWICK_SETTING_ROW)};
#undef SENDWICK_SETTING_ROW
} // namespace Settings
