#pragma once

#include "native_updater.h"
#include "release_manifest.h"
#include "trust_check.h"
#include "update_config.h"
#include "update_status.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <qqmlintegration.h>

class OrvaneSnackbarQueue;
class QQmlEngine;
class QJSEngine;

// Release checks: the stable manifest (and the test one when test builds are on) at start, every
// 4 hours and on demand, compared with the running program; and the update itself: download the package,
// verify it, hand it to the system's installer and end the program.
class UpdateService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool configured READ configured NOTIFY configChanged)
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY statusChanged)
    Q_PROPERTY(bool forced READ forced NOTIFY forcedChanged)
    Q_PROPERTY(bool downloading READ downloading NOTIFY downloadProgressChanged)
    // 0 to 1 while a download runs, -1 when none does.
    Q_PROPERTY(double downloadProgress READ downloadProgressValue NOTIFY downloadProgressChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool testBuildsEnabled READ testBuildsEnabled NOTIFY testBuildsEnabledChanged)
    Q_PROPERTY(bool isTestBuild READ isTestBuild NOTIFY isTestBuildChanged)
public:
    static constexpr std::chrono::milliseconds manifestLimit{10'000};
    static constexpr std::chrono::seconds checkInterval{4 * 60 * 60};
    static constexpr std::chrono::seconds exitDelay{1};
    static inline const QString prefsKey = QStringLiteral("orvane_receive_test_builds");

    using Opener = std::function<QCoro::Task<void>(QString path)>;
    using Exit = std::function<void(int code)>;

    static UpdateService *instance();
    static UpdateService *create(QQmlEngine *, QJSEngine *);

    // Starts checking: the stored test-builds choice (from the preference file `prefsFile`), one check at
    // once and one every 4 hours. Without a storage service in `config` nothing is checked.
    QCoro::Task<void> init(QString prefsFile, UpdateConfig config = UpdateConfig::fromBuild());
    QCoro::Task<void> check();
    QCoro::Task<void> setTestBuildsEnabled(bool on);
    QCoro::Task<void> performUpdate();
    // The manual check: "Checking for updates…", the check, then its outcome while `context` still exists.
    QCoro::Task<void> runUpdateCheck(QPointer<QObject> context, QPointer<OrvaneSnackbarQueue> messages);

    // For QML: the same, started and left to run.
    Q_INVOKABLE void checkForUpdates(QObject *context, OrvaneSnackbarQueue *messages);
    Q_INVOKABLE void update();
    Q_INVOKABLE void chooseTestBuilds(bool on);
    // Ends the program, for the "Update required" dialog once its update has failed.
    Q_INVOKABLE void quit();

    // A storage service and bucket are known and, on Linux, a key that manifests can be verified with:
    // checks can run. A manifest nobody can verify is never acted on.
    bool configured() const;
    UpdateStatus status() const { return currentStatus; }
    bool updateAvailable() const { return currentStatus != UpdateStatus::upToDate; }
    bool forced() const { return isForced; }
    std::optional<double> downloadProgress() const { return progress; }
    double downloadProgressValue() const { return progress.value_or(-1.0); }
    bool downloading() const { return progress.has_value(); }
    QString errorMessage() const { return error; }
    bool testBuildsEnabled() const { return testBuilds; }
    bool isTestBuild() const { return testBuild; }
    const std::optional<RemoteVersionInfo> &latest() const { return latestRelease; }
    bool periodicChecksRunning() const { return periodic.isActive(); }

    // The texts of the manual check.
    static inline const QString checkingMessage = QStringLiteral("Checking for updates…");
    static inline const QString latestMessage = QStringLiteral("You have the latest version.");
    static inline const QString availableMessage =
        QStringLiteral("An update is available — see the banner at the top.");
    // A build without a release feed (a distribution's package, a local build) is updated by whatever
    // installed it: on Linux the system's package manager.
    static QString notSetUpMessageFor(UpdatePlatform platform);
    static inline const QString notSetUpMessage = notSetUpMessageFor(currentUpdatePlatform());
    static inline const QString noReleaseMessage =
        QStringLiteral("No release information is loaded yet — please try again in a moment.");
    static inline const QString emptyDownloadMessage =
        QStringLiteral("The downloaded file was empty — please try again.");
    static inline const QString otherPackageMessage = QStringLiteral(
        "The downloaded package is not the one this release names, so it was deleted and not installed.");
    static QString noPackageMessage(UpdatePlatform platform);
    static QString packageBaseName(const QString &appKey, UpdatePlatform platform);

    // Replacements for tests and for the application's own platform parts.
    void setOpener(Opener open) { opener = std::move(open); }
    void setExit(Exit exit) { exitProcess = std::move(exit); }
    void setManifestLimit(std::chrono::milliseconds limit) { fetchLimit = limit; }
    void setLocalIdentity(std::optional<LocalIdentity> identity) { localOverride = std::move(identity); }
    void setTemporaryFolder(QString folder) { tempFolder = std::move(folder); }
    void setTrustCheck(std::unique_ptr<TrustCheck> check) { trustOverride = std::move(check); }
    void setPlatform(UpdatePlatform value) { platform = value; }
    void setPackageLimit(qint64 bytes) { packageLimit = bytes; }
    // Back to the state before `init`, for tests that run the service more than once.
    void resetForTests();
    // Shows a state without a check or a download, for the scene tests and screenshots.
    struct Presented {
        UpdateStatus status = UpdateStatus::upToDate;
        bool forced = false;
        std::optional<double> progress = std::nullopt;
        QString error = {};
        bool isTestBuild = false;
        bool testBuildsEnabled = false;
    };
    void presentForTests(const Presented &state);

signals:
    void configChanged();
    void statusChanged();
    void forcedChanged();
    void downloadProgressChanged();
    void errorMessageChanged();
    void testBuildsEnabledChanged();
    void isTestBuildChanged();

private:
    explicit UpdateService(QObject *parent = nullptr);
    QCoro::Task<std::optional<RemoteVersionInfo>> fetchRemoteOrNull(QUrl url);
    LocalIdentity localIdentity() const;
    QCoro::Task<QByteArray> fetchVerified(QUrl url);
    QCoro::Task<void> downloadAndOpen(RemoteVersionInfo release, QString baseName);
    void setProgress(std::optional<double> value);
    void setError(const QString &message);
    void setTestBuild(bool on);

    std::optional<UpdateConfig> config;
    std::unique_ptr<QSettings> prefs;
    QNetworkAccessManager network;
    QTimer periodic;
    UpdateStatus currentStatus = UpdateStatus::upToDate;
    bool isForced = false;
    std::optional<double> progress;
    QString error;
    bool testBuilds = false;
    bool testBuild = false;
    std::optional<RemoteVersionInfo> latestRelease;

    Opener opener;
    Exit exitProcess;
    std::chrono::milliseconds fetchLimit = manifestLimit;
    std::optional<LocalIdentity> localOverride;
    QString tempFolder;
    std::unique_ptr<TrustCheck> trustOverride;
    UpdatePlatform platform = currentUpdatePlatform();
    qint64 packageLimit = maxPackageBytes;
};
